// The installed tree: `cmake --install` into a fresh prefix, then zelray and a
// renderer's build that finds the package work from there alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/images.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs a program without a shell, with no LD_LIBRARY_PATH: what it loads
// must come from its own RUNPATH.
ProgramRun run_program(const std::vector<std::string> &argv)
{
    // Status stays -1 when the fork or the wait fails, so a caller expecting 0 sees a failure with
    // empty output.
    ProgramRun r;
    // The output goes to a file, not a pipe, so the parent can wait for the child to end before
    // reading without a full pipe blocking the child. Calls reuse the name one after another,
    // since each removes its log at the end.
    const fs::path log = fs::temp_directory_path() / ("install_test_run." + std::to_string(::getpid()));
    const pid_t child = ::fork();
    // The child leaves only through execv or _exit, so it never runs the parent's exit handlers or
    // flushes copies of its buffers. Exit code 126 means the log could not be opened, 127 that the
    // program could not be started.
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::unsetenv("LD_LIBRARY_PATH");
        // execv takes an array of pointers ended by a null one. The pointers refer to the strings
        // in argv, which outlive the call.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return r;
    // A child ended by a signal has no exit code and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(log, std::ios::binary);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(log);
    return r;
}

std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_elf(const fs::path &path)
{
    // A file shorter than four bytes leaves zeros here and so compares unequal.
    char magic[4] = {};
    std::ifstream(path, std::ios::binary).read(magic, 4);
    // The octal escape ends after three digits; a hexadecimal one would take the E as a further
    // digit.
    return std::string(magic, 4) == std::string("\177ELF", 4);
}

std::string joined(const std::vector<std::string> &argv)
{
    // The arguments are joined for failure messages only, without quoting, so one that holds
    // blanks is not told apart from two.
    std::string s;
    for (const auto &a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The sky of a high sun over a field; it names no library and no
// declarations, so zelray's own defaults are what is tested.
const char *const sky_scene = R"(
[options]
resolution = [32, 18]
samples = 1

[camera]
position = [0, 2, 0]
target = [0, 5, -10]
fov = 60
volume = "air"

[light.sun]
direction = [0.383, -0.906, 0.179]
color = [1, 1, 1]

[shader.air]
use = "zel_air_shader"
aerosol_on = true
aerosol_distance = 25000
aerosol_height = 1200
sun_size = 0.32
lights = ["sun"]
ground_height = -0.5

[shader.field]
use = "zelray_diffuse"
color = [0.06, 0.12, 0.09]

[object.ground]
type = "plane"
size = [200000, 200000]
material = "field"
)";

// These folders have to be relative: joining paths with / drops the left side when the right one
// is absolute, and the tests join them to the prefix and to moved copies of it.
const fs::path bindir = ZEL_INSTALL_BINDIR;
const fs::path libdir = ZEL_INSTALL_LIBDIR;
const fs::path mi_file = fs::path(ZEL_INSTALL_DATADIR) / "zelShaders" / "zelShaders.mi";
const fs::path docdir = ZEL_INSTALL_DOCDIR;
const fs::path cmakedir = libdir / "cmake" / "zelShaders";

// The install runs once for the suite, and its paths and result are kept in statics that the tests
// share. The tests write beside the prefix and remove pieces only from copies of it, so they can
// run in any order.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps runs at the same time apart; a folder left by an earlier process
        // with the same id is removed first.
        root_ = fs::temp_directory_path() / ("install_test." + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        prefix_ = root_ / "prefix";
        // The result is only stored here. SetUp checks it, so a failed install is reported with
        // its output by each test.
        install_ = run_program({ZEL_CMAKE, "--install", ZEL_BUILD_DIR, "--prefix", prefix_.string()});
        scene_ = root_ / "scene" / "sky.toml";
        fs::create_directories(scene_.parent_path());
        // The temporary stream is closed at the end of this statement, so the scene is complete on
        // disk before a program reads it.
        std::ofstream(scene_) << sky_scene;
    }
    static void TearDownTestSuite()
    {
        // The tree is kept after a failure, to be looked at. Failed() speaks for the whole test
        // program, not just this suite.
        if (!::testing::UnitTest::GetInstance()->Failed())
            fs::remove_all(root_);
    }
    // A fatal failure here makes GoogleTest skip the test's body, so no test works on a
    // half-installed tree.
    void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.output; }

    // Renders the sky scene with this zelray into `image` (an EXR).
    static ProgramRun render(const fs::path &zelray, const fs::path &image)
    {
        return run_program({zelray.string(), scene_.string(), "-o", image.string(), "--threads", "2", "--quiet"});
    }

    static fs::path root_, prefix_, scene_;
    static ProgramRun install_;
};

