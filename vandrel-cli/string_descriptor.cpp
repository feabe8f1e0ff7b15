/*
 * Fetches a USB string in two requests, first the device's language list and then the string in
 * its first language, and decodes the UTF-16 after the two-byte header.
 */
#include "string_descriptor.h"

#include "utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

} // namespace

std::string utf16ToUtf8(const std::uint8_t* bytes, std::size_t units)
{
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t unit = static_cast<char32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | bytes[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
    }
    return out;
}

int readStringUtf8(libusb_device_handle* handle, std::uint8_t index, std::string* text)
{
    unsigned char buffer[255];
    const int languages = libusb_get_string_descriptor(handle, 0, 0, buffer, sizeof buffer);
    if (languages < 0)
        return languages;
    // Four bytes are the header plus one language code, so an empty list ends here.
    if (languages < 4 || buffer[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    const std::uint16_t language = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    const int got = libusb_get_string_descriptor(handle, index, language, buffer, sizeof buffer);
    if (got < 0)
        return got;
    // The device's own length byte must lie between 2 and `got`, or the subtraction below would
    // wrap or the decoder read stale bytes. An odd last byte is dropped: length 7 gives 2 units.
    if (got < 2 || buffer[1] != LIBUSB_DT_STRING || buffer[0] < 2 || buffer[0] > got)
        return LIBUSB_ERROR_IO;
    *text = utf16ToUtf8(buffer + 2, (buffer[0] - 2u) / 2);
    return 0;
}
