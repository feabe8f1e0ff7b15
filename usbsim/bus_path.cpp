/*
 * Builds each name from the one before it: ports joined with dots, then the bus number in front,
 * then one folder per hub depth, so a change to the port text reaches all three.
 */
#include "usbsim/bus_path.h"

namespace usbsim {

std::string portPath(std::span<const std::uint8_t> ports)
{
    std::string text;
    for (std::size_t i = 0; i < ports.size(); ++i)
        text += (i ? "." : "") + std::to_string(ports[i]);
    return text;
}

std::string busPortPath(std::uint8_t bus, std::span<const std::uint8_t> ports)
{
    return std::to_string(bus) + "-" + portPath(ports);
}

std::string sysfsPath(std::uint8_t bus, std::span<const std::uint8_t> ports)
{
    std::string path = "usb" + std::to_string(bus);
    for (std::size_t depth = 1; depth <= ports.size(); ++depth)
        path += "/" + busPortPath(bus, ports.first(depth));
    return path;
}

} // namespace usbsim
