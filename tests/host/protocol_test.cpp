// The init / shade / exit protocol as zelray runs it, frame by frame, with
// the probe library and with the real library.
#include <cmath>

#include "host/images.h"
#include "zelray_fixture.h"

using namespace zeltest;

namespace {

const char *kTwoFrames = R"(
[options]
resolution = [2, 2]
frames = "1-2"
library = "@PROBE@"
declarations = "@PROBE_MI@"

[camera]
position = [0, 5, 0]
target = [0, 0, 0]
up = [0, 0, -1]
volume = "air"

[shader.left]
use = "probe_material"
id = 1
file = "data/left"

[shader.air]
use = "probe_volume"
id = 7

[shader.right]
use = "probe_material"
id = 2
file = "data/right"

[shader.gain]
use = "probe_output"
id = 3

[object.a]
type = "grid"
size = [2, 4]
translate = [-1, 0, 0]
material = "left"

[object.b]
type = "grid"
size = [2, 4]
translate = [1, 0, 0]
material = "right"

[output]
shaders = ["gain"]
)";

// Protocol messages only (not the shading ones), for one frame.
std::vector<std::string> protocol_of_frame(const Rendered &r, int frame)
{
    std::vector<std::string> out;
    const std::string tag = "frame=" + std::to_string(frame);
    for (const auto &m : r.messages)
        if ((m.text.rfind("init ", 0) == 0 || m.text.rfind("exit ", 0) == 0) &&
            field(m.text, "frame") == std::to_string(frame)) {
            std::string t = m.text;
            // The value read from the data file is checked on its own.
            if (auto at = t.find(" value="); at != std::string::npos)
                t = t.substr(0, at) + "\n";
            out.push_back(t);
        }
    return out;
}

}  // namespace

TEST(Protocol, InitAndExitRunInOrderOncePerFrameAndInstance)
{
    write_file("data/left.0001.txt", "11\n");
    write_file("data/left.0002.txt", "12\n");
    write_file("data/right.0001.txt", "21\n");
    write_file("data/right.0002.txt", "22\n");
    const Rendered r = render(write_scene("scene.toml", kTwoFrames));
    ASSERT_EQ(r.frames.size(), 2u);
    for (int frame : {1, 2}) {
        const std::string f = std::to_string(frame);
        // Shaders in the order of their first instance; instances in scene order;
        // per-instance indices restart at 1 in each frame.
        const std::vector<std::string> expected = {
            "init probe_material wide frame=" + f + "\n",
            "init probe_material id=1 frame=" + f + " index=1\n",
            "init probe_material id=2 frame=" + f + " index=2\n",
            "init probe_volume wide frame=" + f + "\n",
            "init probe_volume id=7 frame=" + f + "\n",
            "init probe_output wide frame=" + f + "\n",
            "init probe_output id=3 frame=" + f + "\n",
            "exit probe_material id=1 frame=" + f + "\n",
            "exit probe_material id=2 frame=" + f + "\n",
            "exit probe_material wide frame=" + f + "\n",
            "exit probe_volume id=7 frame=" + f + "\n",
            "exit probe_volume wide frame=" + f + "\n",
        };
        EXPECT_EQ(protocol_of_frame(r, frame), expected) << "frame " << frame;
    }
    // Every shading call and the output shader fall between the inits and the exits.
    int phase = 0;  // 0 inits, 1 shading, 2 exits
    for (const auto &m : r.messages) {
        const bool protocol = m.text.rfind("init ", 0) == 0 || m.text.rfind("exit ", 0) == 0;
        if (m.text.rfind("exit ", 0) == 0)
            phase = 2;
        else if (m.text.rfind("init ", 0) == 0 && phase == 2)
            phase = 0;  // the next frame
        else if (!protocol && (m.text.rfind("material", 0) == 0 || m.text.rfind("output", 0) == 0)) {
            EXPECT_NE(phase, 2) << "shading after an exit: " << m.text;
            phase = 1;
        }
    }
}

