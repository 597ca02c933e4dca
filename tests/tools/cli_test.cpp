// The command lines: help everywhere, a message and status 2 for every mistake
// in the command line or input, 1 for a failure while working, and the files
// each command writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/host_test.h"
#include "tools/cli.h"
#include "tools/file_io.h"
#include "tools/ktg_format.h"
#include "tools/lwc_format.h"
#include "tools/vdb_import.h"

using namespace zel::tools;

namespace {

// What one command left behind: its exit status and the text of its two streams, kept apart so
// that a test can check which one a message went to.
struct ToolRun {
    int status;
    std::string out, err;
};

// Runs a command inside the test process, with string streams in place of the terminal. The first
// argument is the program name, as in argv, so the subcommand is args[1].
ToolRun run(int (*tool)(const std::vector<std::string> &, std::ostream &, std::ostream &),
            std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = tool(args, out, err);
    return {status, out.str(), err.str()};
}

}  // namespace

TEST(ToolCli, EveryCommandHasHelp)
{
    // Help is asked for at the top level and for each listed subcommand. It counts as success, so
    // the usage text has to be on the output stream and the status has to be 0.
    const std::vector<std::vector<std::string>> lwc{{"zel-lwc", "--help"},
                                                    {"zel-lwc", "info", "--help"},
                                                    {"zel-lwc", "cumulus", "--help"},
                                                    {"zel-lwc", "from-vdb", "--help"}};
    for (const auto &args : lwc) {
        const ToolRun r = run(run_zel_lwc, args);
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << args[1];
    }
    for (const auto &args : std::vector<std::vector<std::string>>{{"zel-ktg", "--help"},
                                                                  {"zel-ktg", "info", "--help"},
                                                                  {"zel-ktg", "ocean", "--help"}}) {
        const ToolRun r = run(run_zel_ktg, args);
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << args[1];
    }
}

// Runs a table of faulty command lines and checks the status and message of each. At the end it
// checks that none of them left an output file behind.
TEST(ToolCli, BadArgumentsFailWithAMessage)
{
    const std::string cloud = temp_path("c.lwc");
    const std::string sea = temp_path("sea");
    // These names must be free at the start, because the last two checks take an existing file as
    // proof that a rejected command wrote something.
    std::filesystem::remove(cloud);  // left over from an earlier run
    std::filesystem::remove(sea + ".0001.ktg");
    // The info command must reject this file as truncated, which is a different error from the one
    // for a file that does not exist.
    const std::string truncated =
        write_temp_file("short.lwc", {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0x3F, 0x80, 0, 0, 1, 2});
    const std::string bad_ktg = write_temp_file("bad.ktg", {0x00, 0x00, 0x11, 0xF6, 0, 0, 0, 1});
    // The ktg flag picks the tool, and message is a piece of text that the error must contain. An
    // empty message is found in any text, so such a case checks just the status and that some
    // error was printed. Cases without a status of their own expect 2.
    struct Case {
        bool ktg;
        std::vector<std::string> args;
        const char *message;
        int status = 2;
    };
    // Most rows add a single mistake to an otherwise usable command, so the expected text shows
    // that the intended check fired and not an earlier one. The missing directory is the one row
    // with status 1: its arguments are fine and the failure comes when writing.
    const Case cases[] = {
        {false, {"zel-lwc"}, "subcommand"},
        {false, {"zel-lwc", "frobnicate"}, ""},
        {false, {"zel-lwc", "info"}, "FILE"},
        {false, {"zel-lwc", "info", truncated}, "truncated"},
        {false, {"zel-lwc", "info", temp_path("absent.lwc")}, "cannot open"},
        {false, {"zel-lwc", "cumulus"}, "--output"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--res", "32", "32"}, "--res"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--res", "32", "x", "32"}, "--res"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--res", "4", "32", "32"}, "8 to 1024"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--coverage", "0"}, "--coverage"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--lwc-max", "-1"}, "--lwc-max"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--seed", "-4"}, "--seed"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--seed", "-1"}, "--seed"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--frames", "1-3"}, "frame number field"},
        {false, {"zel-lwc", "cumulus", "-o", temp_path("c.%04d.lwc")}, "needs --frames"},
        {false, {"zel-lwc", "cumulus", "-o", temp_path("c.%04d.lwc"), "--frames", "3-1"}, "before the first"},
        {false, {"zel-lwc", "cumulus", "-o", temp_path("c.%s.lwc")}, "'%' fields"},
        {false, {"zel-lwc", "from-vdb", temp_path("absent.vdb"), "-o", cloud}, "cannot open"},
        {false, {"zel-lwc", "from-vdb", "-o", cloud}, "IN"},
        {true, {"zel-ktg"}, "subcommand"},
        {true, {"zel-ktg", "info", bad_ktg}, "not a wave-height grid"},
        {true, {"zel-ktg", "ocean", "-o", sea}, "--frames"},
        {true, {"zel-ktg", "ocean", "--frames", "1"}, "--output"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--res", "31"}, "even"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--res", "2"}, "--res"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--size", "0"}, "--size"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--wind", "0"}, "--wind"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--fps", "-24"}, "--fps"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--spectrum", "gaussian"}, "--spectrum"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--spectrum", "tma"}, "--depth"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--fetch", "20"}, "--fetch"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--damping", "1.5"}, "--damping"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--alignment", "-1"}, "--alignment"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--depth", "0"}, "--depth"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--loop", "0.3"}, "whole number of frames"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--scale", "0"}, "--scale"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "a-b"}, "--frames"},
        {true, {"zel-ktg", "ocean", "-o", sea + ".ktg", "--frames", "1"}, "without .ktg"},
        {true,
         {"zel-ktg", "ocean", "-o", temp_path("no/such/dir/sea"), "--frames", "1", "--res", "8"},
         "cannot write",
         1},
        // Range checks compare, and NaN compares false with everything.
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--wind", "nan"}, "finite"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--size", "inf"}, "finite"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--fps", "NaN"}, "finite"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--direction", "-nan"}, "finite"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--loop", "infinity"}, "finite"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--scale", "nan"}, "finite"},
        {true, {"zel-ktg", "ocean", "-o", sea, "--frames", "1", "--spectrum", "jonswap", "--fetch", "nan"}, "finite"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--coverage", "nan"}, "finite"},
        {false, {"zel-lwc", "cumulus", "-o", cloud, "--lwc-max", "inf"}, "finite"},
    };
    for (const Case &c : cases) {
        std::string line;
        // Joins the arguments into one line, since the table rows have no names and a failure
        // could not be traced to its row otherwise.
        for (const auto &a : c.args)
            line += a + " ";
        const ToolRun r = run(c.ktg ? run_zel_ktg : run_zel_lwc, c.args);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << line;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    }
    // Frame 1 is the one to look for, as the ocean rows that give a valid frame number all ask for
    // frame 1.
    EXPECT_FALSE(std::filesystem::exists(cloud));
    EXPECT_FALSE(std::filesystem::exists(sea + ".0001.ktg"));
}

