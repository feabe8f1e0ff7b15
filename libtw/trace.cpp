#include "trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "libtw.h"

int debug_level = 0;

namespace {

constexpr std::size_t kMessageBufferSize = 1024; // so a message keeps at most 1023 characters
constexpr int kBytesPerLine = 16;
constexpr int kGroupsBeforeGap = 8;         // an extra space after the eighth group
constexpr int kFillerGroups = 17;           // a partial last line is padded as if 17 groups wide
constexpr char kHexDigits[] = "0123456789abcdef";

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

// The trace's output primitive: one piece of text, sent where LIBTW_TRACE says. A file is
// opened for each piece and appended to, so that pieces of several processes interleave
// rather than overwrite each other, and a file removed in between is simply made again.
// The open never waits: a FIFO that nobody reads fails it (ENXIO) and a full one refuses the
// write (EAGAIN), so a trace without a listener drops its text instead of stopping the caller.
// O_NONBLOCK changes nothing for a regular file.
void output(const char* text)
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

void outputChar(char c)
{
    const char piece[2] = {c, '\0'};
    output(piece);
}

void outputHexDigits(unsigned value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        outputChar(kHexDigits[(value >> shift) & 0xF]);
}

void outputOffset(int offset)
{
    outputHexDigits(static_cast<unsigned>(offset), 8);
    outputChar(' ');
}

} // namespace

void kdev_trace(int level, const char* format, ...)
{
    if (level > debug_level)
        return;
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    const int r = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (r < 0)
        return; // a format the C library cannot render: nothing sensible to write
    output(buffer);
}

void kdev_hex_dump(const unsigned char* data, int length)
{
    char ascii[kBytesPerLine + 1] = {};
    int onLine = 0;
    outputOffset(0);
    for (int i = 0; i < length; ++i) {
        const unsigned char byte = data[i];
        outputHexDigits(byte, 2);
        outputChar(' ');
        ascii[onLine++] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
        if (onLine == kBytesPerLine) {
            output(ascii);
            outputChar('\n');
            if (i + 1 < length)
                outputOffset(i + 1);
            onLine = 0;
            std::memset(ascii, 0, sizeof ascii);
        } else if (onLine == kGroupsBeforeGap) {
            outputChar(' ');
        }
    }
    if (length > 0 && onLine == 0) {
        outputChar('\n');
        return;
    }
    for (int i = 0; i < (kFillerGroups - onLine) * 3; ++i)
        outputChar(' ');
    output(ascii);
    outputChar('\n');
    outputChar('\n');
}

void kdev_set_debug_level(int level)
{
    debug_level = level;
}

int kdev_get_debug_level(void)
{
    return debug_level;
}