TEST(Protocol, EachInstanceFindsItsOwnRecordAndEachFrameReadsItsOwnFile)
{
    write_file("data/left.0001.txt", "11\n");
    write_file("data/left.0002.txt", "12\n");
    write_file("data/right.0001.txt", "21\n");
    write_file("data/right.0002.txt", "22\n");
    const Rendered r = render(write_scene("scene.toml", kTwoFrames));
    int frame = 0;
    int shaded[3] = {0, 0, 0};
    for (const auto &m : r.messages) {
        if (m.text.rfind("init probe_material wide", 0) == 0)
            ++frame;
        if (m.text.rfind("init probe_material id=", 0) == 0) {
            const int id = (int)number_field(m.text, "id");
            EXPECT_EQ(number_field(m.text, "value"), id * 10 + frame) << m.text;
        }
        if (m.text.rfind("material id=", 0) == 0) {
            const int id = (int)number_field(m.text, "id");
            ASSERT_TRUE(id == 1 || id == 2) << m.text;
            EXPECT_EQ(number_field(m.text, "record"), id) << m.text;
            EXPECT_EQ(number_field(m.text, "value"), id * 10 + frame) << m.text;
            ++shaded[id];
        }
    }
    EXPECT_EQ(frame, 2);
    // 2x2 pixels, one sample, two pixels on each grid, two frames.
    EXPECT_EQ(shaded[1], 4);
    EXPECT_EQ(shaded[2], 4);
}

TEST(Protocol, BlocksGivenToShadersAreAllReleasedAtTheEndOfEachFrame)
{
    write_file("data/left.0001.txt", "11\n");
    write_file("data/left.0002.txt", "12\n");
    write_file("data/right.0001.txt", "21\n");
    write_file("data/right.0002.txt", "22\n");
    const Rendered r = render(write_scene("scene.toml", kTwoFrames));
    ASSERT_EQ(r.reports.size(), 2u);
    for (const auto &rep : r.reports) {
        EXPECT_EQ(rep.blocks_not_released, 0) << "frame " << rep.frame;
        // Two records with their scratch blocks and the registry table were live at once.
        EXPECT_GE(rep.peak_bytes, (long long)(2 * 1000 * sizeof(double))) << "frame " << rep.frame;
    }
    EXPECT_EQ(zelray::memory_stats().live_blocks, 0);
    EXPECT_EQ(zelray::memory_stats().bad_releases, 0);
}

TEST(Protocol, BlocksStillLiveAfterTheExitsAreReported)
{
    std::string scene = kTwoFrames;
    scene.replace(scene.find("file = \"data/left\""), 18, "leak = 1");
    write_file("data/right.0001.txt", "21\n");
    write_file("data/right.0002.txt", "22\n");
    const Rendered r = render(write_scene("scene.toml", scene));
    ASSERT_EQ(r.reports.size(), 2u);
    for (const auto &rep : r.reports) {
        EXPECT_EQ(rep.blocks_not_released, 1) << "frame " << rep.frame;
        EXPECT_EQ(rep.bytes_not_released, 64) << "frame " << rep.frame;
    }
    EXPECT_EQ(r.stats.blocks_not_released, 2);
    int warnings = 0;
    for (const auto &m : r.messages)
        if (m.level == zelray::Level::Warning && m.text.find("not released") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 2);
}

TEST(Protocol, TheLibraryReachesTheServicesModuleByItsHandle)
{
    write_file("data/left.0001.txt", "11\n");
    write_file("data/left.0002.txt", "12\n");
    write_file("data/right.0001.txt", "21\n");
    write_file("data/right.0002.txt", "22\n");
    testing::internal::CaptureStderr();
    const Rendered r = render(write_scene("scene.toml", kTwoFrames));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("dlsym failed"), std::string::npos) << err;
    EXPECT_FALSE(lines_starting(r, "init probe_material wide").empty());
}

