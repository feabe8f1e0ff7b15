#include "image_check.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "exit_status.h"
#include "usb/file_descriptor.h"

// The image check on Windows: sizes from the 64-bit stat, so that a file of 2 GiB or more is
// seen as such, and the directory test before the open, since opening a directory fails there
// with EACCES, the same error as a file the user may not read.

namespace {

ImageCheck refused(int status, std::string problem)
{
    ImageCheck check;
    check.exitStatus = status;
    check.problem = std::move(problem);
    return check;
}

} // namespace

ImageCheck checkImage(const std::string& path)
{
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0)
        return refused(kExitNoInput, std::strerror(errno));
    if ((info.st_mode & _S_IFMT) == _S_IFDIR)
        return refused(kExitDataError, "is a directory");
    // Binary, as the download opens it.
    const usb::FileDescriptor file{_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT)};
    if (file.get() < 0)
        return refused(kExitNoInput, std::strerror(errno));
    if (_fstat64(file.get(), &info) != 0)
        return refused(kExitNoInput, std::strerror(errno));
    if ((info.st_mode & _S_IFMT) != _S_IFREG)
        return refused(kExitDataError, "is not a regular file");
    if (info.st_size < 1)
        return refused(kExitDataError, "is empty");
    if (info.st_size > std::numeric_limits<std::int32_t>::max())
        return refused(kExitDataError, "holds 2 GiB or more");
    ImageCheck check;
    check.size = info.st_size;
    return check;
}
