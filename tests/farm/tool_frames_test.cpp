// The tools read frames through the shared grammar: the same lists, the same
// bound, the same messages as zelray, and a mistake is exit status 2.
#include <gtest/gtest.h>

#include <sstream>

#include "farm_dirs.h"
#include "tools/cli.h"

namespace {

// One command line and what it must lead to. `ktg` picks which of the two tools runs it. `written`
// is the folder's exact sorted listing, so an empty list in a refused row also proves that no file
// was left behind.
struct Case {
    bool ktg;
    std::vector<std::string> args;  // "@" stands for the test's folder
    int status;
    const char *message;               // in the error output
    std::vector<std::string> written;  // the folder's files afterwards
};

// Sorted because directory iteration has no fixed order, while the expected lists are compared
// element by element.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ToolFrames, ListsBoundsAndNamesAsZelrayReadsThem)
{
    // Lists are worked out before the names are checked: "2,5-9:3" is frame 2, then 5 and 8, since
    // the next step, 11, lies past 9. The bare name "@/sea" gains a four-digit frame number and
    // the extension, while "####" in a name stands for four digits.
    const Case cases[] = {
        {true,
         {"zel-ktg", "ocean", "-o", "@/sea", "--frames", "1-999999999", "--res", "8"},
         2,
         "zel-ktg: --frames '1-999999999': more than 100000 frames",
         {}},
        {true,
         {"zel-ktg", "ocean", "-o", "@/sea", "--frames", "2,5-9:3", "--res", "8"},
         0,
         "",
         {"sea.0002.ktg", "sea.0005.ktg", "sea.0008.ktg"}},
        {true,
         {"zel-ktg", "ocean", "-o", "@/sea", "--frames", "3-1", "--res", "8"},
         2,
         "runs backwards: the last frame comes before the first",
         {}},
        {false,
         {"zel-lwc", "cumulus", "-o", "@/c.%04d.lwc", "--frames", "1-3,2", "--res", "8", "8", "8"},
         2,
         "zel-lwc: --frames '1-3,2': frame 2 is listed more than once",
         {}},
        {false,
         {"zel-lwc", "cumulus", "-o", "@/c.####.lwc", "--frames", "7,9", "--res", "8", "8", "8"},
         0,
         "",
         {"c.0007.lwc", "c.0009.lwc"}},
        {false,
         {"zel-lwc", "cumulus", "-o", "@/c.%4d.lwc", "--frames", "1", "--res", "8", "8", "8"},
         2,
         "c.%4d.lwc': only %d, %0Nd (N from 1 to 9)",
         {}},
    };
    for (const auto &c : cases) {
        const std::string dir = farmtest::fresh_dir();
        std::vector<std::string> args = c.args;
        std::string line;
        for (auto &a : args) {
            // Only the first '@' of an argument is replaced, which is enough as no argument holds
            // two. The edit works on a copy, since the table is const.
            if (const auto at = a.find('@'); at != std::string::npos)
                a.replace(at, 1, dir);
            line += a + " ";
        }
        std::ostringstream out, err;
        const int status = (c.ktg ? zel::tools::run_zel_ktg : zel::tools::run_zel_lwc)(args, out, err);
        EXPECT_EQ(status, c.status) << line << "\n" << err.str();
        // A row with an empty message passes here whatever the error output holds, because an
        // empty string is found at position 0. Such rows rest on the status and the listing.
        EXPECT_NE(err.str().find(c.message), std::string::npos) << line << "\n" << err.str();
        EXPECT_EQ(names_in(dir), c.written) << line;
    }
}

}  // namespace
