/*
 * Signals waiting events through a POSIX pipe, both ends non-blocking so that writing and draining
 * return at once.
 */
#include "usbsim/libusb/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace usbsim {

bool openWakePipe(int fds[2])
{
    if (pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    for (int i = 0; i < 2; ++i)
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    return true;
}

void closeWakePipe(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

void wakePipe(int writeFd)
{
    const char byte = 1;
    (void)!write(writeFd, &byte, 1);
}

void drainWakePipe(int readFd)
{
    char drain[64];
    while (read(readFd, drain, sizeof drain) > 0) {
    }
}

bool waitForWake(int readFd, int timeoutMs)
{
    pollfd p{readFd, POLLIN, 0};
    // Polling leaves the byte in place, so the pipe stays readable until drained. A timeout (0) or
    // a failure (-1) gives false.
    return poll(&p, 1, timeoutMs) == 1;
}

} // namespace usbsim
