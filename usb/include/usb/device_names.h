#pragma once
// How the programs name a USB device to a person: its vendor and product ids as four
// hexadecimal digits each ("29ac:0001"), and its place, the bus and the hub ports from the root
// down to the device, as the kernel names it ("1-2.4").

#include <cstdint>
#include <span>
#include <string>

namespace usb {

// USB allows at most 7 tiers of hubs below the root: a place has at most 7 port numbers.
inline constexpr int kMaxPortDepth = 7;

// Four lower-case hexadecimal digits: "29ac" (the low 16 bits of value).
std::string hex4(unsigned value);

// A device's vendor and product ids as lsusb shows them: "29ac:0010".
std::string idText(unsigned vendor, unsigned product);

// The port numbers joined by dots, "2.4"; "" for none.
std::string portPathText(std::span<const std::uint8_t> ports);

// The bus, a dash and the port path: "1-2.4".
std::string placeText(int bus, std::span<const std::uint8_t> ports);

// The place in words: "on bus 1, port 2.4 (1-2.4)"; "on bus 1" when the ports are not known.
std::string placePhrase(int bus, std::span<const std::uint8_t> ports);

} // namespace usb
