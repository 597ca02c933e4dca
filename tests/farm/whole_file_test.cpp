// Files are whole or absent: a failed or stopped write never leaves a short
// file under the final name, nor its temporary file beside it.
#include <gtest/gtest.h>

#include "farm_dirs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/whole_file.h"
#include "tools/file_io.h"

namespace fs = std::filesystem;

namespace {

using farmtest::fresh_dir;

// A missing file reads as an empty string, so comparing with the old, non-empty text also catches
// a file that was lost.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the caller's next step.
void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reports failure by exception, with the system's reason as the text, which is the form the writer
// callbacks below rely on.
void write_text(const std::string &temp, const std::string &text)
{
    std::FILE *f = std::fopen(temp.c_str(), "wb");
    if (!f)
        throw std::runtime_error(std::strerror(errno));
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition, so the file is closed even after a short fwrite. Its
    // result counts too, because buffered bytes may only reach the file, and fail, at the close.
    if (std::fclose(f) != 0 || !ok)
        throw std::runtime_error(std::strerror(errno));
}

TEST(WholeFile, ACompleteWriteTakesTheFinalNameAndLeavesNothingBeside)
{
    const std::string dir = fresh_dir(), path = dir + "/frame.0001.exr";
    std::string seen;
    zel::write_whole_file(path, [&](const std::string &temp) {
        seen = temp;
        EXPECT_FALSE(fs::exists(path)) << "the final name appears only once the file is complete";
        write_text(temp, "first");
    });
    EXPECT_EQ(fs::path(seen).parent_path(), fs::path(path).parent_path())
        << "the temporary file lies beside the final one";
    // The temporary name can be worked out from the final path: asking again in the same process
    // gives the name the writer was handed.
    EXPECT_EQ(seen, zel::partial_name(path));
    // The second write meets an existing file and must replace it whole, leaving one name in the
    // folder.
    zel::write_whole_file(path, [&](const std::string &temp) { write_text(temp, "second"); });
    EXPECT_EQ(slurp(path), "second");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"frame.0001.exr"});
}

// Each writer fails in its own way over an existing picture. The first throws after writing, the
// second returns normally without making a file, so that the error has to come from the helper
// itself, and the third throws a message that already has the prefix and the temporary name in it.
TEST(WholeFile, AFailedWriteKeepsTheOldFileRemovesItsTemporaryAndSaysWhy)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &temp)> write;
        const char *reason;
    } cases[] = {
        {"the writer gives up",
         [](const std::string &temp) {
             write_text(temp, "half");
             throw std::runtime_error("encoder stopped");
         },
         "encoder stopped"},
        {"the writer writes nothing", [](const std::string &) {}, "No such file or directory"},
        {"the writer names the temporary file",
         [](const std::string &temp) {
             write_text(temp, "x");
             throw std::runtime_error("cannot write '" + temp + "': bad row");
         },
         "bad row"},
    };
    for (const auto &c : cases) {
        const std::string dir = fresh_dir(), path = dir + "/frame.png";
        put(path, "the old picture");
        try {
            zel::write_whole_file(path, c.write);
            // ADD_FAILURE records the failure and goes on, so the checks on the old file and the
            // folder still run for this row.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const zel::WriteError &e) {
            const std::string m = e.what();
            // rfind with position 0 can match only at the very start, so this asks that the
            // message begins with the final path, not merely that it mentions it.
            EXPECT_EQ(m.rfind("cannot write '" + path + "': ", 0), 0u) << c.name << ": " << m;
            EXPECT_NE(m.find(c.reason), std::string::npos) << c.name << ": " << m;
            EXPECT_EQ(m.find(".partial"), std::string::npos)
                << c.name << ": the message names the temporary file: " << m;
            // The search starts at 5, past the beginning of the expected prefix at 0, so whatever
            // it finds is a second "cannot write" carried over from the writer's own message.
            EXPECT_EQ(m.find("cannot write", 5), std::string::npos) << c.name << ": said twice: " << m;
        }
        EXPECT_EQ(slurp(path), "the old picture") << c.name;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"frame.png"}) << c.name;
    }
}

