/*
 * Builds the one-line advice shown when a USB device cannot be opened, and sends it to standard
 * error or to the debugger output. The libusb error code picks the wording, and one shared builder
 * adds the device's ids and place. An empty string means there is nothing to advise, and the
 * report functions then print nothing.
 */
#include "usb/access_hint.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "usb/device_names.h"

#ifdef _WIN32
#include <windows.h>
#endif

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

// Defined on every platform because openHint() and driverRemedy() use it everywhere, though
// openHint() gets to it on Windows alone.
constexpr std::string_view kDriverRemedy = "bind the WinUSB driver to it (README-WINDOWS.txt says how)";

// "<program>: <before> 29ac:0001 on bus 1, port 2.4 (1-2.4)<after>; <remedy>\n"
std::string deviceLine(std::string_view program, libusb_device* device, std::string_view before, std::string_view after,
                       std::string_view remedy)
{
    std::string line(program);
    line += ": ";
    line += before;
    // If the descriptor cannot be read, the ids are dropped and the line goes on with the place.
    if (libusb_device_descriptor descriptor{}; libusb_get_device_descriptor(device, &descriptor) == 0)
        line += " " + idText(descriptor.idVendor, descriptor.idProduct);

    std::array<std::uint8_t, kMaxPortDepth> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), kMaxPortDepth);
    // A negative depth is a libusb error and becomes 0, which leaves the port part out. Depth 2
    // with ports 2 and 4 on bus 1 gives "on bus 1, port 2.4 (1-2.4)".
    line +=
        " " + placePhrase(libusb_get_bus_number(device),
                          std::span<const std::uint8_t>(ports.data(), static_cast<std::size_t>(std::max(depth, 0))));
    line += after;
    line += "; ";
    line += remedy;
    line += "\n";
    return line;
}

} // namespace

std::string accessHint(std::string_view program, libusb_device* device)
{
    if (!device)
        return {};
    return deviceLine(program, device, "no permission to open USB device", "", kRemedy);
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view accessRemedy()
{
    return kRemedy;
}

void reportAccessHint(std::string_view program, libusb_device* device)
{
    const std::string line = accessHint(program, device);
    std::fputs(line.c_str(), stderr); // unbuffered: the line goes out whole, at once
}

bool isDriverMissing(int code)
{
#ifdef _WIN32
    return code == LIBUSB_ERROR_NOT_SUPPORTED || code == LIBUSB_ERROR_NOT_FOUND;
#else
    (void)code;
    return false;
#endif
}

bool isRemediable(int code)
{
    return code == LIBUSB_ERROR_ACCESS || isDriverMissing(code);
}

// The access case is taken first, so a code that reaches the last line can only mean a missing
// driver. LIBUSB_ERROR_BUSY, for one, is not remediable and gives "".
std::string openHint(std::string_view program, libusb_device* device, int code)
{
    if (!device || !isRemediable(code))
        return {};
    if (code == LIBUSB_ERROR_ACCESS)
        return accessHint(program, device);
    return deviceLine(program, device, "USB device", " has no WinUSB driver bound", kDriverRemedy);
}

std::string_view driverRemedy()
{
    return kDriverRemedy;
}

void reportOpenHint(std::string_view program, libusb_device* device, int code)
{
    const std::string line = openHint(program, device, code);
    std::fputs(line.c_str(), stderr);
}

// The empty check spares callers a test of their own: reportWindowedOpenHint() passes on whatever
// openHint() returns.
void writeWindowedHint(const std::string& line)
{
    if (line.empty())
        return;
#ifdef _WIN32
    OutputDebugStringA(line.c_str()); // one call: the line stays whole in a viewer
#else
    std::fputs(line.c_str(), stderr);
#endif
}

void reportWindowedOpenHint(std::string_view program, libusb_device* device, int code)
{
    writeWindowedHint(openHint(program, device, code));
}

} // namespace usb
