#pragma once
// The console vandrel-cli runs in: whether its progress can be redrawn in place, and Ctrl+C.
// Ctrl+C asks a run to stop: the jobs start no new block, let the block in flight end, and
// report their devices as interrupted; a second Ctrl+C ends the program at once, as without
// this. The platform's calls stay in console.cpp (console_windows.cpp on Windows).

#include <atomic>

// True when standard error is a terminal, where lines can be redrawn in place.
bool standardErrorIsTerminal();

// Starts catching Ctrl+C (and a polite termination request); the flag turns true on the
// first one and stays so.
const std::atomic<bool>& catchStopRequests();
