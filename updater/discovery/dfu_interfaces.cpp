/*
 * Scans the configurations, interfaces and alternate settings of a device and hands the DFU ones
 * to a visitor. find_dfu_interfaces() builds a fresh record per match and passes it with
 * user_data, through which count_dfu_interface() and take_first_dfu_interface() keep their
 * results; the visitor's return value decides whether the scan goes on.
 */
#include "discovery/dfu_interfaces.h"

#include "usb/owners.h"

namespace {

constexpr std::uint8_t kApplicationSpecificClass = 0xFE;
constexpr std::uint8_t kDfuSubclass = 0x01;
constexpr std::uint8_t kDfuModeProtocol = 0x02;

bool isDfu(const libusb_interface_descriptor& alt)
{
    return alt.bInterfaceClass == kApplicationSpecificClass && alt.bInterfaceSubClass == kDfuSubclass;
}

} // namespace

int find_dfu_interfaces(libusb_device* device, dfu_interface_visitor visitor, void* user_data)
{
    libusb_device_descriptor desc{};
    if (int r = libusb_get_device_descriptor(device, &desc); r < 0)
        return r;

    for (int index = 0; index < desc.bNumConfigurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        if (int r = libusb_get_config_descriptor(device, static_cast<std::uint8_t>(index), &raw); r < 0)
            return r;
        const usb::ConfigDescriptor config{raw};

        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& intf = config->interface[i];
            for (int a = 0; a < intf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = intf.altsetting[a];
                if (!isDfu(alt))
                    continue;
                dfu_interface dif{};
                dif.idVendor = desc.idVendor;
                dif.idProduct = desc.idProduct;
                dif.bcdDevice = desc.bcdDevice;
                dif.bConfigurationValue = config->bConfigurationValue;
                dif.bInterfaceNumber = alt.bInterfaceNumber;
                dif.bAlternateSetting = alt.bAlternateSetting;
                // Other protocols, such as that of a device still running its application, leave
                // flags at 0.
                dif.flags = alt.bInterfaceProtocol == kDfuModeProtocol ? DFU_MODE_FLAG : 0;
                dif.usb_device = device;
                dif.usb_handle = nullptr;
                if (!visitor)
                    return 1;
                if (int stop = visitor(&dif, user_data); stop != 0)
                    return stop;
            }
        }
    }
    return 0;
}

// The int must be set before the scan, since this adds to whatever it holds.
int count_dfu_interface(const dfu_interface*, void* user_data)
{
    ++*static_cast<int*>(user_data);
    return 0;
}

int take_first_dfu_interface(const dfu_interface* dif, void* user_data)
{
    auto* target = static_cast<dfu_interface*>(user_data);
    // The scan's record carries a null usb_handle, so copying it whole would wipe a handle the
    // caller already holds; the old value is saved here and put back after the copy.
    libusb_device_handle* const keep = target->usb_handle;
    *target = *dif;
    target->usb_handle = keep;
    return 1;
}
