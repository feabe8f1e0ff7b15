// The trace on Windows: each message is one OutputDebugStringA call, and a dump is written in
// pieces of one character, apart from each line's ASCII column, as a debugger receives them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtw.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

class TraceOutputTest : public ::testing::Test {
protected:
    void SetUp() override { kdev_set_debug_level(1); }
    void TearDown() override { kdev_set_debug_level(0); }
    TraceCapture trace;
};

TEST_F(TraceOutputTest, MessageIsOneCall)
{
    kdev_trace(1, "USB CTRL: Dir=%s bc=0x%x\n", "In", 9);
    const std::string longText(1500, 'x');
    kdev_trace(0, "%s", longText.c_str());
    const std::vector<std::string> expected{"USB CTRL: Dir=In bc=0x9\n", longText.substr(0, 1023)};
    EXPECT_EQ(expected, trace.pieces());
}

TEST_F(TraceOutputTest, DumpIsOneCallPerCharacterAndPerAsciiColumn)
{
    const unsigned char bytes[17] = {0x41, 0x20, 0x7F, 0x00, 0xFF, 0x61, 0x7E, 0x1F, 0x30,
                                     0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x7E};
    kdev_hex_dump(bytes, 17);
    std::vector<std::string> columns;
    std::string joined;
    for (const auto& piece : trace.pieces()) {
        joined += piece;
        if (piece.size() != 1)
            columns.push_back(piece);
    }
    // The second line's column is the one character "~"; everything else, one character each.
    EXPECT_EQ(std::vector<std::string>{"A ...a~.01234567"}, columns);
    EXPECT_EQ(9u + 16 * 3 + 1 + 1 + 1 + 9 + 3 + 48 + 1 + 2, trace.pieces().size());
    EXPECT_EQ("00000000 41 20 7f 00 ff 61 7e 1f  30 31 32 33 34 35 36 37 A ...a~.01234567\n"
              "00000010 7e " +
                  std::string(48, ' ') + "~\n\n",
              joined);
}

TEST_F(TraceOutputTest, EmptyAsciiColumnMakesNoCall)
{
    kdev_hex_dump(nullptr, 0);
    EXPECT_EQ(8u + 1 + 51 + 2, trace.pieces().size());
    EXPECT_EQ("00000000 " + std::string(51, ' ') + "\n\n", trace.take());
}

} // namespace
