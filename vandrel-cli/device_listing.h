#pragma once
// `vandrel-cli list`: the attached devices with a DFU interface, as a table or as one JSON
// object per device, on standard output.

#include <libusb.h>

// Writes the listing; a device that cannot be opened is left out, as Vandrel's list leaves
// it out, and one refused for lack of permission is named on standard error. Always 0.
int listDevices(libusb_context* context, bool json);
