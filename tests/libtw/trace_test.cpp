/*
 * Checks the exact text of trace messages and hex dumps. The fixture holds a capture for each test
 * and sets the debug level to 0 before and after it; tests write through kdev_trace or
 * kdev_hex_dump and compare with what take() returns. Since take() empties the capture, each
 * comparison sees only what was written since the one before.
 */
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtw.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { kdev_set_debug_level(0); }
    void TearDown() override { kdev_set_debug_level(0); }
    TraceCapture trace;
};

std::string spaces(int count)
{
    return std::string(static_cast<std::size_t>(count), ' ');
}

std::vector<std::uint8_t> run(std::uint8_t first, int count)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<std::uint8_t>(first + i));
    return bytes;
}

TEST_F(TraceTest, MessageIsWrittenWhenItsLevelIsAtMostTheDebugLevel)
{
    struct Row {
        int debugLevel;
        std::string expected;
    };
    // Debug level 0 lets message 0 through (0 <= 0) and holds back message 1; negative levels hold
    // back both. The extremes of int would expose a comparison that overflows.
    const Row rows[] = {
        {INT_MIN, ""},           {-1, ""},
        {0, "error\n"},          {1, "error\nrequest\n"},
        {2, "error\nrequest\n"}, {INT_MAX, "error\nrequest\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.debugLevel);
        kdev_set_debug_level(row.debugLevel);
        EXPECT_EQ(row.debugLevel, kdev_get_debug_level());
        kdev_trace(0, "error\n");
        kdev_trace(1, "request\n");
        EXPECT_EQ(row.expected, trace.take());
    }
}

TEST_F(TraceTest, MessageIsFormattedAndCutAt1023Characters)
{
    kdev_trace(0, "status=%d %s 0x%02x\n", -7, "In", 0xC0);
    EXPECT_EQ("status=-7 In 0xc0\n", trace.take());

    // Around the limit: 1022 and 1023 characters arrive whole, 1024 loses its last one and 5000
    // keeps the first 1023.
    for (const std::size_t length : {1022u, 1023u, 1024u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        kdev_trace(0, "%s", text.c_str());
        EXPECT_EQ(text.substr(0, 1023), trace.take());
    }
}

struct DumpCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int length; // what the caller passes; may differ from bytes.size()
    std::string expected;
};

std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Must stay above kDumpCases, whose initializers read it: globals in one file are built in order.
const std::string kLine0To15 = "00000000 30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f 0123456789:;<=>?\n";

// A short line is padded with three spaces per absent byte and three more: nine bytes give (16 -
// 9) * 3 + 3 = 24, no bytes give 51. A full line has no padding.
const DumpCase kDumpCases[] = {
    {"NineBytesOfTheWorkedExample", run(1, 9), 9,
     "00000000 01 02 03 04 05 06 07 08  09 " + spaces(24) + ".........\n\n"},
    {"Empty", {}, 0, "00000000 " + spaces(51) + "\n\n"},
    {"NegativeLengthIsEmpty", {}, -5, "00000000 " + spaces(51) + "\n\n"},
    {"SevenBytesHaveNoGap", run(0x61, 7), 7, "00000000 61 62 63 64 65 66 67 " + spaces(30) + "abcdefg\n\n"},
    {"EightBytesEndWithTheGap",
     {0x41, 0x20, 0x7F, 0x00, 0xFF, 0x61, 0x7E, 0x1F},
     8,
     "00000000 41 20 7f 00 ff 61 7e 1f  " + spaces(27) + "A ...a~.\n\n"},
    {"SixteenBytesAreOneFullLine", run(0x30, 16), 16, kLine0To15 + "\n"},
    {"SeventeenBytesStartASecondLine", join(run(0x30, 16), {0x7E}), 17,
     kLine0To15 + "00000010 7e " + spaces(48) + "~\n\n"},
    {"ThirtyTwoBytesAreTwoFullLines", join(run(0x30, 16), run(0x80, 16)), 32,
     kLine0To15 + "00000010 80 81 82 83 84 85 86 87  88 89 8a 8b 8c 8d 8e 8f ................\n\n"},
    {"LengthBelowTheBufferSizeStopsThere", run(0x30, 16), 3, "00000000 30 31 32 " + spaces(42) + "012\n\n"},
};

// GoogleTest finds this overload by argument lookup and prints the row's name instead of its
// contents.
void PrintTo(const DumpCase& c, std::ostream* out)
{
    *out << c.name;
}

class HexDumpTest : public TraceTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(HexDumpTest, WritesOffsetGroupsAndPrintableColumn)
{
    const auto& c = GetParam();
    kdev_set_debug_level(-1); // the dump does not look at the level
    kdev_hex_dump(c.bytes.empty() ? nullptr : c.bytes.data(), c.length);
    EXPECT_EQ(c.expected, trace.take());
}

INSTANTIATE_TEST_SUITE_P(Dumps, HexDumpTest, ::testing::ValuesIn(kDumpCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HexDumpLayoutTest, LinesHaveTheirWidths)
{
    // A full line is 74 characters, the nine bytes of a version block 70.
    EXPECT_EQ(74u, kLine0To15.size() - 1);
    // Offset 9, hex with its gap 28, padding 24 and text 9 make 70; the 2 taken off are the line
    // ends.
    EXPECT_EQ(70u, kDumpCases[0].expected.size() - 2);
}

} // namespace
