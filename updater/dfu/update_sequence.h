#pragma once
// One request to update a listed device: a device that runs its application is sent
// DFU_DETACH and noted as awaited back in DFU mode; a device in DFU mode and idle receives
// the image file; any other device is left as it is.

#include <libusb.h>

#include "dfu/dialog_services.h"

// The device has DFU interfaces but the first one names no usable transfer size (no
// functional descriptor, or wTransferSize 0), so it cannot be downloaded to. A device in
// its application is still detached: its DFU-mode descriptor may well give one.
constexpr int DFU_ERROR_NO_TRANSFER_SIZE = -22;

// Takes the image path from the edit box (dialog.take_image_path()) and checks that the file
// can be sent (image_file); if not, refuse_image() shows the error box and nothing else
// happens. Then opens device, takes its first DFU interface alternate setting and the
// transfer size from that interface's functional descriptor, claims the interface, selects
// alternate setting 0 and asks for the DFU state. A device in dfuERROR is sent DFU_CLRSTATUS,
// one in dfuDNLOAD-IDLE, dfuUPLOAD-IDLE or dfuMANIFEST-SYNC DFU_ABORT, and the state is asked
// for again. Then by the state:
// - appIDLE or appDETACH: the device's bus and whole port path go to
//   dialog.set_pending_device(), then DFU_DETACH (wValue 1000) is sent;
// - dfuIDLE: download_image() sends the image;
// - any other state (a malformed reply counts as dfuERROR): nothing more is sent.
// The interface is released and the device closed on every road that opened it. Nothing is
// shown to the user here; the download shows its one error box itself. An open refused for
// lack of permission (LIBUSB_ERROR_ACCESS), or on Windows for want of the WinUSB driver,
// writes one line that names the device and the remedy (usb/access_hint.h: standard error,
// the debugger output on Windows), at every attempt.
//
// @returns the result of dfu_detach() or download_image() on those roads, or the number of
//          bytes of the status reply (0 to 6) in any other state;
//          the image's error code (positive) when it cannot be sent;
//          DFU_ERROR_NO_TRANSFER_SIZE in dfuIDLE without a transfer size;
//          DFU_ERROR_NOT_INITIALISED (-1) when dfu_init() has not run;
//          LIBUSB_ERROR_NOT_FOUND when the device has no DFU interface, or the scan's libusb
//          code when it failed before finding one (nothing is claimed or sent);
//          LIBUSB_ERROR_INVALID_PARAM for a null device;
//          a negative libusb code when opening, claiming, selecting the alternate setting,
//          DFU_GETSTATUS, DFU_CLRSTATUS or DFU_ABORT failed.
[[nodiscard]] int update_device(dialog_services& dialog, libusb_device* device);
