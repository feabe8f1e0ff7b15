#pragma once
// A USB string descriptor as UTF-8 text: serial numbers are shown and matched as the text the
// device sends (UTF-16), not as libusb's ASCII reading, which turns every other character
// into '?'.

#include <cstdint>
#include <string>

#include <libusb.h>

// Reads string `index` in the device's first language. Unpaired surrogates become U+FFFD.
// @returns 0, or a negative libusb code (LIBUSB_ERROR_IO for a reply that is no string
//          descriptor).
int readStringUtf8(libusb_device_handle* handle, std::uint8_t index, std::string* text);

// UTF-16 code units (little-endian byte pairs) as UTF-8.
std::string utf16ToUtf8(const std::uint8_t* bytes, std::size_t units);
