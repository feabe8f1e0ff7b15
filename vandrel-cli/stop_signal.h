#pragma once
// Ctrl+C asks a run to stop: the jobs start no new block, let the blocks in flight end, and
// report their devices as interrupted. A second Ctrl+C ends the program at once, as without
// this. The platform's signal handling stays in stop_signal.cpp.

#include <atomic>

// Starts catching Ctrl+C (and a polite termination request); the flag turns true on the
// first one and stays so.
const std::atomic<bool>& catchStopRequests();
