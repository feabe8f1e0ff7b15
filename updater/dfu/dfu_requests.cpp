/*
 * Turns each DFU class request into one blocking libusb control transfer, with the interface
 * number in wIndex, and hands libusb's result back unchanged. All but the download take their
 * timeout from dfu_timeout, so dfu_init() has to run first; until then they return without
 * touching the bus. Nothing here retries or remembers the device's state: callers poll
 * dfu_get_status() and decide from bState.
 */
#include "dfu/dfu_requests.h"

namespace {

constexpr std::uint8_t kClassToInterface = 0x21;   // host to device | class | interface
constexpr std::uint8_t kClassFromInterface = 0xA1; // device to host | class | interface
constexpr std::uint8_t kDetach = 0;
constexpr std::uint8_t kDnload = 1;
constexpr std::uint8_t kUpload = 2;
constexpr std::uint8_t kGetStatus = 3;
constexpr std::uint8_t kClrStatus = 4;
constexpr std::uint8_t kAbort = 6;
constexpr std::uint16_t kDetachTimeoutMs = 1000; // how long the device waits for a reset
constexpr unsigned kDnloadTimeoutMs = 5000;
constexpr int kStatusLength = 6;

// A request without a data stage that follows dfu_timeout.
int send_plain(libusb_device_handle* handle, std::uint8_t interface, std::uint8_t request)
{
    // Keeps the unset -1 from the cast below, which would make it a timeout of 4294967295 ms.
    if (dfu_timeout == -1)
        return DFU_ERROR_NOT_INITIALISED;
    return libusb_control_transfer(handle, kClassToInterface, request, 0, interface, nullptr, 0,
                                   static_cast<unsigned>(dfu_timeout));
}

} // namespace

int dfu_timeout = -1;

void dfu_init(int timeout)
{
    dfu_timeout = timeout;
}

int dfu_get_status(libusb_device_handle* handle, std::uint8_t interface, dfu_status* status)
{
    if (dfu_timeout == -1)
        return DFU_ERROR_NOT_INITIALISED;
    unsigned char reply[kStatusLength] = {};
    const int r = libusb_control_transfer(handle, kClassFromInterface, kGetStatus, 0, interface, reply, kStatusLength,
                                          static_cast<unsigned>(dfu_timeout));
    if (r == kStatusLength) {
        status->bStatus = reply[0];
        // Lowest byte first: 0x10, 0x27, 0x00 in reply[1] to reply[3] give 0x2710, a wait of 10000
        // ms.
        status->bwPollTimeout = reply[1] | (reply[2] << 8) | (reply[3] << 16);
        status->bState = reply[4];
        status->iString = reply[5];
    } else {
        // A short reply leaves r at zero or above, so a caller that checks just for r < 0 still
        // stops on this state.
        status->bState = DFU_STATE_DFU_ERROR; // a failed or short reply counts as an error state
    }
    return r;
}

int dfu_detach(libusb_device_handle* handle, std::uint8_t interface)
{
    if (dfu_timeout == -1)
        return DFU_ERROR_NOT_INITIALISED;
    // wValue carries the device's own detach timeout, where send_plain() would put 0; dfu_timeout
    // bounds the host's transfer.
    return libusb_control_transfer(handle, kClassToInterface, kDetach, kDetachTimeoutMs, interface, nullptr, 0,
                                   static_cast<unsigned>(dfu_timeout));
}

int dfu_clear_status(libusb_device_handle* handle, std::uint8_t interface)
{
    return send_plain(handle, interface, kClrStatus);
}

int dfu_abort(libusb_device_handle* handle, std::uint8_t interface)
{
    return send_plain(handle, interface, kAbort);
}

int dfu_upload(libusb_device_handle* handle, std::uint8_t interface, int block, std::uint8_t* data,
               std::uint16_t length)
{
    if (dfu_timeout == -1)
        return DFU_ERROR_NOT_INITIALISED;
    // Block numbers wrap on the wire: block 65537 goes out as 1.
    return libusb_control_transfer(handle, kClassFromInterface, kUpload, static_cast<std::uint16_t>(block & 0xFFFF),
                                   interface, data, length, static_cast<unsigned>(dfu_timeout));
}

int dfu_download(libusb_device_handle* handle, std::uint8_t interface, int block, const std::uint8_t* data,
                 std::uint16_t length)
{
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    auto* bytes = const_cast<std::uint8_t*>(length ? data : nullptr);
    // Success returns length, so the zero-length request that ends an image returns 0.
    return libusb_control_transfer(handle, kClassToInterface, kDnload, static_cast<std::uint16_t>(block & 0xFFFF),
                                   interface, bytes, length, kDnloadTimeoutMs);
}