// The tools write through the same helper; a file-size limit stands in for a
// full disk here (the disk-full script fills a real file system).
TEST(WholeFile, PastAFileSizeLimitTheToolsSayFileTooLargeAndLeaveTheOldFile)
{
    const std::string dir = fresh_dir(), path = dir + "/sea.0001.ktg";
    put(path, "old grid");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        // 65536 bytes run well past the 4096 allowed. The system also sends SIGXFSZ at that point,
        // and its default action ends the process, so the error can be seen here only while that
        // signal is ignored or handled. This test does not arrange that itself.
        zel::tools::write_file(path, zel::tools::Bytes(65536, 7));
    } catch (const zel::tools::ToolError &e) {
        message = e.what();
    }
    // The limit holds for the whole process, so it is put back before any check can write output
    // or fail. That is why the message is kept in a string and compared afterwards.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(message, "cannot write '" + path + "': File too large");
    EXPECT_EQ(slurp(path), "old grid");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"sea.0001.ktg"});
}

// The parent of the target is a regular file, so the system's answer is "Not a directory", and the
// tool must pass on that reason with the path it was given.
TEST(WholeFile, IntoAFolderThatCannotExistTheReasonIsTheSystems)
{
    const std::string dir = fresh_dir();
    put(dir + "/plain", "a file, not a folder");
    try {
        zel::tools::write_file(dir + "/plain/sea.ktg", zel::tools::Bytes(10, 1));
        ADD_FAILURE() << "no error";
    } catch (const zel::tools::ToolError &e) {
        EXPECT_EQ(std::string(e.what()), "cannot write '" + dir + "/plain/sea.ktg': Not a directory");
    }
}

// A stopped process removes the temporary file it was writing, then stops
// by the same signal, so its parent (a scheduler) sees how it ended.
TEST(WholeFile, ASignalDuringAWriteRemovesTheTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string dir = fresh_dir(), path = dir + "/frame.exr";
        // The signal has to end a process, so the write runs in a forked child and the parent
        // looks at what is left.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                zel::write_whole_file(path, [&](const std::string &temp) {
                    // The text is written and closed before the signal is raised, so a complete
                    // temporary file is really there to be removed, while the write as a whole has
                    // not finished.
                    write_text(temp, std::string(100000, 'x'));
                    ::raise(sig);
                });
            } catch (...) {
            }
            // _exit leaves at once, without the exit handlers or a second flush of output buffers
            // copied from the parent. Together with the catch-all above, it keeps the child from
            // running on into the remaining tests.
            _exit(0);  // only when the signal did not stop the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << strsignal(sig) << ": the child was not stopped by it";
        // WTERMSIG has a meaning only for a child that was ended by a signal, so it is read under
        // this condition.
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        // An empty folder rules out both names: the temporary file is gone, and the interrupted
        // write did not put its text under frame.exr either.
        EXPECT_TRUE(names_in(dir).empty())
            << strsignal(sig) << ": left " << (names_in(dir).empty() ? "" : names_in(dir)[0]);
    }
}

// Three missing levels are made in one call, and the folder must be empty again afterwards. In the
// second half a plain file stands where a parent folder is needed, and the message names the
// folder asked for, not the file in the way.
TEST(WholeFile, FoldersAreMadeAndTriedBeforeAnyWork)
{
    const std::string dir = fresh_dir();
    zel::check_writable_folder(dir + "/a/b/c");
    EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
    EXPECT_TRUE(names_in(dir + "/a/b/c").empty()) << "the trial file is removed";
    put(dir + "/plain", "x");
    try {
        zel::check_writable_folder(dir + "/plain/out");
        ADD_FAILURE() << "no error";
    } catch (const zel::WriteError &e) {
        EXPECT_EQ(std::string(e.what()), "cannot write in '" + dir + "/plain/out': Not a directory");
    }
}

}  // namespace
