#pragma once
// The wake-up pipe of a simulated libusb context: a byte in it means that events wait (a
// hot-plug event, a device due back, libusb_interrupt_event_handler). fds[0] is the read end,
// which libusb_get_pollfds hands out on Linux; fds[1] the write end. One implementation per
// platform: wake_pipe_posix.cpp, wake_pipe_windows.cpp.

namespace usbsim {

// Makes the pipe; false (and both ends -1) when the system cannot.
bool openWakePipe(int fds[2]);
void closeWakePipe(int fds[2]);
// Puts a byte in the pipe; never blocks (a full pipe is awake already).
void wakePipe(int writeFd);
// Empties the pipe; never blocks.
void drainWakePipe(int readFd);
// Waits until the pipe holds a byte, for at most timeoutMs (no limit when negative); true
// when it does.
bool waitForWake(int readFd, int timeoutMs);

} // namespace usbsim
