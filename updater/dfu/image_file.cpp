#include "dfu/image_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#endif

namespace {

#ifdef _WIN32
// Binary, or the C library would turn CR LF into LF and end the image at its first 0x1A.
constexpr int kOpenFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
using file_info = struct _stat64;
int stat_of(int fd, file_info* info) { return ::_fstat64(fd, info); }
#else
// O_NONBLOCK keeps a FIFO from holding the caller in open(); it is refused before any read.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
using file_info = struct stat;
int stat_of(int fd, file_info* info) { return ::fstat(fd, info); }
#endif

bool is_pipe(const file_info& info)
{
#ifdef _WIN32
    return (info.st_mode & _S_IFMT) == _S_IFIFO;
#else
    return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
#endif
}

constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();

} // namespace

image_file::image_file(const char* path)
{
    path = path ? path : "";
#ifdef _WIN32
    // Opening a folder fails there with EACCES, the error of a file the user may not read.
    if (struct _stat64 info {}; ::_stat64(path, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR) {
        refuse(EISDIR, "is a directory");
        return;
    }
#endif
    m_fd = usb::FileDescriptor{::open(path, kOpenFlags)};
    if (!m_fd) {
        m_error = errno;
        m_unopened = true;
        return;
    }
    file_info info{};
    if (stat_of(m_fd.get(), &info) != 0) {
        refuse(errno, nullptr);
        return;
    }
    if ((info.st_mode & S_IFMT) == S_IFDIR)
        refuse(EISDIR, "is a directory");
    else if (is_pipe(info))
        refuse(ESPIPE, "is not a regular file");
    else if ((info.st_mode & S_IFMT) != S_IFREG)
        refuse(EINVAL, "is not a regular file"); // a device, say
    else if (info.st_size < 1)
        refuse(EINVAL, "is empty"); // nothing to send, and no image to end
    else if (info.st_size > kLargest)
        refuse(EFBIG, "holds 2 GiB or more");
    else
        m_size = info.st_size;
}

void image_file::refuse(int error, const char* why)
{
    m_error = error;
    m_why = why;
}

std::string image_file::problem() const
{
    if (m_error == 0)
        return {};
    return m_why ? m_why : std::strerror(m_error);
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
