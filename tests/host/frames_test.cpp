// Geometry kept from frame to frame: a displaced grid that moves every
// frame renders the same, bit for bit, as one built anew each frame, at any
// thread count; non-finite samples are counted, reported once per frame
// with the first pixel, and fail the run under --strict.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "host/images.h"
#include "zelray_fixture.h"

using namespace zeltest;

namespace {

// The text is the same for all three frames and the camera stands still, so a difference between
// two pictures has to come from the displacement.
const char *kWaves = R"(
[options]
resolution = [48, 32]
samples = 2
frames = "1-3"
library = "@PROBE@"
declarations = "@PROBE_MI@"

[camera]
position = [0, 3, 5]
target = [0, 0, 0]
fov = 50

[light.sun]
direction = [-0.3, -1, -0.2]
color = [1, 1, 1]

[shader.waves]
use = "probe_displace"
amount = 0.1
wave = 0.35

[shader.grey]
use = "zelray_diffuse"
color = [0.6, 0.6, 0.6]

[object.sea]
type = "grid"
size = [8, 8]
cells = [40, 30]
rotate = [0, 20, 0]
material = "grey"
displace = "waves"

[object.ball]
type = "sphere"
radius = 0.5
translate = [0.8, 0.6, 0]
material = "grey"
)";

bool same_pixels(const miImg_image &a, const miImg_image &b)
{
    // The sizes are compared first, so memcmp runs over equally many pixels in both, given that
    // pixels holds width * height entries. Comparing bits is stricter than == on floats: 0 and -0
    // differ, while a NaN equals itself if its bits agree.
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(miColor)) == 0;
}

}  // namespace

TEST(Frames, AMovingDisplacedGridRendersAsIfBuiltAnewEachFrameAtAnyThreadCount)
{
    const std::string scene = write_scene("waves.toml", kWaves);
    // One thread with geometry built anew is the plainest way to render, so it serves as the
    // reference for every case below.
    const Rendered reference = render(scene, 1, true);
    // A fatal check, because the code below indexes frames 0 to 2.
    ASSERT_EQ(reference.frames.size(), 3u);
    // The waves move: every frame is its own picture, and not a flat one.
    for (int f = 1; f < 3; ++f)
        EXPECT_FALSE(same_pixels(reference.frames[f], reference.frames[0])) << "frame " << f + 1;
    // The bounds start inverted so that the first red value sets both. Without any pixels hi - lo
    // would stay at -2e9 and fail the check.
    double lo = 1e9, hi = -1e9;
    for (const miColor &c : reference.frames[0].pixels)
        lo = std::min(lo, (double)c.r), hi = std::max(hi, (double)c.r);
    EXPECT_GT(hi - lo, 0.1);

    struct Case {
        int threads;
        // Against the reference, {1, false} changes only the keeping of geometry and {3, true}
        // only the thread count; the other two change both. Which cases fail therefore tells which
        // of the two is at fault.
        bool fresh;
    } cases[] = {{1, false}, {4, false}, {3, true}, {7, false}};
    for (const auto &c : cases) {
        const Rendered r = render(scene, c.threads, c.fresh);
        ASSERT_EQ(r.frames.size(), 3u);
        for (int f = 0; f < 3; ++f)
            EXPECT_TRUE(same_pixels(r.frames[f], reference.frames[f]))
                << c.threads << " threads, " << (c.fresh ? "fresh" : "kept") << " geometry, frame " << f + 1;
    }
}

namespace {

// Looks straight down on a floor. The view runs along -y, so up has to lie along another axis, and
// -z puts +x on the right of the picture. The 0.37 shifts the picture's centre off the line x = 0,
// where the floor turns from good to bad.
std::string flat_scene(int mode, int samples)
{
    return R"(
[options]
resolution = [16, 12]
samples = )" +
           std::to_string(samples) +
           R"(
library = "@PROBE@"
declarations = "@PROBE_MI@"

[camera]
position = [0.37, 5, 0]
target = [0.37, 0, 0]
up = [0, 0, -1]

[shader.paint]
use = "probe_material"
mode = )" + std::to_string(mode) +
           R"(