fs::path Installed::root_, Installed::prefix_, Installed::scene_;
ProgramRun Installed::install_;

TEST_F(Installed, PutsEachPieceInItsFolder)
{
    struct Piece {
        fs::path installed;
        fs::path source;  // the file it must equal, when it is one of ours as written
        bool program;
    };
    const fs::path src = ZEL_SOURCE_DIR;
    const Piece pieces[] = {
        {bindir / "zelray", "", true},
        {bindir / "zel-lwc", "", true},
        {bindir / "zel-ktg", "", true},
        {libdir / ZEL_LIBRARY_NAME, "", false},
        {libdir / "libzelray_services.so", "", false},
        {mi_file, src / "zelShaders.mi", false},
        {docdir / "README.md", src / "README.md", false},
        {docdir / "docs" / "zelray.md", src / "docs" / "zelray.md", false},
        {docdir / "docs" / "images" / "sea.png", src / "docs" / "images" / "sea.png", false},
        {cmakedir / "zelShadersConfig.cmake", "", false},
        {cmakedir / "zelShadersConfigVersion.cmake", "", false},
        {cmakedir / "zelShadersTargets.cmake", "", false},
    };
    for (const auto &p : pieces) {
        SCOPED_TRACE(p.installed.string());
        const fs::path at = prefix_ / p.installed;
        // A copy, not the build tree's link to the sources.
        ASSERT_FALSE(fs::is_symlink(at));
        // This check follows symbolic links, so alone it would accept a link to a regular file;
        // the check above rules that out.
        ASSERT_TRUE(fs::is_regular_file(at));
        if (!p.source.empty()) {
            EXPECT_EQ(read_text(at), read_text(p.source));
        }
        if (p.program) {
            // Starts from the prefix alone: its own libraries are found.
            const ProgramRun help = run_program({at.string(), "--help"});
            EXPECT_EQ(help.status, 0) << help.output;
        }
    }
}

TEST_F(Installed, NamesNothingOfTheBuildTree)
{
    // Every search path of an installed program or library is relative to
    // where it lies.
    int elf_files = 0;
    // The iterator does not go into subfolders, so only files directly in these two folders are
    // examined.
    for (const fs::path &dir : {prefix_ / bindir, prefix_ / libdir}) {
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file() || !is_elf(entry.path()))
                continue;
            ++elf_files;
            SCOPED_TRACE(entry.path().string());
            // readelf -d prints the dynamic section, where a search path stands in square brackets
            // on a line marked RUNPATH or RPATH.
            const ProgramRun dynamic = run_program({"/usr/bin/readelf", "-d", entry.path().string()});
            ASSERT_EQ(dynamic.status, 0) << dynamic.output;
            std::istringstream lines(dynamic.output);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos)
                    continue;
                // Takes the text between the brackets: with [ at 10 and ] at 25 it starts at 11
                // and is 25 - 10 - 1 = 14 characters long.
                const std::string paths = line.substr(line.find('[') + 1, line.rfind(']') - line.find('[') - 1);
                std::istringstream each(paths);
                // A search path can list several folders parted by colons, and each one must start
                // with $ORIGIN, which the loader replaces with the folder of the file itself.
                for (std::string path; std::getline(each, path, ':');)
                    EXPECT_EQ(path.rfind("$ORIGIN", 0), 0u) << line;
            }
        }
    }
    // Without this floor the loops above would pass having examined nothing.
    EXPECT_GE(elf_files, 5);  // the three programs and two libraries at least
    // The package files are text, so an absolute path left in them is found by a plain search.
    for (const auto &entry : fs::directory_iterator(prefix_ / cmakedir)) {
        const std::string text = read_text(entry.path());
        EXPECT_EQ(text.find(ZEL_BUILD_DIR), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(ZEL_SOURCE_DIR), std::string::npos) << entry.path();
    }
}