// Makes three frames from one name pattern and checks the names, the sizes and that the frames
// differ, then reads one back through the info command.
TEST(ToolCli, CumulusFramesGetTheShadersNumberedNames)
{
    // The field pads the frame number to four digits, so 9 becomes 0009 and 10 becomes 0010. The
    // range crosses from one digit to two to exercise the padding.
    const std::string pattern = temp_path("storm.%04d.lwc");
    const ToolRun r = run(run_zel_lwc,
                          {"zel-lwc", "cumulus", "-o", pattern, "--frames", "9-11", "--res", "24", "20", "16"});
    // Stops the test here on failure, because the reads below need the files.
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::int16_t>> frames;
    for (const char *name : {"storm.0009.lwc", "storm.0010.lwc", "storm.0011.lwc"}) {
        const LwcFile f = read_lwc(temp_path(name));
        // Three different sizes are used, so that swapped axes cannot go unnoticed.
        EXPECT_EQ((std::array<int, 3>{f.nx, f.ny, f.nz}), (std::array<int, 3>{24, 20, 16})) << name;
        frames.push_back(f.codes);
    }
    EXPECT_NE(frames[0], frames[1]);  // the billows churn
    // The range includes both ends and nothing beyond them, so the frames just outside it, 8 and
    // 12, must be absent.
    EXPECT_FALSE(std::filesystem::exists(temp_path("storm.0008.lwc")));
    EXPECT_FALSE(std::filesystem::exists(temp_path("storm.0012.lwc")));

    const ToolRun info = run(run_zel_lwc, {"zel-lwc", "info", temp_path("storm.0010.lwc")});
    ASSERT_EQ(info.status, 0) << info.err;
    // The third size given to --res is the one that info reports as res_y.
    for (const char *field : {"24 x 20 x 16", "res_y 16", "non-zero", "mean"})
        EXPECT_NE(info.out.find(field), std::string::npos) << field << "\n" << info.out;
}

