// Fuzzes libtw's trace and hex dump, read back from standard error (LIBTW_TRACE=stderr).
//
// Input: a mode byte (bit 0: the trace, else the dump; for the dump bit 1 passes a negative
// length, for the trace bits 1-2 the debug level less one and bits 3-4 the message's
// level), then the bytes.
//
// What must hold:
// - the dump is exactly its layout for the bytes given: per 16 bytes a line of the offset
//   (eight hex digits and a space), the bytes as two lower-case hex digits and a space each
//   with one more space after the eighth, then the printable column (0x20 to 0x7E as they
//   are, anything else '.'); a last partial line is padded as if 17 groups wide; an empty
//   line ends the dump, and a dump of nothing is the frame alone;
// - a trace message is written whole, cut at 1023 characters, when its level is at most the
//   debug level, and not at all otherwise.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "libtw.h"
#include "trace.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& expected)
{
    std::fprintf(stderr, "trace oracle: %s\n--- got (%zu)\n%s\n--- expected (%zu)\n%s\n", what, got.size(), got.c_str(),
                 expected.size(), expected.c_str());
    std::abort();
}

// Runs fn with standard error going to a memory file, and returns what was written there.
template <typename Fn>
std::string captureStderr(Fn fn)
{
    static const int memory = ::memfd_create("trace", MFD_CLOEXEC);
    if (memory < 0)
        std::abort();
    if (::ftruncate(memory, 0) != 0 || ::lseek(memory, 0, SEEK_SET) != 0)
        std::abort();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(memory, STDERR_FILENO);
    fn();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    char buffer[4096];
    ::lseek(memory, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(memory, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::string hex(unsigned value, int digits)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xF];
    return out;
}

std::string expectedDump(const std::uint8_t* data, int length)
{
    std::string out;
    int offset = 0;
    do {
        const int count = std::min(16, std::max(0, length - offset));
        std::string line = hex(static_cast<unsigned>(offset), 8) + " ";
        std::string printable;
        for (int i = 0; i < count; ++i) {
            const std::uint8_t b = data[offset + i];
            line += hex(b, 2) + " ";
            if (i == 7)
                line += " ";
            printable += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
        }
        if (count < 16)
            line += std::string(static_cast<std::size_t>(17 - count) * 3, ' ');
        out += line + printable + "\n";
        offset += 16;
    } while (offset < length);
    return out + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return -1;
    const std::uint8_t mode = data[0];
    const std::uint8_t* bytes = data + 1;
    const int length = static_cast<int>(size - 1);
    ::setenv("LIBTW_TRACE", "stderr", 1);

    if ((mode & 1) == 0) {
        const bool negative = (mode & 2) != 0;
        const std::string got =
            captureStderr([&] { kdev_hex_dump(negative ? nullptr : bytes, negative ? -1 - length : length); });
        const std::string expected = negative ? expectedDump(nullptr, 0) : expectedDump(bytes, length);
        if (got != expected)
            fail("the dump does not match its layout", got, expected);
        return 0;
    }

    const int debugLevel = ((mode >> 1) & 3) - 1;
    const int level = (mode >> 3) & 3;
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    kdev_set_debug_level(debugLevel);
    if (kdev_get_debug_level() != debugLevel)
        fail("the debug level was not kept", std::to_string(kdev_get_debug_level()), std::to_string(debugLevel));
    const std::string got = captureStderr([&] { kdev_trace(level, "%s", text.c_str()); });
    std::string expected;
    if (level <= debugLevel)
        expected = std::string(text.c_str()).substr(0, 1023);
    if (got != expected)
        fail("the trace did not write the message as given", got, expected);
    return 0;
}
