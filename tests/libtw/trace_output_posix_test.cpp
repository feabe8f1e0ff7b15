// Where the trace goes without a debugger output stream: the target that LIBTW_TRACE names.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include "libtw.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

class TraceOutputTest : public ::testing::Test {
protected:
    void SetUp() override { kdev_set_debug_level(0); }
    void TearDown() override { kdev_set_debug_level(0); }
    TraceCapture trace;
};

TEST_F(TraceOutputTest, TargetFollowsLibtwTrace)
{
    {
        std::ofstream(trace.path()) << "earlier\n";
    }
    kdev_trace(0, "appended\n");
    EXPECT_EQ("earlier\nappended\n", trace.take());

    setenv("LIBTW_TRACE", "stderr", 1);
    testing::internal::CaptureStderr();
    kdev_trace(0, "to stderr\n");
    kdev_hex_dump(nullptr, 0);
    EXPECT_EQ("to stderr\n00000000 " + std::string(51, ' ') + "\n\n", testing::internal::GetCapturedStderr());

    for (const char* target : {static_cast<const char*>(nullptr), ""}) {
        if (target)
            setenv("LIBTW_TRACE", target, 1);
        else
            unsetenv("LIBTW_TRACE");
        testing::internal::CaptureStderr();
        kdev_trace(0, "dropped\n");
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
    }

    setenv("LIBTW_TRACE", "/nonexistent-folder/trace.txt", 1);
    kdev_trace(0, "lost\n"); // nowhere to go: the text is lost, nothing fails

    setenv("LIBTW_TRACE", trace.path().c_str(), 1);
    EXPECT_EQ("", trace.take());
}

// A reader that reads the trace a line at a time sees each line arrive whole: one open and one
// write per line, not per piece of a dump (a getver took 65 opens).
TEST_F(TraceOutputTest, EachLineIsOneOpen)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes too, since inotify folds events that repeat one after the other.
    ASSERT_GE(inotify_add_watch(watch, trace.path().c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    kdev_trace(0, "first line\n");
    const unsigned char bytes[17] = {'A'};
    kdev_hex_dump(bytes, 17); // a full line, a line of one byte and the empty line
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            opens += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) ? 1 : 0;
    close(watch);
    EXPECT_EQ(4, opens);
    const std::string text = trace.take();
    EXPECT_EQ(0u, text.find("first line\n00000000 41 00 ")) << text;
    EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n')) << text;
}

// A reader of the trace that leaves (a FIFO or pipe closed at its far end) loses the text, and
// the program that traces goes on: no SIGPIPE reaches it.
TEST_F(TraceOutputTest, ReaderThatLeftRaisesNoSignal)
{
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    close(ends[0]); // the reader has gone
    const int savedStderr = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    setenv("LIBTW_TRACE", "stderr", 1);
    kdev_trace(0, "lost\n");
    const unsigned char bytes[3] = {1, 2, 3};
    kdev_hex_dump(bytes, 3);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    setenv("LIBTW_TRACE", trace.path().c_str(), 1);
    sigset_t pendingSignals;
    sigpending(&pendingSignals);
    EXPECT_EQ(0, sigismember(&pendingSignals, SIGPIPE));
}

} // namespace
