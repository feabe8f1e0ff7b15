#pragma once
// wait-and-update, the bench mode: each device with a DFU interface that arrives is updated
// as it comes, on a thread of its own, until `count` of them are updated (or Ctrl+C). A unit
// is taken once: a device updated in this run that comes back, by its serial number or as the
// restart of the one just updated at that place, is left alone; the next unit at the place is
// taken.

#include <vector>

#include <libusb.h>

#include "cli_arguments.h"
#include "report.h"
#include "update_job.h"

// Devices of other ids than `ids` are named and left alone; idsNamedBy says who named the ids
// ("--device", or the image's DFU suffix). Gives the run's exit status.
int waitAndUpdate(libusb_context* context, int count, const std::vector<UsbId>& ids, const char* idsNamedBy,
                  const UpdateSettings& settings, Report& report);
