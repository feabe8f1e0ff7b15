#include "trace_output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// The text of the current line, until its "\n" or the end of the message comes: the pieces
// of a dump are single characters, and one open and write per line is what a reader wants.
// Per thread, so that lines of two threads do not mix.
thread_local std::string pending;

// Writes without ever raising SIGPIPE in the caller's process: a reader of a FIFO or pipe
// that left makes the write fail with EPIPE, and the text is lost. SIGPIPE is blocked in this
// thread for the write, and one that the write raised is taken back before the old mask
// returns, unless one was already pending from elsewhere.
void writeAll(int fd, const char* text, std::size_t length)
{
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    sigset_t before;
    sigpending(&before);
    const bool pendingBefore = sigismember(&before, SIGPIPE) == 1;
    bool broken = false;
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            broken = written < 0 && errno == EPIPE;
            break; // the text is lost, as when nobody listens (EAGAIN: a full FIFO)
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    if (broken && !pendingBefore) {
        const timespec noWait{};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Without a debugger output stream, the text goes where LIBTW_TRACE says. A file is opened
// for each line and appended to, so that lines of several processes interleave rather than
// overwrite each other, and a file removed in between is simply made again. The open never
// waits: a FIFO that nobody reads fails it (ENXIO) and a full one refuses the write (EAGAIN),
// so a trace without a listener drops its text instead of stopping the caller. O_NONBLOCK
// changes nothing for a regular file.
void deliver(const char* text, std::size_t length)
{
    const char* target = std::getenv("LIBTW_TRACE");
    if (!target || !*target || length == 0)
        return;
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

} // namespace

void trace_output(const char* text)
{
    pending += text;
    const auto lineEnd = pending.rfind('\n');
    if (lineEnd == std::string::npos)
        return;
    deliver(pending.data(), lineEnd + 1);
    pending.erase(0, lineEnd + 1);
}

void trace_output_end()
{
    deliver(pending.data(), pending.size());
    pending.clear();
}