color = [0.5, 0.5, 0.5]

[object.floor]
type = "plane"
size = [40, 40]
material = "paint"

[output]
images = ["@DIR@/out.exr"]
)";
}

// The default state means that no bad pixel was found, and first then stays -1.
struct Bad {
    long long count = 0;
    long long first = -1;  // y * width + x
};

Bad nonfinite_pixels(const miImg_image &image)
{
    Bad b;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const miColor &c = image.pixels[i];
        // One bad channel is enough, alpha included, and a pixel with several still counts once.
        if (!(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a))) {
            // The comparison sees the count from before the increment, so first is set at the
            // first bad pixel and kept after that. The scan goes row by row from the top of the
            // array, which makes it the lowest index.
            if (b.count++ == 0)
                b.first = (long long)i;
        }
    }
    return b;
}

// Picks the warnings by their wording, so other messages of the run do not disturb the count. A
// change to that wording has to be made here too.
std::vector<std::string> nonfinite_warnings(const Rendered &r)
{
    std::vector<std::string> out;
    for (const auto &m : r.messages)
        if (m.text.find("not finite") != std::string::npos)
            out.push_back(m.text);
    return out;
}

struct ModeCase {
    int mode;
    const char *name;
    bool bad;
};
// The finite mode is the control: it must give no count, no pixel and no warning.
const ModeCase kModes[] = {{8, "NaN", true}, {9, "infinity", true}, {0, "finite", false}};

}  // namespace

TEST(NonFinite, SamplesAreCountedWithTheFirstPixelAndReportedOncePerFrame)
{
    for (const auto &c : kModes) {
        const std::string scene = write_scene("flat.toml", flat_scene(c.mode, 1));
        const Rendered one = render(scene, 1);
        ASSERT_EQ(one.reports.size(), 1u);
        const zelray::FrameReport &rep = one.reports[0];
        // One sample a pixel: the count is the pixels that came out bad.
        const Bad seen = nonfinite_pixels(one.frames[0]);
        EXPECT_EQ(rep.nonfinite_samples, seen.count) << c.name;
        // The run has a single frame, so its total must equal that frame's count.
        EXPECT_EQ(one.stats.nonfinite_samples, seen.count) << c.name;
        const auto warnings = nonfinite_warnings(one);
        if (!c.bad) {
            EXPECT_EQ(seen.count, 0) << c.name;
            EXPECT_EQ(rep.first_nonfinite_x, -1) << c.name;
            EXPECT_TRUE(warnings.empty()) << c.name;
            // The checks below need at least one bad pixel.
            continue;
        }
        // The right part of the floor (x > 0) is bad, the left is not.
        EXPECT_GT(seen.count, 16 * 12 / 4) << c.name;
        // Of the 192 pixels more than 48 and fewer than 192 must be bad, so a picture that is
        // wholly good or wholly bad cannot pass.
        EXPECT_LT(seen.count, 16 * 12) << c.name;
        // Both sides are row-major indices at width 16: pixel x = 9, y = 2 would be 2 * 16 + 9 =
        // 41.
        EXPECT_EQ((long long)rep.first_nonfinite_y * 16 + rep.first_nonfinite_x, seen.first) << c.name;
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find("frame 1: " + std::to_string(seen.count) + " samples"), std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find("pixel " + std::to_string(rep.first_nonfinite_x) + ", " +
                                   std::to_string(rep.first_nonfinite_y)),
                  std::string::npos)
            << warnings[0];
        // The first newline must be the last character, so the warning is one finished line.
        EXPECT_EQ(warnings[0].find('\n'), warnings[0].size() - 1) << "one line: " << warnings[0];

        // The same count and first pixel whichever thread shades which tile.
        const Rendered many = render(scene, 5);
        EXPECT_EQ(many.reports[0].nonfinite_samples, rep.nonfinite_samples) << c.name;
        EXPECT_EQ(many.reports[0].first_nonfinite_x, rep.first_nonfinite_x) << c.name;
        EXPECT_EQ(many.reports[0].first_nonfinite_y, rep.first_nonfinite_y) << c.name;

        // Several samples a pixel: every sample is counted, not every pixel.
        const Rendered four = render(write_scene("flat4.toml", flat_scene(c.mode, 4)), 3);
        const Bad pixels = nonfinite_pixels(four.frames[0]);
        // With 4 samples, 90 bad pixels must give 91 to 360 bad samples. The lower bound fails if
        // pixels are counted instead of samples; it needs at least one pixel with two bad samples.
        // The upper bound holds because a bad sample leaves its whole pixel bad.
        EXPECT_GE(four.reports[0].nonfinite_samples, pixels.count + 1) << c.name;
        EXPECT_LE(four.reports[0].nonfinite_samples, 4 * pixels.count) << c.name;
    }
}

