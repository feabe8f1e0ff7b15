#include "dfu/wide_path.h"

#include <cstdint>
#include <vector>

#include <windows.h>

#include "utf8.h"

namespace {

bool isHighSurrogate(std::uint32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Paths below this length need no prefix; CreateDirectoryW takes at most MAX_PATH - 12.
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;

} // namespace

std::string utf8FromWide(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(static_cast<std::uint16_t>(text[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        append_utf8(out, c);
    }
    return out;
}

std::optional<std::wstring> wideFromUtf8(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        std::uint32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // The shortest form only, and nothing beyond U+10FFFF; a three-byte surrogate is
        // taken back only where utf8FromWide() can have made it, a lone one.
        constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[length] || c > 0x10FFFF)
            return std::nullopt;
        if (c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            // A high surrogate followed by a low one would have been written as one
            // four-byte character.
            if (isLowSurrogate(c) && !out.empty() && isHighSurrogate(static_cast<std::uint16_t>(out.back())))
                return std::nullopt;
            out += static_cast<wchar_t>(c);
        }
        i += length;
    }
    return out;
}

std::optional<std::wstring> systemPath(std::string_view path)
{
    std::optional<std::wstring> wide = wideFromUtf8(path);
    if (!wide || wide->size() < kShortPathLimit || wide->starts_with(L"\\\\?\\"))
        return wide;
    // The prefix turns off the system's own clean-up of the path (slashes, "." and ".."),
    // so the full path is made first.
    const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return wide;
    std::vector<wchar_t> full(needed);
    const DWORD n = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
    if (n == 0 || n >= needed)
        return wide;
    const std::wstring absolute(full.data(), n);
    if (absolute.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    if (absolute.size() >= 3 && absolute[1] == L':' && absolute[2] == L'\\')
        return L"\\\\?\\" + absolute;
    return wide;
}
