#pragma once
// Which devices an update run writes to: those at the places named with --path, those with
// the serial numbers named with --serial, or all with --all.

#include <string>
#include <vector>

#include <libusb.h>

#include "cli_arguments.h"
#include "dfu_device_info.h"

// The selected devices, each once, by place, described. `unmatched` gets each selector that
// named no device ("--path 1-9"). Serial numbers are read from every DFU device when one is
// named: standard requests, never a DFU one.
std::vector<DfuDeviceInfo> selectDevices(libusb_context* context, const CliArguments& args,
                                         std::vector<std::string>& unmatched);
