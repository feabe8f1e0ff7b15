/*
 * Looks through the bytes libusb keeps behind an interface's alternate settings for the DFU
 * functional descriptor and copies it out. get_dfu_functional_descriptor() fetches the
 * configuration and picks the interface; searchExtra() then walks the extra bytes of one alternate
 * setting at a time until one yields at least two bytes.
 */
#include "discovery/dfu_functional_descriptor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "usb/owners.h"

namespace {

// Walks one alternate setting's class-specific bytes. Every read stays below `length`,
// whatever the device put into them.
int searchExtra(const unsigned char* extra, int length, dfu_functional_descriptor* desc)
{
    int p = 0;
    // A descriptor needs its length and type bytes, so a lone trailing byte ends the walk.
    while (p + 1 < length) {
        const int descriptorLength = extra[p];
        // A zero length would never advance p, so the loop could not end.
        if (descriptorLength == 0) {
            std::fputs("Error: Invalid descriptor list\n", stderr);
            return -1;
        }
        if (extra[p + 1] == DFU_FUNCTIONAL_DESCRIPTOR_TYPE) {
            // The smallest of three bounds wins: a descriptor claiming 9 bytes with only 5 left
            // copies 5, and one claiming 20 copies at most 9.
            const int n = std::min({descriptorLength, int(sizeof *desc), length - p});
            std::memcpy(desc, extra + p, static_cast<std::size_t>(n));
            return n;
        }
        p += descriptorLength;
    }
    return 0;
}

} // namespace

int get_dfu_functional_descriptor(libusb_device* device, std::uint8_t config_value, std::uint8_t interface_number,
                                  dfu_functional_descriptor* desc)
{
    libusb_config_descriptor* raw = nullptr;
    if (int r = libusb_get_config_descriptor_by_value(device, config_value, &raw); r < 0) {
        std::fputs(r == LIBUSB_ERROR_NOT_FOUND ? "Error: Device is unconfigured\n"
                                               : "Error: failed libusb_config_descriptor_by_value()\n",
                   stderr);
        return -1;
    }
    const usb::ConfigDescriptor config{raw};
    if (interface_number >= config->bNumInterfaces)
        return 0;

    const libusb_interface& intf = config->interface[interface_number];
    int result = 0;
    for (int a = 0; a < intf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = intf.altsetting[a];
        if (alt.extra_length <= 1)
            continue;
        result = searchExtra(alt.extra, alt.extra_length, desc);
        if (result >= 2)
            break;
    }
    return result;
}
