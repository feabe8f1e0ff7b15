/*
 * Reads a device's hub port chain from libusb and compares it, with the bus number, against an
 * awaited place.
 */
#include "discovery/port_path.h"

#include <algorithm>

std::span<const std::uint8_t> usb_port_path::ports() const
{
    // depth is a public field, so it is clamped before first(), which must not be asked for more
    // than the array holds.
    return std::span(numbers).first(static_cast<std::size_t>(std::clamp(depth, 0, kMaxDepth)));
}

std::string usb_port_path::text() const
{
    return usb::portPathText(ports());
}

usb_port_path port_path_of(libusb_device* device)
{
    usb_port_path path;
    if (!device)
        return path;
    const int n = libusb_get_port_numbers(device, path.numbers.data(), usb_port_path::kMaxDepth);
    if (n > 0 && n <= usb_port_path::kMaxDepth)
        path.depth = n;
    else
        path.numbers.fill(0); // a failed call may have written part of the buffer
    return path;
}

bool is_device_at(libusb_device* device, int bus, const usb_port_path& path)
{
    if (!device || bus < 0 || path.depth == 0)
        return false;
    // Equality covers the unused entries of numbers too, which is why port_path_of() leaves them
    // zero.
    return libusb_get_bus_number(device) == bus && port_path_of(device) == path;
}
