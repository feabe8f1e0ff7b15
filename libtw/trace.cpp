/*
 * Turns trace messages and received bytes into text and hands it to trace_output(). A message is
 * filtered by debug_level and goes out in one piece; a dump goes out in many small pieces and
 * leaves the filtering to its caller. Both finish with trace_output_end(), so that text held back
 * for an unfinished line is delivered.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libtw.h"
#include "trace_output.h"

int debug_level = 0;

namespace {

constexpr std::size_t kMessageBufferSize = 1024; // so a message keeps at most 1023 characters
constexpr int kBytesPerLine = 16;
constexpr int kGroupsBeforeGap = 8; // an extra space after the eighth group
constexpr int kFillerGroups = 17;   // a partial last line is padded as if 17 groups wide
constexpr char kHexDigits[] = "0123456789abcdef";

void outputChar(char c)
{
    const char piece[2] = {c, '\0'};
    trace_output(piece);
}

// Writes the most significant digit first and keeps leading zeros: 0x13 with two digits gives '1'
// at shift 4, then '3' at shift 0.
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
    trace_output(buffer);
    trace_output_end();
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
            trace_output(ascii);
            outputChar('\n');
            if (i + 1 < length)
                outputOffset(i + 1);
            onLine = 0;
            // The next line may be shorter, and its text must end after its own bytes.
            std::memset(ascii, 0, sizeof ascii);
        } else if (onLine == kGroupsBeforeGap) {
            outputChar(' ');
        }
    }
    // A multiple of 16 bytes has its last line out already and needs only the empty line. Nine
    // bytes take the other branch, with (17 - 9) * 3 = 24 spaces before the text.
    if (length > 0 && onLine == 0) {
        outputChar('\n');
    } else {
        for (int i = 0; i < (kFillerGroups - onLine) * 3; ++i)
            outputChar(' ');
        trace_output(ascii);
        outputChar('\n');
        outputChar('\n');
    }
    trace_output_end();
}

void kdev_set_debug_level(int level)
{
    debug_level = level;
}

int kdev_get_debug_level(void)
{
    return debug_level;
}
