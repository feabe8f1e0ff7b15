// Where the trace goes without a debugger output stream: the target that LIBTW_TRACE names.

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

} // namespace
