#include "dfu/image_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <optional>

#include <io.h>
#include <windows.h>

#include "dfu/wide_path.h"
#endif

namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();

} // namespace

#ifdef _WIN32

// On Windows the file is opened with the wide CreateFileW (dfu/wide_path.h), so that a name
// outside the ANSI code page opens that very file and never a best-fit look-alike, and a path
// longer than MAX_PATH opens at all; it is sized in 64 bits, and every code is the system's
// last-error code, the one the error box shows there.
image_file::image_file(const char* path)
{
    const std::optional<std::wstring> name = systemPath(path ? path : "");
    if (!name) {
        m_error = ERROR_NO_UNICODE_TRANSLATION; // no exact name: nothing is opened
        m_unopened = true;
        return;
    }
    // Binary and not inherited, as the C library's _O_BINARY | _O_NOINHERIT; others may read
    // the file meanwhile, not write it.
    const HANDLE handle = CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_error = static_cast<int>(GetLastError());
        // A folder fails to open with ERROR_ACCESS_DENIED, as a file the user may not read.
        const DWORD attributes = GetFileAttributesW(name->c_str());
        if (m_error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            refuse(ERROR_ACCESS_DENIED, "is a directory");
        else
            m_unopened = true;
        return;
    }
    // The descriptor owns the handle from here, and read() reads through it.
    m_fd = usb::FileDescriptor{_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY)};
    if (!m_fd) {
        (void)CloseHandle(handle);
        m_error = ERROR_NOT_ENOUGH_MEMORY;
        m_unopened = true;
        return;
    }
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK)
        refuse(ERROR_BAD_FILE_TYPE, "is not a regular file"); // a pipe or a device
    else if (!GetFileSizeEx(handle, &size))
        refuse(static_cast<int>(GetLastError()), nullptr);
    else if (size.QuadPart < 1)
        refuse(ERROR_HANDLE_EOF, "is empty"); // nothing to send, and no image to end
    else if (size.QuadPart > kLargest)
        refuse(ERROR_FILE_TOO_LARGE, "holds 2 GiB or more");
    else
        m_size = size.QuadPart;
}

#else

image_file::image_file(const char* path)
{
    // O_NONBLOCK keeps a FIFO from holding the caller in open(); it is refused before any read.
    m_fd = usb::FileDescriptor{::open(path ? path : "", O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!m_fd) {
        m_error = errno;
        m_unopened = true;
        return;
    }
    struct stat info {};
    if (::fstat(m_fd.get(), &info) != 0) {
        refuse(errno, nullptr);
        return;
    }
    if (S_ISDIR(info.st_mode))
        refuse(EISDIR, "is a directory");
    else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
        refuse(ESPIPE, "is not a regular file");
    else if (!S_ISREG(info.st_mode))
        refuse(EINVAL, "is not a regular file"); // a device, say
    else if (info.st_size < 1)
        refuse(EINVAL, "is empty"); // nothing to send, and no image to end
    else if (info.st_size > kLargest)
        refuse(EFBIG, "holds 2 GiB or more");
    else
        m_size = info.st_size;
}

#endif

void image_file::refuse(int error, const char* why)
{
    m_error = error;
    m_why = why;
}

std::string image_file::problem() const
{
    if (m_error == 0)
        return {};
    if (m_why)
        return m_why;
#ifdef _WIN32
    // The system's own words for its code, without the line end and the full stop, and the
    // code itself, which the words of every language share.
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(m_error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = n > 0 && text ? utf8FromWide({text, n}) : "error";
    (void)LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\n' || words.back() == '\r' || words.back() == '.' || words.back() == ' '))
        words.pop_back();
    return words + " (error " + std::to_string(m_error) + ")";
#else
    return std::strerror(m_error);
#endif
}

bool image_file::read(std::uint8_t* buffer, int length)
{
    int done = 0;
    while (done < length) {
        const auto n = ::read(m_fd.get(), buffer + done, static_cast<unsigned>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<int>(n);
    }
    return true;
}
