#pragma once
// What the console asks of a device beyond Vandrel's update, each on a handle of its own:
// the USB reset that a device needs from the host to leave its application after DFU_DETACH
// (bitWillDetach clear) or to start an image it installed (dfuMANIFEST-WAIT-RESET), and the
// DFU_ABORT that leaves a device stopped in the middle of a download in dfuIDLE.

#include <libusb.h>

// Opens the device and resets it. A device that changes its descriptors with the reset
// re-enumerates, which libusb reports as LIBUSB_ERROR_NOT_FOUND: that counts as done.
// @returns 0, or a negative libusb code.
int resetDevice(libusb_device* device);

// Opens the device, claims its first DFU interface and sends DFU_ABORT.
// @returns 0, or a negative libusb code (LIBUSB_ERROR_NOT_FOUND without a DFU interface).
int abortDevice(libusb_device* device);