TEST_F(Installed, RendersTheSkyTheBuildTreeRenders)
{
    // Both programs get the same scene and thread count through render, so the two images can be
    // compared exactly, with no tolerance.
    const fs::path installed_image = root_ / "installed.exr", built_image = root_ / "built.exr";
    const ProgramRun installed = render(prefix_ / bindir / "zelray", installed_image);
    ASSERT_EQ(installed.status, 0) << installed.output;
    const ProgramRun built = render(ZEL_BUILD_ZELRAY, built_image);
    ASSERT_EQ(built.status, 0) << built.output;

    const miImg_image a = zelray::read_exr(installed_image.string());
    const miImg_image b = zelray::read_exr(built_image.string());
    ASSERT_EQ(a.width, 32);
    ASSERT_EQ(a.height, 18);
    // Equal sizes are needed before the loop below, which indexes both images with one counter.
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    std::size_t differing = 0;
    // A pixel adds at most one however many of its channels differ. A NaN is unequal even to
    // itself, so it counts as a difference; alpha is not compared.
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        differing += a.pixels[i].r != b.pixels[i].r || a.pixels[i].g != b.pixels[i].g || a.pixels[i].b != b.pixels[i].b;
    EXPECT_EQ(differing, 0u);

    // The library's sky, not a flat colour: blue overhead and lit.
    double r = 0, bl = 0;
    // Sums the first three rows, 3 * 32 = 96 pixels. Blue must be more than one and a half times
    // red, so a red sum of 10 needs blue above 15, which a grey picture cannot give.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < a.width; ++x) {
            const miColor &c = a.pixels[static_cast<std::size_t>(y) * a.width + x];
            // An infinite blue would satisfy the comparisons below, so finiteness is checked on
            // its own.
            ASSERT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b));
            r += c.r;
            bl += c.b;
        }
    EXPECT_GT(r, 0.0);
    EXPECT_GT(bl, 1.5 * r);
}

