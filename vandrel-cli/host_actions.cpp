/*
 * Sends a device a bus reset or a DFU abort, each call opening a handle that its owner object
 * holds across every return. Neither call retries, and libusb's codes reach the caller.
 */
#include "host_actions.h"

#include "dfu/dfu_requests.h"
#include "discovery/dfu_interfaces.h"
#include "usb/owners.h"

int resetDevice(libusb_device* device)
{
    libusb_device_handle* raw = nullptr;
    if (const int r = libusb_open(device, &raw); r < 0)
        return r;
    const usb::DeviceHandle handle{raw};
    const int r = libusb_reset_device(handle.get());
    return r == LIBUSB_ERROR_NOT_FOUND ? 0 : r;
}

int abortDevice(libusb_device* device)
{
    dfu_interface dif{};
    if (const int found = find_dfu_interfaces(device, take_first_dfu_interface, &dif); found != 1)
        return found < 0 ? found : LIBUSB_ERROR_NOT_FOUND;
    libusb_device_handle* raw = nullptr;
    if (const int r = libusb_open(device, &raw); r < 0)
        return r;
    const usb::DeviceHandle handle{raw};
    if (const int r = libusb_claim_interface(handle.get(), dif.bInterfaceNumber); r < 0)
        return r;
    // Declared after the handle and so destroyed before it, which lets the claim end while its
    // handle still exists.
    const usb::InterfaceClaim claim{handle.get(), dif.bInterfaceNumber};
    return dfu_abort(handle.get(), dif.bInterfaceNumber);
}
