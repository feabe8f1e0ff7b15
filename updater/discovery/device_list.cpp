#include "discovery/device_list.h"

#include <set>
#include <utility>

#include "discovery/dfu_interfaces.h"
#include "usb/access_hint.h"
#include "usb/device_names.h"
#include "usb/owners.h"

namespace {

// libusb's ASCII string reader keeps at most 127 characters and a NUL in this.
constexpr int kStringBufferSize = 128;

// Appends the string `index` names, after `separator`; false when it cannot be read.
bool appendString(libusb_device_handle* handle, std::uint8_t index, const char* separator, std::string& label)
{
    if (index == 0)
        return true;
    unsigned char text[kStringBufferSize] = {};
    if (libusb_get_string_descriptor_ascii(handle, index, text, sizeof text) < 0)
        return false;
    label += separator;
    label += reinterpret_cast<const char*>(text); // up to the first NUL
    return true;
}

std::string entry_details(libusb_device* device, const libusb_device_descriptor& desc, const std::string& serial)
{
    return usb::idText(desc.idVendor, desc.idProduct) + " " +
           usb::placePhrase(libusb_get_bus_number(device), port_path_of(device).ports()) + ", serial " +
           (desc.iSerialNumber != 0 ? serial : "none");
}

// The list is rebuilt at every arrival and removal of any device, so a device the user may
// not open would repeat its hint each time. It is written once per plug-in: the line names
// identity and place, and a device plugged in again gets a new address, so replugging without
// the rules shows the hint again.
void reportRefusedOnce(libusb_device* device, int code)
{
    static std::set<std::pair<std::string, int>> reported;
    std::string line = usb::openHint("vandrel", device, code);
    if (reported.emplace(line, libusb_get_device_address(device)).second)
        usb::writeWindowedHint(line);
}

} // namespace

int read_device_label(libusb_device* device, device_label* out)
{
    libusb_device_descriptor desc{};
    if (const int r = libusb_get_device_descriptor(device, &desc); r < 0)
        return r;
    libusb_device_handle* raw = nullptr;
    if (const int r = libusb_open(device, &raw); r < 0)
        return r;
    const usb::DeviceHandle handle{raw};

    device_label read;
    if (!appendString(handle.get(), desc.iManufacturer, "", read.label) ||
        !appendString(handle.get(), desc.iProduct, " ", read.label) ||
        !appendString(handle.get(), desc.iSerialNumber, "", read.serial))
        return LIBUSB_ERROR_IO;
    if (desc.iSerialNumber != 0)
        read.label += " 0x" + read.serial;
    *out = std::move(read);
    return 0;
}

int AddDeviceToList(libusb_device* device, device_list_box& list)
{
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) < 0)
        return 0;
    device_label read;
    if (const int r = read_device_label(device, &read); r < 0) {
        if (usb::isRemediable(r))
            reportRefusedOnce(device, r);
        return 0;
    }
    list.add(read.label, libusb_ref_device(device)); // released by clear_device_list()
    list.set_details(list.count() - 1, entry_details(device, desc, read.serial));
    return 0;
}

void clear_device_list(device_list_box& list)
{
    for (int i = 0; i < list.count(); ++i)
        if (libusb_device* device = list.device_at(i))
            libusb_unref_device(device);
    list.reset();
}

int refresh_device_list(libusb_context* context, device_list_box& list)
{
    clear_device_list(list);
    if (context) {
        libusb_device** raw = nullptr;
        const auto count = libusb_get_device_list(context, &raw);
        if (count >= 0) {
            // Freeing the list drops its references; entries hold their own.
            const usb::DeviceList devices{raw};
            for (ssize_t i = 0; i < count; ++i) {
                int interfaces = 0;
                (void)find_dfu_interfaces(devices[i], count_dfu_interface, &interfaces); // the count decides
                if (interfaces != 0)
                    AddDeviceToList(devices[i], list);
            }
        }
    }
    if (list.count() > 0)
        list.select(0);
    return 0;
}

int find_entry_at(const device_list_box& list, int bus, const usb_port_path& path)
{
    for (int i = 0; i < list.count(); ++i)
        if (is_device_at(list.device_at(i), bus, path))
            return i;
    return -1;
}