TEST_F(Installed, MovesWholeAndMissesWhatIsTakenAway)
{
    const fs::path library = libdir / ZEL_LIBRARY_NAME;
    const struct {
        fs::path removed;  // empty: the moved tree as it is
        std::string message;  // of the failed render, before the missing file's path
    } cases[] = {
        {"", ""},
        {library, "no shader library"},
        {mi_file, "no declarations file"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.removed.empty() ? "nothing removed" : c.removed.string());
        // Each case starts from a full copy of its own, so a piece removed in one is present again
        // in the next.
        const fs::path moved = root_ / ("moved" + std::to_string(n++));
        // Links are copied as links, not as the files they point at, so the copy keeps the form of
        // the installed tree.
        fs::copy(prefix_, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (!c.removed.empty()) {
            // remove gives false when there was nothing to remove, so this also proves that the
            // piece was in the copy.
            ASSERT_TRUE(fs::remove(moved / c.removed));
        }
        const ProgramRun r = render(moved / bindir / "zelray", moved / "sky.exr");
        if (c.removed.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_TRUE(fs::is_regular_file(moved / "sky.exr"));
        } else {
            // Not the build tree's copy as a fallback: the render stops.
            EXPECT_NE(r.status, 0);
            // The path is matched as spelled, with the dots left in: for a bindir of "bin" it
            // reads moved1/bin/../ and then the piece. Joining paths does not normalise them, so a
            // tidied path in the message would not match.
            const std::string says = c.message + " '" + (moved / bindir / ".." / c.removed).string() + "'";
            EXPECT_NE(r.output.find(says), std::string::npos) << r.output << "(expected: " << says << ")";
            // A refused render must not leave an image that could be taken for a result.
            EXPECT_FALSE(fs::exists(moved / "sky.exr"));
        }
    }
}

TEST_F(Installed, ServesFindPackage)
{
    const struct {
        std::string version;  // asked of find_package
        bool found;
    } cases[] = {
        {"0.1", true},
        {"0.2", false},  // a minor version apart
        {"1.0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("find_package(zelShaders " + c.version + ")");
        // Each version gets its own build folder, so an answer cached by CMake for one request
        // cannot decide the next.
        const fs::path build = root_ / ("consumer-" + c.version);
        // CMAKE_PREFIX_PATH leads find_package to the installed tree. No shell splits these
        // arguments, so values with blanks stay whole. The macros joined to a -D prefix must be
        // string literals, since they are concatenated at compile time.
        const std::vector<std::string> configure = {ZEL_CMAKE,
                                                    "-S",
                                                    ZEL_CONSUMER_DIR,
                                                    "-B",
                                                    build.string(),
                                                    "-G",
                                                    ZEL_GENERATOR,
                                                    "-DCMAKE_MAKE_PROGRAM=" ZEL_MAKE_PROGRAM,
                                                    "-DCMAKE_CXX_COMPILER=" ZEL_CXX_COMPILER,
                                                    "-DCMAKE_CXX_FLAGS=" ZEL_CONSUMER_FLAGS,
                                                    "-DCMAKE_EXE_LINKER_FLAGS=" ZEL_CONSUMER_FLAGS,
                                                    "-DCMAKE_PREFIX_PATH=" + prefix_.string(),
                                                    "-DZEL_WANT_VERSION=" + c.version};
        const ProgramRun configured = run_program(configure);
        if (!c.found) {
            EXPECT_NE(configured.status, 0) << joined(configure) << "\n" << configured.output;
            // A configure step can fail for many reasons, such as an unusable compiler; this text
            // ties the failure to the version asked for.
            EXPECT_NE(configured.output.find("not accepted"), std::string::npos) << configured.output;
            continue;
        }
        ASSERT_EQ(configured.status, 0) << joined(configure) << "\n" << configured.output;
        const ProgramRun built = run_program({ZEL_CMAKE, "--build", build.string()});
        ASSERT_EQ(built.status, 0) << built.output;
        // Running the consumer shows that the library is found at load time too, as run_program
        // takes LD_LIBRARY_PATH away. Its exit status is what DLL_SetModuleHandle returned, so 0
        // also means that the call into the library succeeded.
        const ProgramRun consumer = run_program({(build / "consumer").string()});
        ASSERT_EQ(consumer.status, 0) << consumer.output;

        std::istringstream lines(consumer.output);
        // The output is read as pairs of words, so the installed paths must hold no blanks.
        std::string key, path;
        const struct {
            const char *key;
            fs::path expected;
        } given[] = {
            {"library", prefix_ / libdir / ZEL_LIBRARY_NAME},
            {"declarations", prefix_ / mi_file},
            {"zelray", prefix_ / bindir / "zelray"},
        };
        // The order of this table has to follow the order in which the consumer prints its lines.
        for (const auto &g : given) {
            ASSERT_TRUE(lines >> key >> path) << consumer.output;
            EXPECT_EQ(key, g.key);
            // The package may spell a path differently, so the files are compared, not the
            // strings. equivalent can throw for a missing file, hence the check before it.
            EXPECT_TRUE(fs::exists(path) && fs::equivalent(path, g.expected)) << path << " is not " << g.expected;
        }
    }
}

}  // namespace
