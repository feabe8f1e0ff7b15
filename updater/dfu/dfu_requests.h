#pragma once
// The host side of the DFU 1.1 class requests: DFU_DETACH, DFU_GETSTATUS and DFU_DNLOAD for
// an update, DFU_CLRSTATUS and DFU_ABORT to bring back a device that an earlier failure left
// stuck, and DFU_UPLOAD to read an image back. Each is one synchronous control transfer to
// the DFU interface of a device that the caller has opened and whose interface it has claimed.

#include <cstdint>
#include <string>

#include <libusb.h>

#include "dfu_names.h" // dfu_state_name, dfu_status_name

// The DFU 1.1 states (bState).
enum dfu_state : std::uint8_t {
    DFU_STATE_APP_IDLE = 0,
    DFU_STATE_APP_DETACH = 1,
    DFU_STATE_DFU_IDLE = 2,
    DFU_STATE_DFU_DNLOAD_SYNC = 3,
    DFU_STATE_DFU_DNBUSY = 4,
    DFU_STATE_DFU_DNLOAD_IDLE = 5,
    DFU_STATE_DFU_MANIFEST_SYNC = 6,
    DFU_STATE_DFU_MANIFEST = 7,
    DFU_STATE_DFU_MANIFEST_WAIT_RESET = 8,
    DFU_STATE_DFU_UPLOAD_IDLE = 9,
    DFU_STATE_DFU_ERROR = 10,
};

// The six-byte DFU_GETSTATUS reply, in wire order.
struct dfu_status {
    std::uint8_t bStatus;
    std::uint32_t bwPollTimeout; // 24 bits on the wire, little-endian
    std::uint8_t bState;
    std::uint8_t iString;
};

// Timeout of DFU_GETSTATUS and DFU_DETACH in milliseconds; -1 until dfu_init().
extern int dfu_timeout;

// Result of dfu_get_status and dfu_detach before dfu_init().
constexpr int DFU_ERROR_NOT_INITIALISED = -1;

// Sets dfu_timeout.
void dfu_init(int timeout);

// Sends DFU_GETSTATUS.
// @returns the number of bytes received, or a negative libusb code;
//          DFU_ERROR_NOT_INITIALISED (-1) without sending before dfu_init().
// When exactly 6 bytes came back, every field of *status is taken from them; after any other
// outcome of a sent request bState is DFU_STATE_DFU_ERROR and the other fields mean nothing.
// Before dfu_init() *status is left as it was.
[[nodiscard]] int dfu_get_status(libusb_device_handle* handle, std::uint8_t interface, dfu_status* status);

// Sends DFU_DETACH with a detach timeout of 1000 ms.
// @returns 0, or a negative libusb code; DFU_ERROR_NOT_INITIALISED (-1) without sending
//          before dfu_init().
[[nodiscard]] int dfu_detach(libusb_device_handle* handle, std::uint8_t interface);

// Sends DFU_DNLOAD with the low 16 bits of block as wValue and a fixed 5000 ms timeout;
// length 0 (and no data) ends the image.
// @returns the number of bytes the device took, or a negative libusb code.
[[nodiscard]] int dfu_download(libusb_device_handle* handle, std::uint8_t interface, int block,
                               const std::uint8_t* data, std::uint16_t length);

// Sends DFU_CLRSTATUS, which takes a device out of dfuERROR into dfuIDLE.
// @returns 0, or a negative libusb code; DFU_ERROR_NOT_INITIALISED (-1) before dfu_init().
[[nodiscard]] int dfu_clear_status(libusb_device_handle* handle, std::uint8_t interface);

// Sends DFU_ABORT, which ends a download or upload under way and returns the device to dfuIDLE.
// @returns 0, or a negative libusb code; DFU_ERROR_NOT_INITIALISED (-1) before dfu_init().
[[nodiscard]] int dfu_abort(libusb_device_handle* handle, std::uint8_t interface);

// Sends DFU_UPLOAD for up to length bytes into data, with the low 16 bits of block as wValue.
// A reply shorter than length ends the upload.
// @returns the number of bytes received, or a negative libusb code; DFU_ERROR_NOT_INITIALISED
//          (-1) before dfu_init().
[[nodiscard]] int dfu_upload(libusb_device_handle* handle, std::uint8_t interface, int block, std::uint8_t* data,
                             std::uint16_t length);
