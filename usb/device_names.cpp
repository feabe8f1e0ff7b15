/*
 * Formats a USB device's ids and its place on the bus as text, the longer forms being built from
 * the shorter ones.
 */
#include "usb/device_names.h"

#include <cstdio>

namespace usb {

// The mask limits the value to four digits, which with the terminator fill the five characters:
// 0x1 gives "0001".
std::string hex4(unsigned value)
{
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

std::string idText(unsigned vendor, unsigned product)
{
    return hex4(vendor) + ":" + hex4(product);
}

std::string portPathText(std::span<const std::uint8_t> ports)
{
    std::string text;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

std::string placeText(int bus, std::span<const std::uint8_t> ports)
{
    return std::to_string(bus) + "-" + portPathText(ports);
}

// Without ports only the bus is named, so no dangling "1-" appears.
std::string placePhrase(int bus, std::span<const std::uint8_t> ports)
{
    std::string text = "on bus " + std::to_string(bus);
    if (!ports.empty())
        text += ", port " + portPathText(ports) + " (" + placeText(bus, ports) + ")";
    return text;
}

} // namespace usb
