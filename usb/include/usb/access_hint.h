#pragma once
// The line a program writes on standard error when a USB device cannot be opened for lack of
// permission (LIBUSB_ERROR_ACCESS). On Linux that almost always means the udev rules are not
// installed, and without this line it looks to the user exactly like no device at all.

#include <string>
#include <string_view>

#include <libusb.h>

namespace usb {

// One line, ended by "\n", naming the program, the device (vendor and product id, bus, port
// path and the kernel's name for the place, such as 1-2.4) and what to do:
//   "twcmd: no permission to open USB device 29ac:0001 on bus 1, port 2.4 (1-2.4); install
//    the udev rules lib/udev/rules.d/70-tarnwell.rules (package tarnwell-udev) and replug
//    the device"
// On Windows the advice names the WinUSB driver and other programs that hold the device.
// A part that libusb cannot tell is left out ("on bus 1"), never guessed. "" for a null device.
std::string accessHint(std::string_view program, libusb_device* device);

// What the line tells the user to do, the part after "; " (without "\n").
std::string_view accessRemedy();

// Writes accessHint() to standard error in one piece.
void reportAccessHint(std::string_view program, libusb_device* device);

} // namespace usb
