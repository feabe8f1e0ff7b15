/*
 * Converts text between UTF-8 and UTF-16 and reads window text, sizing each buffer by a first call
 * that only measures.
 */
#include "win32_text.h"

#include <vector>

namespace {

// The length is passed explicitly, so n counts no terminator and embedded nulls survive: the two
// bytes C3 A9 in UTF-8 give n = 1. Empty text returns early because the call fails on zero length;
// any other failure also gives an empty string.
std::wstring toWide(UINT codePage, const std::string& text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        (void)MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string fromWide(UINT codePage, const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n =
        WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        (void)WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                                  nullptr);
    return out;
}

} // namespace

std::wstring WideFromUtf8(const std::string& text)
{
    return toWide(CP_UTF8, text);
}

std::string Utf8FromWide(const std::wstring& text)
{
    return fromWide(CP_UTF8, text);
}

// The reported length may exceed the real one, so the result is cut to the n characters actually
// copied; the extra element holds the terminator.
std::wstring WindowTextOf(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    if (length <= 0)
        return {};
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
    const int n = GetWindowTextW(window, buffer.data(), length + 1);
    return {buffer.data(), static_cast<std::size_t>(n > 0 ? n : 0)};
}