// The real library's output scaler, run by zelray after the pixels and
// before the image is written; output shaders run in the scene's order.
TEST(Protocol, OutputShadersOfTheRealLibraryRunInOrderBeforeTheWriters)
{
    struct Case {
        const char *order;
        double expected;  // constant 0.5 through the chain
    } cases[] = {
        {R"(["gain", "scale"])", 0.5 * 2 - 0.25},  // gain 2, then (x - 0.25) / 1
        {R"(["scale", "gain"])", (0.5 - 0.25) * 2},
    };
    for (const auto &c : cases) {
        const std::string scene = std::string(R"(
[options]
resolution = [4, 3]
library = ["@PROBE@", "@LIBRARY@"]
declarations = ["@PROBE_MI@", "@MI@"]

[camera]
position = [0, 5, 0]
target = [0, 0, 0]
up = [0, 0, -1]

[shader.flat]
use = "zelray_constant"
color = [0.5, 0.5, 0.5]

[shader.scale]
use = "zel_output_scaler"
range_min = 0.25
range_max = 1.25

[shader.gain]
use = "probe_output"
id = 1
gain = 2

[object.floor]
type = "grid"
size = [100, 100]
material = "flat"

[output]
shaders = )") + c.order + R"(
images = ["@DIR@/out.exr"]
)";
        const std::string path = write_scene("scene.toml", scene);
        const ProgramRun run = run_zelray({path, "--quiet"});
        ASSERT_EQ(run.status, 0) << run.output;
        const miImg_image img = zelray::read_exr(test_dir() + "/out.exr");
        ASSERT_EQ(img.width, 4);
        ASSERT_EQ(img.height, 3);
        for (const miColor &px : img.pixels) {
            EXPECT_NEAR(px.r, c.expected, 1e-6) << c.order;
            EXPECT_NEAR(px.b, c.expected, 1e-6) << c.order;
        }
    }
}

TEST(Protocol, AShaderEndingTheProcessInItsInitEndsItCleanly)
{
    // The shapes are built while the inits run. An init that ends the
    // process at any moment of that build must end it with the shader's own
    // status, not an abort in the tracer's teardown.
    const char *scene = R"(
[options]
resolution = [2, 2]
library = "@PROBE@"
declarations = "@PROBE_MI@"

[camera]
position = [0, 5, 0]
target = [0, 0, 0]
up = [0, 0, -1]

[shader.quit]
use = "probe_material"
mode = 11
marker = @WAIT@

[object.ground]
type = "grid"
size = [10, 10]
cells = [300, 300]
material = "quit"
)";
    for (const char *threads : {"15", "4", "1"}) {
        for (int wait_us = 0; wait_us <= 3000; wait_us += 200) {
            std::string text = scene;
            text.replace(text.find("@WAIT@"), 6, std::to_string(wait_us));
            const ProgramRun r = run_zelray(
                {write_scene("exit.toml", text), "--threads", threads, "--quiet", "-o", test_dir() + "/x.exr"});
            EXPECT_EQ(r.status, 3) << threads << " threads, exit after " << wait_us << " us: " << r.output;
        }
    }
}

TEST(Protocol, EachShaderIsTimedWithoutTheShadersItTracedIntoAndTheTilesKeepTheirThreadsBusy)
{
    // The outer surface is busy 200 us a call and then traces on to the
    // inner one, busy 2000 us a call.
    const char *scene = R"(
[options]
resolution = [2, 2]
samples = 2
library = "@PROBE@"
declarations = "@PROBE_MI@"

[camera]
position = [0, 5, 0]
target = [0, 0, 0]
up = [0, 0, -1]

[shader.outer]
use = "probe_material"
mode = 12
marker = 200

[shader.inner]
use = "probe_material"
mode = 12
marker = 2000

[object.top]
type = "plane"
size = [10, 10]
translate = [0, 1, 0]
material = "outer"

[object.bottom]
type = "plane"
size = [10, 10]
material = "inner"
)";
    for (int threads : {1, 3}) {
        const Rendered r = render(write_scene("timed.toml", scene), threads);
        const zelray::ShaderStats &outer = r.stats.shaders[0], &inner = r.stats.shaders[1];
        ASSERT_EQ(outer.calls, 8) << threads;
        ASSERT_EQ(inner.calls, 8) << threads;
        EXPECT_GE(outer.seconds, 8 * 200e-6) << threads;
        EXPECT_GE(inner.seconds, 8 * 2000e-6) << threads;
        // Had the inner calls counted in the outer's time, it would be the larger.
        EXPECT_LT(outer.seconds, 0.6 * inner.seconds) << threads;
        // The frame is one tile: its calls fit in the pixel time (taken from
        // another clock), and one thread is busy for about all of it,
        // whatever the count.
        EXPECT_LE(outer.seconds + inner.seconds, r.stats.pixel_seconds * 1.01) << threads;
        EXPECT_EQ(r.stats.threads, threads);
        EXPECT_GE(r.stats.pixel_busy_seconds, 0.8 * r.stats.pixel_seconds) << threads;
        EXPECT_LE(r.stats.pixel_busy_seconds, 1.01 * r.stats.pixel_seconds) << threads;
        EXPECT_GE(r.stats.pixel_busy_seconds, outer.seconds + inner.seconds) << threads;
    }
}
