#include "image_check.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include "exit_status.h"
#include "usb/file_descriptor.h"

ImageCheck checkImage(const std::string& path)
{
    ImageCheck check;
    // O_NONBLOCK: a FIFO must not hold the program in open(); it is refused below anyway.
    const usb::FileDescriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.get() < 0) {
        check.exitStatus = kExitNoInput;
        check.problem = std::strerror(errno);
        return check;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        check.exitStatus = kExitNoInput;
        check.problem = std::strerror(errno);
        return check;
    }
    if (!S_ISREG(info.st_mode)) {
        check.exitStatus = kExitDataError;
        check.problem = S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file";
        return check;
    }
    if (info.st_size < 1) {
        check.exitStatus = kExitDataError;
        check.problem = "is empty";
        return check;
    }
    if (info.st_size > std::numeric_limits<std::int32_t>::max()) {
        check.exitStatus = kExitDataError;
        check.problem = "holds 2 GiB or more";
        return check;
    }
    check.size = info.st_size;
    return check;
}
