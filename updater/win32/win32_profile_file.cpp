/*
 * Readies a settings file so that a later write by the private-profile functions keeps a given
 * text intact; the text is only tested here, not written. The folder comes first, then the test
 * against the ANSI code page, and a text that fits ends the work there. Otherwise an existing file
 * is read whole and rewritten if need be, and an absent one is created.
 */
#include "win32_profile_file.h"

#include <vector>

#include <windows.h>

namespace {

constexpr DWORD kLargestConverted = 1 << 20; // a settings file is a few lines
constexpr unsigned char kUtf16Mark[] = {0xFF, 0xFE};

// Asks for the converted length alone and whether a default character had to stand in. Best-fit
// mapping is off, so a Greek alpha under code page 1252 gives false instead of passing as "a". The
// early return matters: the call fails on zero length, and for CP_UTF8 it rejects a usedDefault
// pointer.
bool FitsCodePage(const std::wstring& text)
{
    const UINT codePage = GetACP();
    if (text.empty() || codePage == CP_UTF8)
        return true;
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, &usedDefault);
    return n > 0 && !usedDefault;
}

class File {
public:
    explicit File(HANDLE handle) : m_handle(handle) {}
    ~File()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            (void)CloseHandle(m_handle);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

// A short write counts as failure; a size of 0, as for an empty file's text, succeeds.
bool WriteAll(HANDLE file, const void* data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

// The file in the ANSI code page rewritten as UTF-16 text with the byte-order mark.
bool ConvertToUtf16(const std::wstring& path)
{
    std::vector<char> bytes;
    {
        // The inner block closes this handle before the file is opened again below with share mode
        // 0, which would fail while it was still open.
        const File file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr)};
        LARGE_INTEGER size{};
        if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart > kLargestConverted)
            return false;
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD read = 0;
        if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
                               read != bytes.size()))
            return false;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        return true; // UTF-16 already
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        return true; // UTF-8, which holds any text too
    std::wstring text;
    if (!bytes.empty()) {
        const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        if (n <= 0)
            return false;
        text.resize(static_cast<std::size_t>(n));
        (void)MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    }
    // The mark must come first. Under code page 1252 the five bytes of "a=é" and its CR LF become
    // five wide characters, so the file ends at 2 + 10 = 12 bytes.
    const File file{
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    return file.valid() && WriteAll(file.get(), kUtf16Mark, sizeof kUtf16Mark) &&
           WriteAll(file.get(), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

} // namespace

bool PrepareUnicodeProfile(const std::wstring& path, const std::wstring& text)
{
    // Done even for a text that fits, since the profile functions create no folders.
    if (const std::size_t slash = path.find_last_of(L'\\'); slash != std::wstring::npos && slash > 0) {
        const std::wstring folder = path.substr(0, slash);
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(folder.c_str(), nullptr))
            return false;
    }
    if (FitsCodePage(text))
        return true;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return ConvertToUtf16(path);
    const File file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    return file.valid() && WriteAll(file.get(), kUtf16Mark, sizeof kUtf16Mark);
}
