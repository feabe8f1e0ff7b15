#pragma once
// The console vandrel-cli runs in: whether its progress can be redrawn in place, and the
// requests to stop. The first Ctrl+C stops taking new devices and lets the running updates
// finish; a second stops those between blocks (no block after the one in flight); a third
// ends the program at once. SIGTERM and SIGHUP (the terminal went away) stop between blocks
// at once. Standard output that a reader closed does not end the program: its writes fail,
// and the run goes on. The platform's calls stay in console.cpp (console_windows.cpp on
// Windows).

#include <atomic>

struct StopRequests {
    std::atomic<bool> newDevices{false}; // take no new device
    std::atomic<bool> now{false};        // stop between blocks
    std::atomic<int> signal{0};          // the last signal that asked; the exit status is 128 + it
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

// True when standard error is a terminal, where lines can be redrawn in place.
bool standardErrorIsTerminal();
// The rows and the columns of the terminal on standard error; 0 when unknown.
struct TerminalSize {
    int rows = 0;
    int columns = 0;
};
TerminalSize terminalSize();
// True when standard output is a terminal (one that JSON lines would share with the progress).
bool standardOutputIsTerminal();

// Starts catching the requests to stop, and ignoring a closed standard output's SIGPIPE.
StopRequests& catchStopRequests();
