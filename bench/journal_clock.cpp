// The clock of a simulated device's journal: a scenario's journalFile names a FIFO that this
// program holds open, so each line the device writes arrives here the moment it answers the
// request. Prints, once the device has installed an image (its "MANIFEST N" line), one line:
//
//   FIRST_US MANIFEST_US N
//
// the wall-clock times (microseconds since the epoch, as bash's EPOCHREALTIME) of the first
// request and of the installation, and the size installed; then it goes on reading, so that
// the device's later lines never wait for a reader, until it is ended.
//
// journal_clock FIFO    (the FIFO is made by the caller)

#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

long long nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: journal_clock FIFO\n");
        return 2;
    }
    // Read and write: the FIFO never reads as ended while no device holds it open, and the
    // open does not wait for a writer.
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("journal_clock");
        return 1;
    }
    long long first = -1;
    bool reported = false;
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return n == 0 ? 0 : 1;
        const long long at = nowUs();
        if (first < 0)
            first = at;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (!reported && line.rfind("MANIFEST ", 0) == 0) {
                std::printf("%lld %lld %s\n", first, at, line.c_str() + 9);
                std::fflush(stdout);
                reported = true;
            }
            line.clear();
        }
    }
}