// Writes a small grid, converts it and checks the axis order and the scaling, then asks for a grid
// that the file does not have.
TEST(ToolCli, FromVdbWritesADensityFile)
{
    VdbBlock b;
    b.dims = {3, 4, 2};
    // One value for each of the 3 * 4 * 2 = 24 cells. As they are all equal, the mean tested below
    // does not depend on the order in which cells are stored.
    b.values.assign(24, 0.5f);
    const std::string in = temp_path("puff.vdb");
    write_vdb(in, "density", b);
    const std::string out = temp_path("puff.lwc");
    const ToolRun r = run(run_zel_lwc, {"zel-lwc", "from-vdb", in, "-o", out, "--multiply", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const LwcFile f = read_lwc(out);
    // The second and third axes trade places in the conversion: 3, 4, 2 becomes 3, 2, 4.
    EXPECT_EQ((std::array<int, 3>{f.nx, f.ny, f.nz}), (std::array<int, 3>{3, 2, 4}));
    // Each cell holds 0.5 and --multiply is 3, so the decoded mean is 1.5.
    EXPECT_FLOAT_EQ(float(decoded_stats(f).mean), 1.5f);

    // The input holds just "density", so asking for "heat" must fail with an error that names the
    // missing grid.
    const ToolRun named = run(run_zel_lwc, {"zel-lwc", "from-vdb", in, "-o", out, "--grid", "heat"});
    EXPECT_NE(named.status, 0);
    EXPECT_NE(named.err.find("no grid named \"heat\""), std::string::npos) << named.err;
}

// Runs the same three frames twice, first in the default variant and then with --portable, and
// checks the files and the info text each time.
TEST(ToolCli, OceanWritesEachFrameInTheChosenVariant)
{
    // Both rounds write to the same names, so the second replaces the files of the first. The
    // variant check below would catch files that were not replaced.
    const std::string base = temp_path("waves");
    for (const char *variant : {"", "--portable"}) {
        std::vector<std::string> args{"zel-ktg", "ocean", "-o", base,     "--frames",
                                      "1-3",     "--res", "16", "--size", "40"};
        // An empty string stands for no extra option; passing it on would hand the command an
        // empty argument.
        if (*variant)
            args.push_back(variant);
        const ToolRun r = run(run_zel_ktg, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const KtgGrid a = read_ktg(base + ".0001.ktg"), c = read_ktg(base + ".0003.ktg");
        EXPECT_EQ(a.variant, *variant ? KtgVariant::portable : KtgVariant::native);
        EXPECT_EQ(a.nx, 16);
        // The file stores the inverse of the cell size, so dividing the count by it gives back the
        // width: 16 cells over 40 units store 0.4, and 16 / 0.4 is 40.
        EXPECT_NEAR(a.nx / a.inv_cell_x, 40.0, 1e-5);  // portable reals are single precision
        // Two frames apart, the sea must have moved; equal samples would mean that time has no
        // effect.
        EXPECT_NE(a.samples, c.samples);
        EXPECT_FALSE(std::filesystem::exists(base + ".0004.ktg"));

        const ToolRun info = run(run_zel_ktg, {"zel-ktg", "info", base + ".0002.ktg"});
        ASSERT_EQ(info.status, 0) << info.err;
        // The spaces inside the walls and layers texts belong to the column layout of the info
        // output, so a change of that layout has to be made here too.
        for (const char *field :
             {*variant ? "portable" : "native", "16 x 16", "walls         0", "layers        0", "flat"})
            EXPECT_NE(info.out.find(field), std::string::npos) << field << "\n" << info.out;
    }
}

// Makes the same frame in two processes and compares the files byte for byte. The seed and all
// other options are fixed, so any difference comes from the calculation itself.
TEST(ToolCli, OceanWritesTheSameBitsOnEveryRun)
{
    // Separate processes: within one, FFTW would reuse the plan it chose the first time.
    std::vector<Bytes> runs;
    for (const char *name : {"first", "second"}) {
        const std::string base = temp_path(name);
        // The output path is quoted for the shell because the temporary folder may contain spaces.
        // Only normal output is thrown away, so error messages still reach the test log.
        const std::string command = std::string(ZEL_KTG_BINARY) + " ocean -o '" + base +
                                    "' --frames 3 --res 256 --size 128 --wind 8 --seed 4 > /dev/null";
        // A result of 0 means that the shell started and the command succeeded; otherwise there
        // may be no file to read.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // A single number after --frames makes just that frame, so the file ends in .0003.ktg and
        // no frames 1 and 2 are written.
        runs.push_back(read_file(base + ".0003.ktg", 1u << 24));
    }
    EXPECT_EQ(runs[0], runs[1]);
}
