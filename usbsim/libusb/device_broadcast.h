#pragma once
// Windows tells a program of USB devices that arrive or leave with WM_DEVICECHANGE messages;
// the real libusb has no hot-plug there, so programs rely on those messages. The simulated
// bus tells the program's top-level windows of its own devices the same way.
//
// Called with the bus's lock held: the message is sent later, from a thread of its own that
// holds no lock, as Windows sends it from outside the program's thread. The window's thread
// receives it when it next looks at its messages (its message loop, PeekMessage, a modal
// box), and may call libusb from its handler.

#include <cstdint>
#include <string>

namespace usbsim {

// A device on the bus at `where` (its bus and port path) arrived (true) or left (false).
// Windows that the process has at this moment hear of it; without any, nothing happens (a
// program that has not loaded user32.dll has none, and is not made to load it).
void broadcastDeviceChange(bool arrived, std::uint16_t vendor, std::uint16_t product, const std::string& where);

} // namespace usbsim
