// Frame ranges and numbered names, expanded without printf.
#include <gtest/gtest.h>

#include "tools/file_io.h"
#include "tools/frame_names.h"

using namespace zel::tools;

// Checks how a frame number is put into a name pattern and how text such as 1-24 becomes a first
// and last frame. Both run as tables, and malformed text must throw ToolError. A pattern's width
// is a minimum: 12345 in %04d keeps its five digits.
TEST(FrameNames, PatternsExpand)
{
    struct Case {
        const char *pattern;
        int frame;
        const char *name;
    };
    const Case cases[] = {
        {"storm.%04d.lwc", 12, "storm.0012.lwc"}, {"storm.%04d.lwc", 12345, "storm.12345.lwc"},
        {"s%d.lwc", 7, "s7.lwc"},                 {"a%%b.%03d.lwc", 5, "a%b.005.lwc"},
        {"%02d", 3, "03"},                        {"plain.lwc", 9, "plain.lwc"},
    };
    for (const Case &c : cases) EXPECT_EQ(FramePattern(c.pattern).name(c.frame), c.name) << c.pattern;
    EXPECT_TRUE(FramePattern("x.%04d").numbered());
    // The doubled percent is an escaped sign, so the d after it is plain text.
    EXPECT_FALSE(FramePattern("x%%d").numbered());
}

TEST(FrameNames, OtherPercentFieldsAreRefused)
{
    for (const char *bad : {"a.%s.lwc", "a.%n", "%04d.%04d", "a%", "%0d", "%00d", "%10d", "%x", "%-4d", "%.4d"})
        EXPECT_THROW(FramePattern{bad}, ToolError) << bad;
}

TEST(FrameNames, Ranges)
{
    struct Case {
        const char *text;
        int first, last;
    };
    for (const Case &c : {Case{"1-24", 1, 24}, Case{"7", 7, 7}, Case{"0-0", 0, 0}, Case{"100-240", 100, 240}}) {
        const FrameRange r = parse_frame_range(c.text);
        EXPECT_EQ(r.first, c.first) << c.text;
        EXPECT_EQ(r.last, c.last) << c.text;
    }
    // Signs, spaces, fractions and falling ranges are refused, and so is 9999999999, which a
    // 32-bit int cannot hold.
    for (const char *bad : {"", "-3", "5-2", "1-", "-", "a-b", "1-2-3", "1.5", "2 - 4", "9999999999", "1-x"})
        EXPECT_THROW(parse_frame_range(bad), ToolError) << bad;
}
