#include "trace_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // the text is lost, as when nobody listens (EAGAIN: a full FIFO)
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

} // namespace

// Without a debugger output stream, the piece goes where LIBTW_TRACE says. A file is
// opened for each piece and appended to, so that pieces of several processes interleave
// rather than overwrite each other, and a file removed in between is simply made again.
// The open never waits: a FIFO that nobody reads fails it (ENXIO) and a full one refuses the
// write (EAGAIN), so a trace without a listener drops its text instead of stopping the caller.
// O_NONBLOCK changes nothing for a regular file.
void trace_output(const char* text)
{
    const char* target = std::getenv("LIBTW_TRACE");
    if (!target || !*target || !*text)
        return;
    const std::size_t length = std::strlen(text);
    if (std::strcmp(target, "stderr") == 0) {
        writeAll(STDERR_FILENO, text, length);
        return;
    }
    const int fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return;
    writeAll(fd, text, length);
    close(fd);
}