TEST(NonFinite, StrictFailsTheFrameWithoutWritingItsImage)
{
    namespace fs = std::filesystem;
    for (const auto &c : kModes)
        for (bool strict : {false, true}) {
            const std::string scene = write_scene("flat.toml", flat_scene(c.mode, 1));
            const std::string image = test_dir() + "/out.exr";
            // The path is the same in every round, so an image left by the round before would be
            // taken for this one's.
            fs::remove(image);
            std::vector<std::string> args = {scene, "--stats"};
            if (strict)
                args.push_back("--strict");
            const ProgramRun run = run_zelray(args);
            const bool fails = strict && c.bad;
            EXPECT_EQ(run.status, fails ? 1 : 0) << c.name << (strict ? " strict\n" : "\n") << run.output;
            EXPECT_EQ(fs::exists(image), !fails) << c.name << (strict ? " strict" : "");
            // The message is expected in each bad case, strict or not; strict changes its prefix,
            // the exit status and whether the image exists.
            const std::size_t said = run.output.find("samples were not finite");
            EXPECT_EQ(said != std::string::npos, c.bad) << run.output;
            if (c.bad) {
                EXPECT_NE(run.output.find(strict ? "zelray: error: frame 1:" : "zelray: warning: frame 1:"),
                          std::string::npos)
                    << run.output;
                // "not finite" begins 13 characters into the phrase found, so a search from said +
                // 20 starts past it and can only meet a second report.
                EXPECT_EQ(run.output.find("not finite", said + 20), std::string::npos) << "once: " << run.output;
            }
            // --stats gives the count.
            const std::size_t stats = run.output.find("non-finite samples: ");
            ASSERT_NE(stats, std::string::npos) << run.output;
            // The label is 20 characters long, so the substring starts at the number, and stoll
            // stops at the first character that is no digit.
            const long long count = std::stoll(run.output.substr(stats + 20));
            EXPECT_EQ(count > 0, c.bad) << run.output;
        }
}

TEST(Frames, TheTracerBuildsWithNoMoreThreadsThanGiven)
{
    // A grid large enough that the tracer would build its tree on every
    // core it may use; the output shader counts the process's threads.
    const std::string scene = write_scene("big.toml", R"(
[options]
resolution = [32, 32]
library = "@PROBE@"
declarations = "@PROBE_MI@"

[camera]
position = [0, 3, 5]
target = [0, 0, 0]

[shader.waves]
use = "probe_displace"
wave = 0.2

[shader.count]
use = "probe_output"
id = 1

[object.sea]
type = "grid"
size = [8, 8]
cells = [600, 600]
displace = "waves"

[output]
shaders = ["count"]
)");
    for (int threads : {1, 2, 3}) {
        const ProgramRun run = run_zelray({scene, "--threads", std::to_string(threads)});
        ASSERT_EQ(run.status, 0) << run.output;
        const std::size_t at = run.output.find("output id=1 size");
        ASSERT_NE(at, std::string::npos) << run.output;
        // The text is cut to the one line the output shader printed, so a "threads" elsewhere in
        // the output is not read.
        const int seen = (int)number_field(run.output.substr(at, run.output.find('\n', at) - at), "threads");
        // The calling thread and threads - 1 workers.
        EXPECT_LE(seen, threads) << threads << " threads given";
        // A count of zero would meet the upper bound without anything having been counted.
        EXPECT_GE(seen, 1);
    }
}
