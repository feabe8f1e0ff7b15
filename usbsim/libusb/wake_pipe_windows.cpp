#include "usbsim/libusb/wake_pipe.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Windows' anonymous pipes can neither be polled nor set non-blocking through the C library:
// both ends are switched to PIPE_NOWAIT, and a wait looks at the read end every millisecond.
// libusb on Windows hands out no pollable descriptors either, so nothing else sees the pipe.

namespace usbsim {

namespace {

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

DWORD bytesWaiting(int readFd)
{
    DWORD available = 0;
    if (!PeekNamedPipe(handleOf(readFd), nullptr, 0, nullptr, &available, nullptr))
        return 0;
    return available;
}

} // namespace

bool openWakePipe(int fds[2])
{
    if (_pipe(fds, 256, _O_BINARY | _O_NOINHERIT) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(handleOf(fds[0]), &mode, nullptr, nullptr);
    mode = PIPE_NOWAIT;
    SetNamedPipeHandleState(handleOf(fds[1]), &mode, nullptr, nullptr);
    return true;
}

void closeWakePipe(int fds[2])
{
    _close(fds[0]);
    _close(fds[1]);
}

void wakePipe(int writeFd)
{
    const char byte = 1;
    (void)_write(writeFd, &byte, 1);
}

void drainWakePipe(int readFd)
{
    char drain[64];
    for (DWORD n = bytesWaiting(readFd); n > 0; n = bytesWaiting(readFd))
        if (_read(readFd, drain, n < sizeof drain ? n : sizeof drain) <= 0)
            return;
}

bool waitForWake(int readFd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytesWaiting(readFd) == 0) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace usbsim
