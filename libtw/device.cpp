#include "device.h"

#include "libtw.h"
#include "trace.h"
#include "usb/owners.h"

namespace {

constexpr int kInterface = 0;

constexpr std::uint8_t kVendorIn = 0xC0; // device to host | vendor | device
constexpr std::uint8_t kGetVersion = 0x80;
constexpr unsigned kGetVersionTimeoutMs = 300;

} // namespace

int kdev_open_device(libusb_device_handle** handle, std::uint16_t vendor, std::uint16_t product, int index)
{
    *handle = nullptr;
    // The default context: made by the first call, reused by every later one, and never
    // ended, since handles of other callers in this process may live on it.
    if (int r = libusb_init(nullptr); r < 0)
        return r;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &raw);
    if (count < 0)
        return static_cast<int>(count);
    const usb::DeviceList list{raw};

    libusb_device* found = nullptr;
    int matches = 0; // counts up, so a negative index never matches
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) < 0)
            continue;
        if (descriptor.idVendor != vendor || descriptor.idProduct != product)
            continue;
        if (matches++ == index)
            found = list[i];
    }
    if (!found)
        return TW_ERROR_NOT_FOUND;

    libusb_device_handle* opened = nullptr;
    if (int r = libusb_open(found, &opened); r < 0)
        return r;
    // The caller owns the handle from here, also when the claim below fails, and gives it
    // back with tw_close(). The handle keeps its device referenced once the list is freed.
    *handle = opened;
    return libusb_claim_interface(opened, kInterface);
}

int tw_open(libusb_device_handle** handle, int index)
{
    if (!handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    return kdev_open_device(handle, TW_USB_VENDOR_ID, TW_USB_PRODUCT_ID, index);
}

int tw_close(libusb_device_handle** handle)
{
    if (!handle || !*handle)
        return 0;
    // Fails harmlessly when the claim in tw_open() did not succeed or the device has gone.
    (void)libusb_release_interface(*handle, kInterface);
    libusb_close(*handle);
    *handle = nullptr;
    return 0;
}

int kdev_get_ver(libusb_device_handle** handle, unsigned char* buffer)
{
    if (!handle || !*handle || !buffer)
        return LIBUSB_ERROR_INVALID_PARAM;
    kdev_trace(1, "USB CTRL: Dir=%s ReqType=0x%02x, bReq=0x%02x, wValue=0x%02x, wIndex=0x%02x, bc=0x%x\n", "In",
               kVendorIn, kGetVersion, 0, 0, TW_VERSION_BLOCK_SIZE);
    const int r = libusb_control_transfer(*handle, kVendorIn, kGetVersion, 0, 0, buffer, TW_VERSION_BLOCK_SIZE,
                                          kGetVersionTimeoutMs);
    if (r < 0) {
        kdev_trace(0, "ERROR: libusb_control_transfer1 failed, status=%d\n", r);
        return r;
    }
    if (r != TW_VERSION_BLOCK_SIZE) {
        kdev_trace(0, "ERROR: libusb_control_transfer1: result != size\n");
        return TW_ERROR_SHORT_REPLY;
    }
    if (debug_level >= 1)
        kdev_hex_dump(buffer, TW_VERSION_BLOCK_SIZE);
    return 0;
}
