#pragma once
// Writes a firmware image file into a device that is in DFU mode and idle (dfuIDLE): block
// by block with DFU_DNLOAD, each acknowledged through DFU_GETSTATUS, then a zero-length
// DFU_DNLOAD that ends the image, and the status requests through which the device installs
// it and confirms that it did.

#include "dfu/dialog_services.h"
#include "discovery/dfu_interfaces.h"

// The block buffer could not be allocated; nothing was sent.
constexpr int DFU_ERROR_NO_MEMORY = -12;
// The device did not take the image: a short read of the file, a DFU_DNLOAD that the device
// did not take in full, dfuERROR, a status reply other than six bytes long, a device still
// busy after the bounds below, a refused end of the image, or a device that did not confirm
// that it installed the image.
constexpr int DFU_ERROR_NOT_ACCEPTED = -14;
// The transfer size is outside 1 to 65535; nothing was done at all.
constexpr int DFU_ERROR_BAD_TRANSFER_SIZE = -22;
// dialog_services::stop_requested() said to stop; the blocks before the one in flight were
// acknowledged. -ECANCELED, a value no libusb code has.
constexpr int DFU_ERROR_STOPPED = -125;

// The shortest time between two DFU_GETSTATUS requests; a device that asks for longer
// (bwPollTimeout) gets that.
constexpr int DFU_STATUS_POLL_INTERVAL_MS = 10;
// How long a device may stay busy with one block, and with installing the image, before the
// download gives up on it; never shorter than the longest bwPollTimeout the device asked for
// plus the margin.
constexpr long long DFU_MAX_BLOCK_WAIT_MS = 120'000;
constexpr long long DFU_MAX_MANIFEST_WAIT_MS = 120'000;
constexpr long long DFU_POLL_TIMEOUT_MARGIN_MS = 5'000;

// Sends the file at path through the DFU interface dif, whose usb_handle is open with
// bInterfaceNumber claimed and alternate setting 0 selected, in blocks of transfer_size
// bytes (block numbers counted from 0, their low 16 bits on the wire).
//
// Busy pointer on and both buttons (load_image, then update_firmware) off for the whole call;
// on every way out the pointer goes off and both buttons on, whatever else would decide.
// The progress range is 0 to size / transfer_size; the position is n - 1 after the n-th
// acknowledged block, and the window's events are pumped after each one. The bar is shown
// full (an image below one transfer size gets the range 0 to 1 for it) only once the device
// confirmed the image; a failure leaves it where it stopped.
//
// After the last block the zero-length end-of-image request goes out, and the status is
// asked for until the device reports dfuIDLE or dfuMANIFEST-WAIT-RESET, or leaves the bus
// (it restarts into the image). After any failure before it nothing more is sent, so a cut
// image is never ended.
//
// @returns 0 when the device confirmed the whole image;
//          DFU_ERROR_NOT_INITIALISED (-1) when dfu_init() has not run;
//          DFU_ERROR_NOT_ACCEPTED, DFU_ERROR_NO_MEMORY, DFU_ERROR_BAD_TRANSFER_SIZE as above;
//          DFU_ERROR_STOPPED when the dialog asked to stop;
//          LIBUSB_ERROR_INVALID_PARAM, doing nothing at all, when dif has no open handle;
//          a negative libusb code when a DFU_GETSTATUS failed;
//          a positive error code (image_file::error()) when the file cannot be sent; the error
//          box "Input file open failed" has shown that code, and nothing was sent.
[[nodiscard]] int download_image(dialog_services& dialog, const char* path, const dfu_interface& dif,
                                 int transfer_size);

// DFU_GETSTATUS to dif's interface, as dfu_get_status() sends it; a well-formed (six-byte) reply
// is also told to dialog.on_status(). Every status request of an update goes through it.
[[nodiscard]] int ask_device_status(dialog_services& dialog, const dfu_interface& dif, dfu_status* status);

// The download's way out for a file that cannot be sent, for a caller that checked it before
// touching the device: busy pointer and buttons as the download sets them, and the error box
// "Input file open failed" with `error`, which it returns.
int refuse_image(dialog_services& dialog, int error);
