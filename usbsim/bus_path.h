#pragma once
// The names of a device's place on a bus, as Linux writes them: "1-2.4" is port 4 of the hub
// on port 2 of bus 1. The libusb stand-in, the usb-redir server and the tests name places
// with these alone.

#include <cstdint>
#include <span>
#include <string>

namespace usbsim {

// The hub ports from the root hub joined with dots: "2.4"; empty for a root hub.
std::string portPath(std::span<const std::uint8_t> ports);

// The device's name: "1-2.4"; "1-" for the root hub of bus 1.
std::string busPortPath(std::uint8_t bus, std::span<const std::uint8_t> ports);

// The device's folder below the host controller in sysfs: "usb1", "usb1/1-2", "usb1/1-2/1-2.4".
// libusb on Linux scans these in text order, so port 10 comes before port 2.
std::string sysfsPath(std::uint8_t bus, std::span<const std::uint8_t> ports);

} // namespace usbsim
