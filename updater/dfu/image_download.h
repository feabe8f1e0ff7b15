#pragma once
// Writes a firmware image file into a device that is in DFU mode and idle (dfuIDLE): block
// by block with DFU_DNLOAD, each acknowledged through DFU_GETSTATUS, then a zero-length
// DFU_DNLOAD that ends the image.

#include "dfu/dialog_services.h"
#include "discovery/dfu_interfaces.h"

// The file is empty; nothing was sent. Shares its value with
// DFU_ERROR_NOT_INITIALISED, which the download passes on from dfu_get_status.
constexpr int DFU_ERROR_EMPTY_IMAGE = -1;
// The block buffer could not be allocated; nothing was sent.
constexpr int DFU_ERROR_NO_MEMORY = -12;
// A block was not accepted: a short read of the file, a DFU_DNLOAD that the device did not
// take in full, dfuERROR, a status reply other than six bytes long, or a device that was
// still busy after DFU_MAX_STATUS_POLLS status requests or DFU_MAX_BLOCK_WAIT_MS for one
// block.
constexpr int DFU_ERROR_NOT_ACCEPTED = -14;
// The transfer size is outside 1 to 65535; nothing was done at all.
constexpr int DFU_ERROR_BAD_TRANSFER_SIZE = -22;
// dialog_services::stop_requested() said to stop before a block; the blocks before it were
// acknowledged. -ECANCELED, a value no libusb code has.
constexpr int DFU_ERROR_STOPPED = -125;

// Milliseconds between two DFU_GETSTATUS requests for the same block. The device's
// bwPollTimeout is not used.
constexpr int DFU_STATUS_POLL_INTERVAL_MS = 10;
// Status requests for one block before the download gives up on a device that stays busy:
// at least a minute at the poll interval, ample for a flash erase.
constexpr int DFU_MAX_STATUS_POLLS = 6000;
// Nor does it wait longer than this for one block, however slowly the device answers each
// status request: no further request starts once it has passed, so the wait ends within it
// plus one request's timeout.
constexpr long long DFU_MAX_BLOCK_WAIT_MS = 120'000;

// Sends the file at path through the DFU interface dif, whose usb_handle is open with
// bInterfaceNumber claimed and alternate setting 0 selected, in blocks of transfer_size
// bytes (block numbers counted from 0, their low 16 bits on the wire).
//
// Busy pointer on and both buttons (load_image, then update_firmware) off for the whole call;
// on every way out the pointer goes off and both buttons on, whatever else would decide.
// The progress range is 0 to size / transfer_size; the position is n - 1 after the n-th
// acknowledged block, and the window's events are pumped after each one. Once the last block
// is acknowledged the bar is shown full (an image below one transfer size gets the range 0
// to 1 for it); a failure leaves it where it stopped.
//
// @returns 0 when every block was acknowledged with dfuDNLOAD-IDLE;
//          DFU_ERROR_EMPTY_IMAGE for an empty file;
//          DFU_ERROR_NOT_INITIALISED (-1) when dfu_init() has not run;
//          DFU_ERROR_NOT_ACCEPTED, DFU_ERROR_NO_MEMORY, DFU_ERROR_BAD_TRANSFER_SIZE as above;
//          DFU_ERROR_STOPPED when the dialog asked to stop before a block;
//          LIBUSB_ERROR_INVALID_PARAM, doing nothing at all, when dif has no open handle;
//          a negative libusb code when a DFU_GETSTATUS failed;
//          a positive errno value when the file cannot be used: it cannot be opened, it is
//          a directory (EISDIR), its size cannot be learnt (the seek's errno, e.g. ESPIPE
//          for a pipe), or it holds 2 GiB or more (EFBIG). The error box "Input file open
//          failed" has shown that code, and nothing was sent.
// The zero-length end-of-image request, which makes the device install the image, is sent
// only after every block of a non-empty image was acknowledged (its own outcome ignored);
// after any failure, and for an empty file, nothing more is sent.
[[nodiscard]] int download_image(dialog_services& dialog, const char* path, const dfu_interface& dif,
                                 int transfer_size);
