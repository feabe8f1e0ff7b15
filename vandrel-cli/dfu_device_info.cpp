#include "dfu_device_info.h"

#include <algorithm>
#include <span>

#include "discovery/device_list.h"
#include "discovery/dfu_functional_descriptor.h"
#include "discovery/dfu_interfaces.h"
#include "string_descriptor.h"
#include "usb/access_hint.h"
#include "usb/device_names.h"

namespace {

bool readInfo(libusb_device* device, DfuDeviceInfo& info)
{
    dfu_interface first{};
    if (find_dfu_interfaces(device, take_first_dfu_interface, &first) != 1)
        return false;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0)
        return false;
    dfu_functional_descriptor functional{};
    // A missing descriptor leaves the zeros, so a transfer size of 0, as the engine reads it.
    (void)get_dfu_functional_descriptor(device, first.bConfigurationValue, first.bInterfaceNumber, &functional);
    info.device = usb::DeviceRef(device);
    info.bus = libusb_get_bus_number(device);
    info.path = port_path_of(device);
    info.vendor = descriptor.idVendor;
    info.product = descriptor.idProduct;
    info.dfuMode = (first.flags & DFU_MODE_FLAG) != 0;
    info.transferSize = dfu_le16(functional.wTransferSize);
    // Without a descriptor nothing is known: the device is left to detach by itself.
    info.willDetach = functional.bLength == 0 || (functional.bmAttributes & DFU_ATTRIBUTE_WILL_DETACH) != 0;
    return true;
}

} // namespace

std::string placeText(int bus, const usb_port_path& path)
{
    return usb::placeText(bus, path.ports());
}

std::string DfuDeviceInfo::place() const
{
    return placeText(bus, path);
}

std::vector<DfuDeviceInfo> findDfuDevices(libusb_context* context)
{
    std::vector<DfuDeviceInfo> found;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context, &raw);
    if (count < 0)
        return found;
    const usb::DeviceList list{raw}; // each DfuDeviceInfo holds a reference of its own
    for (ssize_t i = 0; i < count; ++i) {
        if (find_dfu_interfaces(list[i], nullptr, nullptr) != 1)
            continue;
        DfuDeviceInfo info;
        if (readInfo(list[i], info))
            found.push_back(std::move(info));
    }
    // By place, so that the listing and the table read in the order of the ports rather than
    // in libusb's (the newest first).
    std::sort(found.begin(), found.end(), [](const DfuDeviceInfo& a, const DfuDeviceInfo& b) {
        const auto pa = std::span(a.path.numbers).first(static_cast<std::size_t>(a.path.depth));
        const auto pb = std::span(b.path.numbers).first(static_cast<std::size_t>(b.path.depth));
        return a.bus != b.bus ? a.bus < b.bus
                              : std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
    });
    return found;
}

DfuDeviceInfo findDfuDeviceAt(libusb_context* context, int bus, const usb_port_path& path)
{
    for (auto& info : findDfuDevices(context))
        if (info.bus == bus && info.path == path)
            return std::move(info);
    return {};
}

namespace {

int readSerialUtf8(libusb_device* device, std::string* serial)
{
    libusb_device_descriptor descriptor{};
    if (const int r = libusb_get_device_descriptor(device, &descriptor); r < 0)
        return r;
    libusb_device_handle* raw = nullptr;
    if (const int r = libusb_open(device, &raw); r < 0)
        return r;
    const usb::DeviceHandle handle{raw};
    return readStringUtf8(handle.get(), descriptor.iSerialNumber, serial);
}

} // namespace

bool describeDevice(DfuDeviceInfo& info)
{
    libusb_device* device = info.device.get();
    if (!device)
        return false;
    device_label read;
    if (const int r = read_device_label(device, &read); r < 0) {
        info.openError = r;
        if (usb::isRemediable(r))
            usb::reportOpenHint("vandrel-cli", device, r);
        return false;
    }
    info.label = std::move(read.label);
    info.serial = std::move(read.serial);
    // The label's reader keeps ASCII and turns any other character into '?': such a serial
    // number is read again as the UTF-8 text the device sends.
    if (info.serial.find('?') != std::string::npos)
        (void)readSerialUtf8(device, &info.serial);
    info.described = true;
    return true;
}
