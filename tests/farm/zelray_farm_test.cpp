// zelray as a farm task runs it: a chunk of the frame list, chosen on the
// command line or by the job-array variables, --resume after a stop, --list
// for progress, and failures to write found early and reported whole.
#include <gtest/gtest.h>

#include "farm_dirs.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/image_check.h"

namespace fs = std::filesystem;

namespace {

using farmtest::fresh_dir;

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'. The result can be quoted
// again, which the nested shells below need.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// How a run ended. The status stays -1 when the pipe could not be opened, and is also -1 when
// pclose reports anything but a normal exit. The output holds both streams, merged.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// `prefix` is shell text run before zelray in the same shell (variables, ulimit).
ProgramRun zelray(const std::vector<std::string> &args, const std::string &prefix = "")
{
    // exec puts zelray in the place of the inner shell, so variables exported and limits set by
    // the prefix hold for it, and its exit status comes back directly.
    std::string command = prefix + " exec " + quote(ZEL_ZELRAY_BINARY);
    for (const auto &a : args)
        command += " " + quote(a);
    // The task number is dropped from the environment first, so that running these tests inside a
    // job array does not choose a chunk. The prefix runs in the inner shell, after that, and can
    // set it again. The redirection belongs to the outer command, so complaints from the inner
    // shell are captured as well.
    command = "env -u SLURM_ARRAY_TASK_ID sh -c " + quote(command) + " 2>&1";
    ProgramRun run;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return run;
    char buffer[4096];
    // Reads until the pipe is closed, before pclose waits: a program with much to say would
    // otherwise stall on a full pipe or lose its reader.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        run.output.append(buffer, n);
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string scene() { return std::string(ZEL_HOST_SCENES_DIR) + "/sky.toml"; }

// A folder that was never made counts as empty, so a check for "nothing written" holds whether or
// not the run created it.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (fs::is_directory(dir))
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Tells whether a file was replaced, which equal content would not show. An absent file gives 0.
ino_t inode(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seven frames in three chunks come out as 2, 2 and 3, the extra one going to the last chunk.
// Array tasks are counted from the array's minimum and chunks from 1, so with a minimum of 0 task
// 0 matches 1/3 and task 2 matches 3/3. A chunk with no frames, such as 2/10 here, is still a
// success.
TEST(ZelrayChunks, EachTaskRendersItsOwnPartWhetherToldOrFromTheJobArray)
{
    // Describes an array of three tasks but leaves out the task number, which each row sets and
    // exports for itself.
    const std::string array = "SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=2 SLURM_ARRAY_TASK_COUNT=3 export "
                              "SLURM_ARRAY_TASK_MIN SLURM_ARRAY_TASK_MAX SLURM_ARRAY_TASK_COUNT;";
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        std::string prefix;
        std::vector<std::string> written;
    } cases[] = {
        {"option 1/3", {"--chunk", "1/3"}, "", {"s.0001.png", "s.0002.png"}},
        {"option 2/3", {"--chunk", "2/3"}, "", {"s.0003.png", "s.0004.png"}},
        {"option 3/3", {"--chunk", "3/3"}, "", {"s.0005.png", "s.0006.png", "s.0007.png"}},
        {"task 0", {}, array + "SLURM_ARRAY_TASK_ID=0; export SLURM_ARRAY_TASK_ID;", {"s.0001.png", "s.0002.png"}},
        {"task 2",
         {},
         array + "SLURM_ARRAY_TASK_ID=2; export SLURM_ARRAY_TASK_ID;",
         {"s.0005.png", "s.0006.png", "s.0007.png"}},
        {"the option wins",
         {"--chunk", "2/3"},
         array + "SLURM_ARRAY_TASK_ID=0; export SLURM_ARRAY_TASK_ID;",
         {"s.0003.png", "s.0004.png"}},
        {"all",
         {},
         "",
         {"s.0001.png", "s.0002.png", "s.0003.png", "s.0004.png", "s.0005.png", "s.0006.png", "s.0007.png"}},
        {"more chunks than frames", {"--chunk", "2/10"}, "", {}},
    };
    for (const auto &c : cases) {
        const std::string dir = fresh_dir();
        std::vector<std::string> args{scene(), "--frames", "1-7", "-o", dir + "/s.%04d.png", "--res", "32x18"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun r = zelray(args, c.prefix);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
        // The whole listing is compared, so a frame that belongs to another task fails the row
        // just as a missing one does.
        EXPECT_EQ(names_in(dir), c.written) << c.name << "\n" << r.output;
        for (const auto &n : c.written)
            EXPECT_TRUE(zelray::image_is_complete(dir + "/" + n)) << c.name << ": " << n;
    }
}

// Mistakes in the command or the array variables give status 2, where failed writes below give 1.
// A task number without the array's minimum is refused, not taken as a chunk, and task 5 of an
// array from 0 to 2 is past its 3 tasks. The last row adds a second, bad output to a good one, and
// the good one must stay unwritten too.
TEST(ZelrayChunks, ABadChunkOrArrayIsAMistakeAndNothingIsRendered)
{
    struct Case {
        std::vector<std::string> extra;
        std::string prefix;
        const char *message;
    } cases[] = {
        {{"--chunk", "4/3"}, "", "--chunk '4/3': K must be from 1 to N"},
        {{"--chunk", "three"}, "", "--chunk 'three': no '/'"},
        {{}, "SLURM_ARRAY_TASK_ID=1; export SLURM_ARRAY_TASK_ID;", "SLURM_ARRAY_TASK_MIN is not set"},
        {{},
         "SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=2; export SLURM_ARRAY_TASK_ID SLURM_ARRAY_TASK_MIN SLURM_ARRAY_TASK_MAX;",
         "beyond the array's 3 tasks"},
        {{"-o", "x.%s.png"}, "", "'x.%s.png': only %d, %0Nd"},
    };
    for (const auto &c : cases) {
        const std::string dir = fresh_dir();
        std::vector<std::string> args{scene(), "--frames", "1-7", "-o", dir + "/s.%04d.png", "--res", "32x18"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun r = zelray(args, c.prefix);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_TRUE(names_in(dir).empty()) << r.output;
    }
}

// Frame 1 whole, frame 2 missing one image, frame 3 with a short EXR: only
// frame 1 is skipped, and it is not written again.
TEST(ZelrayResume, OnlyFramesWithAllImagesWholeAreSkipped)
{
    const std::string dir = fresh_dir();
    // Two outputs for each frame, so a frame can be half there. The same arguments serve the
    // plain, the --list and the --resume runs.
    const std::vector<std::string> base{scene(), "--frames",          "1-3",   "-o",   dir + "/s.%04d.png",
                                        "-o",    dir + "/s.%04d.exr", "--res", "48x27"};
    ASSERT_EQ(zelray(base).status, 0);
    fs::remove(dir + "/s.0002.png");
    const std::string exr = slurp(dir + "/s.0003.exr");
    std::ofstream(dir + "/s.0003.exr", std::ios::binary) << exr.substr(0, exr.size() - 64);
    // Makes sure the damage counts as damage: were the shortened EXR taken as whole, the steps
    // below would prove nothing about frame 3.
    ASSERT_FALSE(zelray::image_is_complete(dir + "/s.0003.exr"));
    // Taken after the first run and before the later ones, as the mark of the files that --resume
    // must leave alone.
    const ino_t first_png = inode(dir + "/s.0001.png"), first_exr = inode(dir + "/s.0001.exr");

    std::vector<std::string> list = base;
    list.push_back("--list");
    // --list runs before --resume, while the damage is still there. The output is compared whole,
    // so each frame gives one line of number, state and its image paths, split by tabs, and
    // nothing else is printed on either stream. Frame 3 is "missing" although its PNG is intact.
    const ProgramRun listed = zelray(list);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, "1\tdone\t" + dir + "/s.0001.png\t" + dir + "/s.0001.exr\n" + "2\tmissing\t" + dir +
                                 "/s.0002.png\t" + dir + "/s.0002.exr\n" + "3\tmissing\t" + dir + "/s.0003.png\t" +
                                 dir + "/s.0003.exr\n");

    std::vector<std::string> resume = base;
    resume.push_back("--resume");
    const ProgramRun r = zelray(resume);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frame 1: its images are all there, skipped"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("frame 2: its images are all there"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("wrote " + dir + "/s.0001"), std::string::npos) << r.output;
    // The frame is the unit of work: frames 2 and 3 each have one good image left, yet both of
    // their images are written again.
    for (const char *n : {"wrote @/s.0002.png", "wrote @/s.0002.exr", "wrote @/s.0003.png", "wrote @/s.0003.exr"}) {
        std::string line = n;
        line.replace(line.find('@'), 1, dir);
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
    // The same inode shows that the files of frame 1 were not replaced, which the messages alone
    // could not prove.
    EXPECT_EQ(inode(dir + "/s.0001.png"), first_png);
    EXPECT_EQ(inode(dir + "/s.0001.exr"), first_exr);
    for (const char *n : {"s.0002.png", "s.0002.exr", "s.0003.png", "s.0003.exr"})
        EXPECT_TRUE(zelray::image_is_complete(dir + "/" + n)) << n;

    // Without --resume every frame is rendered again.
    ASSERT_EQ(zelray(base).status, 0);
    // A new file that takes over the name while the old one still exists has another inode, so a
    // change here means the image was replaced.
    EXPECT_NE(inode(dir + "/s.0001.png"), first_png);
}

// The first output folder can be made and the second cannot, because a plain file has its name.
// The run must find this out before rendering, so even the good folder ends up without images.
TEST(ZelrayWrites, AnUnwritableFolderIsFoundBeforeTheFirstFrame)
{
    const std::string dir = fresh_dir();
    std::ofstream(dir + "/plain") << "a file, not a folder";
    const ProgramRun r = zelray({scene(), "--frames", "1-2", "-o", dir + "/ok/s.%04d.png", "-o",
                                 dir + "/plain/s.%04d.exr", "--res", "32x18"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("zelray: error: cannot write in '" + dir + "/plain': Not a directory"), std::string::npos)
        << r.output;
    // The frame's own message must be absent: the right error alone could also come after a frame
    // had been rendered for nothing.
    EXPECT_EQ(r.output.find("frame 1:"), std::string::npos) << "a frame was rendered first:\n" << r.output;
    EXPECT_TRUE(names_in(dir + "/ok").empty()) << r.output;
}

// A file-size limit makes every write fail part-way, as a full disk does
// (tests/farm/disk_full.sh fills a real file system).
TEST(ZelrayWrites, AFailedWriteSaysWhyLeavesTheOldImageAndExitsOne)
{
    // Both formats are tried, as each must report the failed write in the same way and keep the
    // old file.
    for (const char *ext : {"png", "exr"}) {
        const std::string dir = fresh_dir(), path = dir + "/s." + ext;
        std::ofstream(path) << "older";
        // The limit is 4 blocks, 2048 bytes at the 512 bytes a POSIX shell counts, far less than a
        // picture of this size needs. It is set in the child's shell only, so the test process and
        // its "older" file are not touched by it.
        const ProgramRun r = zelray({scene(), "-o", path, "--res", "640x360"}, "ulimit -f 4;");
        EXPECT_EQ(r.status, 1) << ext << "\n" << r.output;
        EXPECT_NE(r.output.find("zelray: error: cannot write '" + path + "': "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("File too large"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(".partial"), std::string::npos) << r.output;
        EXPECT_EQ(slurp(path), "older") << ext;
        // One name in the folder means that the unfinished temporary file was removed as well.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string("s.") + ext}) << ext;
    }
}

}  // namespace
