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
// openHint() below covers every refusal the user can mend, a missing driver included.
// A part that libusb cannot tell is left out ("on bus 1"), never guessed. "" for a null device.
std::string accessHint(std::string_view program, libusb_device* device);

// What the line tells the user to do, the part after "; " (without "\n").
std::string_view accessRemedy();

// Writes accessHint() to standard error in one piece.
void reportAccessHint(std::string_view program, libusb_device* device);

// Whether libusb's code for a device that could not be opened (or its interface claimed) is
// one the user can mend: LIBUSB_ERROR_ACCESS; on Windows also LIBUSB_ERROR_NOT_SUPPORTED,
// a device without the WinUSB driver, and LIBUSB_ERROR_NOT_FOUND, a composite device whose
// interface has none. Every device is in that state until the user binds the driver.
bool isRemediable(int code);

// Whether the code says that no WinUSB driver is bound (always false off Windows).
bool isDriverMissing(int code);

// The line for a device refused with a code that isRemediable() accepts: accessHint() for
// LIBUSB_ERROR_ACCESS, otherwise
//   "twcmd: USB device 29ac:0001 on bus 1, port 2.4 (1-2.4) has no WinUSB driver bound;
//    bind the WinUSB driver to it (README-WINDOWS.txt says how)"
// "" for a null device or another code.
std::string openHint(std::string_view program, libusb_device* device, int code);

// What the line for a missing driver tells the user to do, the part after "; ".
std::string_view driverRemedy();

// Writes openHint() to standard error in one piece.
void reportOpenHint(std::string_view program, libusb_device* device, int code);

// Writes a hint line where a program with a window reports it: on Windows the debugger output
// (OutputDebugString, which a debugger or a debug-output viewer shows), since such a program
// has no standard error there; elsewhere standard error.
void writeWindowedHint(const std::string& line);
// Writes openHint() with writeWindowedHint().
void reportWindowedOpenHint(std::string_view program, libusb_device* device, int code);

} // namespace usb
