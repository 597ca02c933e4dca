// The frame grammar every program reads: lists, numbered names, chunks and
// the job-array variables that pick a chunk.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "host/frames.h"

namespace {

// The last frame is included only when a step lands on it: iota(1, 239, 2) ends at 239, and 240
// would give the same list. The step must be positive or the loop does not end.
std::vector<int> iota(int first, int last, int step = 1)
{
    std::vector<int> v;
    for (int f = first; f <= last; f += step)
        v.push_back(f);
    return v;
}

// Order is part of the contract: "2,1" must not come back sorted. A range stops at the last step
// that fits, so "1-240:2" ends at 239. "1-100000" is the longest list accepted, and
// "0-999999999:999999999" shows that the limit counts frames, not the span they cover: it holds
// just two.
TEST(FrameLists, RangesStepsAndListsExpandInTheOrderGiven)
{
    struct Case {
        const char *text;
        std::vector<int> frames;
    } cases[] = {
        {"5", {5}},
        {"7", {7}},
        {"0-0", {0}},
        {"1-4", {1, 2, 3, 4}},
        {"1-24", iota(1, 24)},
        {"100-240", iota(100, 240)},
        {"1-240:2", iota(1, 239, 2)},
        {"1-9:4,30", {1, 5, 9, 30}},
        {"1-10:4", {1, 5, 9}},
        {"1,5,9-12", {1, 5, 9, 10, 11, 12}},
        {"2,1", {2, 1}},
        {"12-14,1-3", {12, 13, 14, 1, 2, 3}},
        {"0-999999999:999999999", {0, 999999999}},
        {"999999999", {999999999}},
        {"1-100000", iota(1, 100000)},
        {"007", {7}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zel::parse_frame_list(c.text), c.frames) << c.text;
}

// The cases sit just past each limit. "1-99999999" has a legal last frame, so only the count can
// refuse it; "1-60000,60001-100001" has two legal ranges, but 60000 + 40001 = 100001 frames
// together, so the count runs over the whole list. In "1-9:2,2-10:2,5" the two ranges interleave
// without a clash, and only the final 5 repeats a frame.
TEST(FrameLists, MistakesAreRefusedWithTheReason)
{
    // The reason is a fragment looked for anywhere in the message, so a case may give just the
    // part that tells it from the others.
    struct Case {
        const char *text;
        const char *reason;
    } cases[] = {
        {"", "no frames given"},
        {"a", "'a' is not a frame number"},
        {"1-", "'1-' is not a frame number"},
        {"-", "frame numbers are 0 or more"},
        {"-3", "frame numbers are 0 or more"},
        {"4-2", "runs backwards: the last frame comes before the first"},
        {"5-2", "runs backwards"},
        {"1-5:0", "the step must be 1 or more"},
        {"1-5:", "'1-5:' is not a frame number"},
        {"5:", "'5:' is not a frame number"},
        {"3:2", "a step needs a range"},
        {"1,,2", "an empty item"},
        {"1,2,", "an empty item"},
        {",1", "an empty item"},
        {"a-b", "'a-b' is not a frame number"},
        {"1-x", "'1-x' is not a frame number"},
        {"1-2-3", "'1-2-3' is not a frame number"},
        {"1.5", "'1.5' is not a frame number"},
        {"2 - 4", "is not a frame number"},
        {" 1", "is not a frame number"},
        {"1-5:2:3", "is not a frame number"},
        {"9999999999", "more than the largest frame number, 999999999"},
        {"1-1000000000", "more than the largest frame number"},
        {"1-99999999", "more than 100000 frames"},
        {"1-999999999", "more than 100000 frames"},
        {"1-100001", "more than 100000 frames"},
        {"1-60000,60001-100001", "more than 100000 frames"},
        {"1-5,3", "frame 3 is listed more than once"},
        {"4,4", "frame 4 is listed more than once"},
        {"1-9:2,2-10:2,5", "frame 5 is listed more than once"},
    };
    for (const auto &c : cases) {
        try {
            // The second argument names the option at fault, and the message must open with it.
            // The failure below is reached only when the parser returns instead of throwing.
            zel::parse_frame_list(c.text, "--frames");
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const zel::FrameError &e) {
            const std::string m = e.what();
            // Searching backwards from position 0 can match only at the very start, so this is a
            // "starts with" test; a match further in gives npos and fails.
            EXPECT_EQ(m.rfind(std::string("--frames '") + c.text + "': ", 0), 0u) << m;
            EXPECT_NE(m.find(c.reason), std::string::npos) << m;
            EXPECT_NE(m.find("expected frames like 1-240, 1-240:2 or 1,5,9-12"), std::string::npos) << m;
        }
    }
}

// Neighbouring frames join even as a pair, so 1, 2 becomes "1-2", but a wider pair such as 1, 3
// stays a list. Three or more at an even step take the step form. Runs are taken from the front:
// in 1, 2, 4, 6, 8 the 2 belongs to "1-2", which leaves "4-8:2".
TEST(FrameLists, ShortFormReadsBackAsTheSameList)
{
    struct Case {
        std::vector<int> frames;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{5}, "5"},
        {{1, 2, 3}, "1-3"},
        {{1, 5, 9, 30}, "1-9:4,30"},
        {{2, 1}, "2,1"},
        {{1, 3}, "1,3"},
        {{1, 2, 4, 6, 8}, "1-2,4-8:2"},
        {{9, 10, 11, 12, 1, 5}, "9-12,1,5"},
        {iota(1, 239, 2), "1-239:2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zel::format_frame_list(c.frames), c.text);
        // The empty list is written as empty text, which the parser refuses with "no frames
        // given", so it has no way back.
        if (!c.frames.empty()) {
            EXPECT_EQ(zel::parse_frame_list(c.text), c.frames) << c.text;
        }
    }
}

// The width is a minimum: 12345 in a four-digit field keeps its five digits. A run of # pads to
// its own length, and several fields in one pattern all take the same frame. The sign stands
// outside the padding, so -3 in %04d gives -0003, where printf would give -003. A doubled percent
// becomes one literal percent, and a d after it is plain text.
TEST(FrameNames, FieldsArePaddedAndNothingElseIsFormatted)
{
    struct Case {
        const char *pattern;
        int frame;
        const char *name;
    } cases[] = {
        {"storm.%04d.lwc", 12, "storm.0012.lwc"},
        {"storm.%04d.lwc", 12345, "storm.12345.lwc"},
        {"s%d.lwc", 7, "s7.lwc"},
        {"a%%b.%03d.lwc", 5, "a%b.005.lwc"},
        {"%02d", 3, "03"},
        {"plain.lwc", 9, "plain.lwc"},
        {"sky.%04d.exr", 7, "sky.0007.exr"},
        {"sky.%d.png", 12, "sky.12.png"},
        {"sky.####.png", 3, "sky.0003.png"},
        {"sky.#.png", 123, "sky.123.png"},
        {"a%%b.%02d.exr", 5, "a%b.05.exr"},
        {"f%04d_#.exr", 42, "f0042_42.exr"},
        {"shot/%04d/beauty.%04d.exr", 8, "shot/0008/beauty.0008.exr"},
        {"%09d", 1, "000000001"},
        {"#########", 999999999, "999999999"},
        {"100%%.%d", 0, "100%.0"},
        {"x%%d", 4, "x%d"},
        {"neg.%04d", -3, "neg.-0003"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zel::FramePattern(c.pattern).name(c.frame), c.name) << c.pattern;

    // A pattern counts as numbered only when it holds a real field, so the escaped "x%%d" does
    // not. An empty pattern is accepted here and is simply not numbered.
    struct Numbered {
        const char *pattern;
        bool numbered;
    } numbered[] = {{"x.%04d", true}, {"x.###", true},      {"x%d", true},
                    {"x%%d", false},  {"plain.png", false}, {"", false}};
    for (const auto &n : numbered)
        EXPECT_EQ(zel::FramePattern(n.pattern).numbered(), n.numbered) << n.pattern;
}

// A width needs a leading zero and a single digit from 1 to 9, which rules out "%4d", "%0d",
// "%00d" and "%010d"; ten # in a row break the same limit of nine. In "%%%" the first two make a
// literal percent and the third is left with no field.
TEST(FrameNames, OtherPercentFieldsAreRefused)
{
    for (const char *bad :
         {"a.%s.lwc", "a.%n",    "a%",      "%0d",    "%00d",           "%10d",        "%x",        "%-4d",
          "%.4d",     "x%s.png", "x%n.png", "x%.png", "x%04x.png",      "x%1000d.png", "trailing%", "%4d",
          "%010d",    "%ld",     "%*d",     "%1$d",   "##########.exr", "%%%"}) {
        try {
            zel::FramePattern p(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const zel::FrameError &e) {
            const std::string m = e.what();
            // The constructor takes no option name, so here the message opens with the quoted
            // pattern itself.
            EXPECT_EQ(m.rfind(std::string("'") + bad + "': only %d, %0Nd", 0), 0u) << m;
        }
    }
}

// K counts from 1 and may equal N, and N may go up to 100000, the same ceiling as for a frame
// list.
TEST(Chunks, KOfNIsReadStrictly)
{
    struct Good {
        const char *text;
        int index, count;
    } good[] = {{"1/1", 1, 1}, {"2/8", 2, 8}, {"8/8", 8, 8}, {"100000/100000", 100000, 100000}};
    for (const auto &g : good) {
        const zel::Chunk c = zel::parse_chunk(g.text);
        EXPECT_EQ(c.index, g.index) << g.text;
        EXPECT_EQ(c.count, g.count) << g.text;
    }
    // The reason shows which check refused the text: 100001 is read as a number and then found too
    // large, while 9999999999 is already refused as a number. In "1/3/" and "1//3" the extra slash
    // spoils the number after the first one.
    struct Bad {
        const char *text;
        const char *reason;
    } bad[] = {
        {"", "no '/'"},
        {"3", "no '/'"},
        {"0/3", "K must be from 1 to N"},
        {"4/3", "K must be from 1 to N"},
        {"1/0", "N must be from 1 to 100000"},
        {"1/100001", "N must be from 1 to 100000"},
        {"a/b", "whole numbers"},
        {"-1/3", "whole numbers"},
        {"1/3/", "whole numbers"},
        {" 1/3", "whole numbers"},
        {"1//3", "whole numbers"},
        {"1/", "whole numbers"},
        {"1/9999999999", "whole numbers"},
    };
    for (const auto &b : bad) {
        try {
            zel::parse_chunk(b.text, "--chunk");
            ADD_FAILURE() << "accepted '" << b.text << "'";
        } catch (const zel::FrameError &e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind(std::string("--chunk '") + b.text + "': ", 0), 0u) << m;
            EXPECT_NE(m.find(b.reason), std::string::npos) << m;
        }
    }
}

TEST(Chunks, SplitTheListIntoEvenContiguousParts)
{
    // Worked cases first, then every list length against every count.
    EXPECT_EQ(zel::chunk_frames({1, 2, 3, 4, 5, 6}, {1, 3}), (std::vector<int>{1, 2}));
    // Chunks are slices by position, not by frame value: the unsorted list below keeps 10, 30
    // together. Seven frames in three chunks split 2, 2, 3, the spare one going to the end, and
    // two frames in three chunks leave the first chunk empty.
    EXPECT_EQ(zel::chunk_frames({1, 2, 3, 4, 5, 6}, {2, 3}), (std::vector<int>{3, 4}));
    EXPECT_EQ(zel::chunk_frames({1, 2, 3, 4, 5, 6}, {3, 3}), (std::vector<int>{5, 6}));
    EXPECT_EQ(zel::chunk_frames({10, 30, 20, 40, 50, 60, 70}, {3, 3}), (std::vector<int>{50, 60, 70}));
    EXPECT_EQ(zel::chunk_frames({10, 30, 20, 40, 50, 60, 70}, {1, 3}), (std::vector<int>{10, 30}));
    EXPECT_TRUE(zel::chunk_frames({1, 2}, {1, 3}).empty());
    // The ranges take in the empty list and, with n above m, more chunks than frames.
    for (int m = 0; m <= 13; ++m) {
        std::vector<int> frames(static_cast<std::size_t>(m));
        // Frames start at 100 so that a position returned in place of a frame cannot pass.
        std::iota(frames.begin(), frames.end(), 100);
        for (int n = 1; n <= 15; ++n) {
            std::vector<int> joined;
            // The smallest size starts at the whole list, the most one chunk can hold, and the
            // largest at zero, so the first chunk sets both.
            std::size_t smallest = frames.size(), largest = 0, previous = 0;
            for (int k = 1; k <= n; ++k) {
                const std::vector<int> part = zel::chunk_frames(frames, {k, n});
                // Comparing the joined parts with the input catches a frame that is lost, repeated
                // or moved between chunks.
                joined.insert(joined.end(), part.begin(), part.end());
                smallest = std::min(smallest, part.size());
                largest = std::max(largest, part.size());
                // Sizes may not shrink from one chunk to the next, which pins the longer chunks to
                // the end of the list.
                EXPECT_GE(part.size(), previous) << m << " frames, chunk " << k << "/" << n;
                previous = part.size();
            }
            EXPECT_EQ(joined, frames) << m << " frames in " << n << " chunks";
            // Sizes are unsigned, so the inner min keeps the difference from wrapping round to a
            // huge number.
            EXPECT_LE(largest - std::min(smallest, largest), 1u) << m << " frames in " << n << " chunks";
        }
    }
}

// The task's place is (ID - MIN) / STEP + 1, with a step of 1 when none is set: in "stepped", (7 -
// 1) / 2 + 1 = 4 of 5. The number of tasks comes from COUNT or from MAX. When both are set they
// must agree: "list array" spans nine IDs but counts three tasks, so places cannot be worked out
// and it is refused. Without a task ID there is no array, whatever else is set.
TEST(Chunks, JobArrayVariablesPickTheTasksPart)
{
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char *name;
        Env env;
        std::optional<zel::Chunk> chunk;  // nothing: no chunk
        const char *error;                // non-empty: refused with this
    } cases[] = {
        {"no array", {}, std::nullopt, ""},
        {"others only", {{"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "2"}}, std::nullopt, ""},
        {"first",
         {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         zel::Chunk{1, 3},
         ""},
        {"last",
         {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         zel::Chunk{3, 3},
         ""},
        {"from one",
         {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "8"}},
         zel::Chunk{4, 8},
         ""},
        {"count",
         {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_MIN", "5"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
         zel::Chunk{1, 4},
         ""},
        {"stepped",
         {{"SLURM_ARRAY_TASK_ID", "7"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "9"},
          {"SLURM_ARRAY_TASK_STEP", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "5"}},
         zel::Chunk{4, 5},
         ""},
        {"no min",
         {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         std::nullopt,
         "SLURM_ARRAY_TASK_MIN is not set"},
        {"no size",
         {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "0"}},
         std::nullopt,
         "neither SLURM_ARRAY_TASK_MAX"},
        {"not a number",
         {{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         std::nullopt,
         "SLURM_ARRAY_TASK_ID='x' is not a whole number"},
        {"negative",
         {{"SLURM_ARRAY_TASK_ID", "-1"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         std::nullopt,
         "is not a whole number"},
        {"beyond max",
         {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         std::nullopt,
         "beyond the array's 3 tasks"},
        {"beyond count",
         {{"SLURM_ARRAY_TASK_ID", "9"}, {"SLURM_ARRAY_TASK_MIN", "5"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
         std::nullopt,
         "beyond the array's 4 tasks"},
        {"below min",
         {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "3"}, {"SLURM_ARRAY_TASK_MAX", "5"}},
         std::nullopt,
         "is not in the array"},
        {"off the step",
         {{"SLURM_ARRAY_TASK_ID", "2"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "9"},
          {"SLURM_ARRAY_TASK_STEP", "2"}},
         std::nullopt,
         "is not in the array"},
        {"list array",
         {{"SLURM_ARRAY_TASK_ID", "5"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "9"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         std::nullopt,
         "not the even range"},
        {"zero step",
         {{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "9"},
          {"SLURM_ARRAY_TASK_STEP", "0"}},
         std::nullopt,
         "SLURM_ARRAY_TASK_STEP must be 1 or more"},
        {"max below min",
         {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_MIN", "4"}, {"SLURM_ARRAY_TASK_MAX", "2"}},
         std::nullopt,
         "below SLURM_ARRAY_TASK_MIN"},
        {"too many tasks",
         {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "100000"}},
         std::nullopt,
         "the array has 100001 tasks"},
    };
    for (const auto &c : cases) {
        // Stands in for getenv, with null for a variable that is not set, so the result does not
        // depend on the environment the tests run in. The pointers belong to the case's own map,
        // which outlives the call.
        const auto lookup = [&](const char *name) -> const char * {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        try {
            const std::optional<zel::Chunk> got = zel::chunk_from_environment(lookup);
            // Getting this far means the call did not throw, so a case that expects an error fails
            // here.
            EXPECT_EQ(*c.error, '\0') << c.name << ": accepted";
            // This must be an ASSERT: the lines below read the expected chunk, which has to exist.
            // A mismatch ends the whole test, not just this case.
            ASSERT_EQ(got.has_value(), c.chunk.has_value()) << c.name;
            if (got) {
                EXPECT_EQ(got->index, c.chunk->index) << c.name;
                EXPECT_EQ(got->count, c.chunk->count) << c.name;
            }
        } catch (const zel::FrameError &e) {
            // An empty expected error would be found in any message by the search below, so this
            // line is what fails a case refused by surprise.
            EXPECT_NE(*c.error, '\0') << c.name << ": refused with " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
            // Each refusal must also name the way out, setting the chunk by hand.
            EXPECT_NE(std::string(e.what()).find("give --chunk K/N instead"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
