#include "usb/access_hint.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "usb/device_names.h"

namespace usb {

namespace {

#ifdef _WIN32
// Windows refuses a device whose WinUSB interface another program holds open.
constexpr std::string_view kRemedy =
    "close any other program that uses the device, and check that the WinUSB driver is bound to it "
    "(README-WINDOWS.txt)";
#else
constexpr std::string_view kRemedy =
    "install the udev rules lib/udev/rules.d/70-tarnwell.rules (package tarnwell-udev) and replug the device";
#endif

} // namespace

std::string accessHint(std::string_view program, libusb_device* device)
{
    if (!device)
        return {};
    std::string line(program);
    line += ": no permission to open USB device";
    if (libusb_device_descriptor descriptor{}; libusb_get_device_descriptor(device, &descriptor) == 0)
        line += " " + hex4(descriptor.idVendor) + ":" + hex4(descriptor.idProduct);

    const int bus = libusb_get_bus_number(device);
    line += " on bus " + std::to_string(bus);
    std::array<std::uint8_t, kMaxPortDepth> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), kMaxPortDepth);
    if (depth > 0) {
        const std::span<const std::uint8_t> path(ports.data(), static_cast<std::size_t>(depth));
        line += ", port " + portPathText(path) + " (" + placeText(bus, path) + ")";
    }
    line += "; ";
    line += kRemedy;
    line += "\n";
    return line;
}

std::string_view accessRemedy()
{
    return kRemedy;
}

void reportAccessHint(std::string_view program, libusb_device* device)
{
    const std::string line = accessHint(program, device);
    std::fputs(line.c_str(), stderr); // unbuffered: the line goes out whole, at once
}

} // namespace usb
