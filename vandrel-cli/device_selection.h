#pragma once
// Which devices an update run writes to: those at the places named with --path, those with
// the serial numbers named with --serial, or all with --all; never one whose vendor and
// product are not among the ids the run may touch (--device, else the image's DFU suffix).

#include <string>
#include <vector>

#include <libusb.h>

#include "cli_arguments.h"
#include "dfu_device_info.h"
#include "dfu_suffix.h"

// The ids a run may touch: --device's, else the vendor and product the image's DFU suffix
// names; none when neither names any, which --all and wait-and-update refuse.
std::vector<UsbId> idsToTouch(const CliArguments& args, const std::optional<DfuSuffix>& suffix);

// True when `ids` is empty (no bound given, for --path and --serial) or holds the device's.
bool idsAllow(const std::vector<UsbId>& ids, const DfuDeviceInfo& device);

// The selected devices, each once, by place; described only when a serial number was named
// (the jobs describe the others, at once). --all takes those of `ids`; --path and
// --serial only those of --device's ids, when it is given. `unmatched` gets each selector
// that named no such device ("--path 1-9"). Serial numbers are read from every DFU
// device of those ids when one is named: standard requests, never a DFU one.
std::vector<DfuDeviceInfo> selectDevices(libusb_context* context, const CliArguments& args,
                                         const std::vector<UsbId>& ids, std::vector<std::string>& unmatched);
