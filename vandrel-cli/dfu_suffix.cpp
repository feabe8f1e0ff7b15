/*
 * Recognises and decodes a DFU suffix at the end of a file held in memory. The signature is looked
 * for first, then the length and the CRC are checked, and only then are the fields decoded. A
 * caller therefore gets nothing, a problem text or a filled suffix, never the last two together.
 */
#include "dfu_suffix.h"

#include <cstdio>

namespace {

constexpr std::size_t kMinLength = 16;

std::uint16_t le16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

} // namespace

std::uint32_t dfuSuffixCrc(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial goes
        // in without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

SuffixRead readDfuSuffix(std::span<const std::uint8_t> file)
{
    SuffixRead read;
    if (file.size() < kMinLength)
        return read;
    // The fixed fields are the file's last 16 bytes even when the length byte gives more, say 20;
    // the extra bytes lie before them.
    const std::uint8_t* s = file.data() + file.size() - kMinLength;
    if (s[8] != 'U' || s[9] != 'F' || s[10] != 'D')
        return read;
    const std::size_t length = s[11];
    if (length < kMinLength || length > file.size()) {
        read.problem = "its DFU suffix gives a length of " + std::to_string(length) + " bytes";
        return read;
    }
    const std::uint32_t stored = static_cast<std::uint32_t>(s[12]) | static_cast<std::uint32_t>(s[13]) << 8 |
                                 static_cast<std::uint32_t>(s[14]) << 16 | static_cast<std::uint32_t>(s[15]) << 24;
    const std::uint32_t computed = dfuSuffixCrc(file.first(file.size() - 4));
    if (stored != computed) {
        char text[96];
        std::snprintf(text, sizeof text, "its DFU suffix has the CRC 0x%08x, but the file gives 0x%08x",
                      static_cast<unsigned>(stored), static_cast<unsigned>(computed));
        read.problem = text;
        return read;
    }
    DfuSuffix suffix;
    suffix.device = le16(s);
    suffix.product = le16(s + 2);
    suffix.vendor = le16(s + 4);
    suffix.dfuVersion = le16(s + 6);
    suffix.length = length;
    read.suffix = suffix;
    return read;
}
