// Broken inputs that once crashed a render, or gave a wrong picture with no
// word: each row runs the built program on one broken input and expects its
// exit status (2: a mistake in the command line or the input, 1: a failure
// while working) and a part of its message. Nothing may abort.
//
// Broken inputs covered elsewhere, not repeated here:
//   tests/host/scene_errors_test.cpp   scene syntax, unknown names, wrong types, missing files, bad options
//   tests/ocean/grid_file_test.cpp     truncated, oversized and negative-count wave-grid files
//   tests/cloud/lwc_file_test.cpp      truncated and oversized density files
//   tests/tools/*_format_test.cpp      the tools' readers on truncated and oversized files
//   tests/tools/cli_test.cpp           the tools' command lines
//   tests/framework/declarations_test.cpp  declarations files
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "zelray_fixture.h"

using namespace zeltest;

namespace {

// A scene that renders; each row changes one line of it. Both libraries are
// loaded so that rows can use the probe shaders and the real ones.
const char *kScene = R"([options]
resolution = [4, 4]
library = ["@PROBE@", "@LIBRARY@"]
declarations = ["@PROBE_MI@", "@MI@"]
environment = [0, 0, 0]
[camera]
position = [0, 2, 5]
target = [0, 0, 0]
up = [0, 1, 0]
fov = 40
volume = "air"
[light.sun]
direction = [0, -1, -0.3]
color = [1, 1, 1]
[shader.air]
use = "probe_volume"
factor = 1
add = [0, 0, 0]
[shader.paint]
use = "probe_material"
color = [0.5, 0.5, 0.5]
lights = ["sun"]
[object.ground]
type = "grid"
size = [4, 4]
scale = 1
rotate = [0, 0, 0]
translate = [0, 0, 0]
material = "paint"
[object.box]
type = "box"
size = [1, 1, 1]
translate = [1, 0.5, 0]
[object.ball]
type = "sphere"
radius = 1
translate = [-1, 1, 0]
[output]
images = ["@DIR@/out.png"]
)";

enum class Program { Zelray, Ktg, Lwc };

struct Row {
    const char *name;
    Program program;
    // zelray: the scene's line `from` becomes `to` (from empty: `to` is
    // appended); the scene's path is the first argument.
    const char *from;
    const char *to;
    std::vector<std::string> args;  // @SCENE@, @DIR@ are replaced
    int status;
    // Part of the message; @SCENE@ is the scene's path, @LINE@ the changed line.
    const char *message;
};

const Row kRows[] = {
    // Non-finite or huge numbers of the camera and lights once reached the
    // tracer, which aborted.
    {"camera_position_inf", Program::Zelray, "position = [0, 2, 5]", "position = [0, 2, inf]", {}, 2,
     "@SCENE@:@LINE@: position must be a finite number, found inf"},
    {"camera_position_nan", Program::Zelray, "position = [0, 2, 5]", "position = [nan, 2, 5]", {}, 2,
     "@SCENE@:@LINE@: position must be a finite number, found nan"},
    {"camera_position_huge", Program::Zelray, "position = [0, 2, 5]", "position = [0, 2, 1e20]", {}, 2,
     "@SCENE@:@LINE@: position must be within -1e12 and 1e12, found 1e+20"},
    {"camera_target_nan", Program::Zelray, "target = [0, 0, 0]", "target = [0, nan, 0]", {}, 2,
     "@SCENE@:@LINE@: target must be a finite number"},
    {"camera_target_huge", Program::Zelray, "target = [0, 0, 0]", "target = [-2e12, 0, 0]", {}, 2,
     "@SCENE@:@LINE@: target must be within -1e12 and 1e12"},
    {"camera_up_inf", Program::Zelray, "up = [0, 1, 0]", "up = [0, -inf, 0]", {}, 2,
     "@SCENE@:@LINE@: up must be a finite number, found -inf"},
    {"camera_fov_nan", Program::Zelray, "fov = 40", "fov = nan", {}, 2, "@SCENE@:@LINE@: fov must be a finite number"},
    {"light_direction_nan", Program::Zelray, "direction = [0, -1, -0.3]", "direction = [0, nan, -0.3]", {}, 2,
     "@SCENE@:@LINE@: direction must be a finite number"},
    {"light_direction_huge", Program::Zelray, "direction = [0, -1, -0.3]", "direction = [0, -1e300, 0]", {}, 2,
     "@SCENE@:@LINE@: direction must be within -1e12 and 1e12"},
    {"light_colour_inf", Program::Zelray, "color = [1, 1, 1]", "color = [1, inf, 1]", {}, 2,
     "@SCENE@:@LINE@: color must be a finite number"},
    {"light_colour_huge", Program::Zelray, "color = [1, 1, 1]", "color = [1, 1, 1e30]", {}, 2,
     "@SCENE@:@LINE@: color must be within -1e12 and 1e12"},
    {"environment_nan", Program::Zelray, "environment = [0, 0, 0]", "environment = [0, 0, 0, nan]", {}, 2,
     "@SCENE@:@LINE@: environment must be a finite number"},
    // Objects: sizes and radii greater than 0, transforms finite, and the
    // placed object within the coordinates the tracer can work with.
    {"grid_size_nan", Program::Zelray, "size = [4, 4]", "size = [4, nan]", {}, 2,
     "@SCENE@:@LINE@: size must be a finite number"},
    {"grid_size_zero", Program::Zelray, "size = [4, 4]", "size = [0, 4]", {}, 2,
     "@SCENE@:@LINE@: every size must be greater than 0"},
    {"box_size_negative", Program::Zelray, "size = [1, 1, 1]", "size = [1, -1, 1]", {}, 2,
     "@SCENE@:@LINE@: every size must be greater than 0"},
    {"box_size_huge", Program::Zelray, "size = [1, 1, 1]", "size = [1, 1e20, 1]", {}, 2,
     "@SCENE@:@LINE@: every size must be within -1e12 and 1e12"},
    {"sphere_radius_zero", Program::Zelray, "radius = 1", "radius = 0", {}, 2,
     "@SCENE@:@LINE@: radius must be greater than 0"},
    {"sphere_radius_inf", Program::Zelray, "radius = 1", "radius = inf", {}, 2,
     "@SCENE@:@LINE@: radius must be a finite number"},
    {"scale_nan", Program::Zelray, "scale = 1", "scale = nan", {}, 2, "@SCENE@:@LINE@: scale must be a finite number"},
    {"scale_tiny", Program::Zelray, "scale = 1", "scale = [1, 1e-20, 1]", {}, 2,
     "@SCENE@:@LINE@: scale must be between 1e-12 and 1e12 in size"},
    {"rotate_inf", Program::Zelray, "rotate = [0, 0, 0]", "rotate = [0, inf, 0]", {}, 2,
     "@SCENE@:@LINE@: rotate (degrees about x, y, z) must be a finite number"},
    {"translate_huge", Program::Zelray, "translate = [0, 0, 0]", "translate = [1e13, 0, 0]", {}, 2,
     "@SCENE@:@LINE@: translate must be within -1e12 and 1e12"},
    // Each number is in range, the placed grid is not: half of 4, scaled by 1e12.
    {"placed_object_too_far", Program::Zelray, "scale = 1", "scale = 1e12", {}, 2,
     "object 'ground' reaches -2e+12 once scaled, rotated and moved"},
    // Shader parameters are single-precision floats: finite, and within range.
    {"scalar_parameter_nan", Program::Zelray, "factor = 1", "factor = nan", {}, 2,
     "@SCENE@:@LINE@: parameter 'factor' (scalar) must be a finite number"},
    {"scalar_parameter_too_large_for_float", Program::Zelray, "factor = 1", "factor = 1e39", {}, 2,
     "@SCENE@:@LINE@: parameter 'factor' (scalar) must fit a single-precision float"},
    {"colour_parameter_inf", Program::Zelray, "add = [0, 0, 0]", "add = [0, 0, inf]", {}, 2,
     "@SCENE@:@LINE@: parameter 'add' (color) must be a finite number"},
    {"colour_parameter_too_large_for_float", Program::Zelray, "color = [0.5, 0.5, 0.5]", "color = [0.5, -1e300, 0.5]",
     {}, 2, "@SCENE@:@LINE@: parameter 'color' (color) must fit a single-precision float"},
    {"vector_parameter_nan", Program::Zelray, "", "[shader.cloud]\nuse = \"zel_cloud_shader\"\ncentre = [0, nan, 0]", {},
     2, "parameter 'centre' (vector) must be a finite number"},
    // A folder as the scene once rendered nothing and exited 0.
    {"folder_as_scene", Program::Zelray, nullptr, nullptr, {"@DIR@"}, 2, "@DIR@:0: this is a folder, not a scene file"},
    // Mistakes in the command line, CLI11's own checks included.
    {"unknown_option", Program::Zelray, "", "", {"--colour"}, 2, "--colour"},
    {"spp_not_a_number", Program::Zelray, "", "", {"--spp", "many"}, 2, "--spp"},
    {"threads_zero", Program::Zelray, "", "", {"--threads", "0"}, 2, "--threads"},
    {"no_scene", Program::Zelray, nullptr, nullptr, {}, 2, "scene is required"},
    {"exposure_nan", Program::Zelray, "", "", {"--exposure", "nan"}, 2, "zelray: --exposure must be a finite number"},
    {"exposure_out_of_range", Program::Zelray, "", "", {"--exposure", "inf"}, 2, "--exposure"},
    // A failure while working: the image cannot be written (its folder is a file).
    {"image_not_writable", Program::Zelray, "images = [\"@DIR@/out.png\"]", "images = [\"@DIR@/blocker/out.png\"]", {},
     1, "cannot write"},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The scene with the row's change, and the line the change is on.
std::pair<std::string, int> edited(const Row &r)
{
    std::string text = kScene;
    const std::string from = r.from, to = r.to;
    std::size_t at;
    if (from.empty()) {
        at = text.size();
        text += to + "\n";
    } else {
        at = text.find(from + "\n");
        if (at == std::string::npos)
            ADD_FAILURE() << "no line '" << from << "' in the scene";
        else
            text.replace(at, from.size(), to);
    }
    const int line = 1 + (int)std::count(text.begin(), text.begin() + (long)std::min(at, text.size()), '\n');
    return {text, line};
}

std::string program_path(Program p)
{
    switch (p) {
    case Program::Zelray: return ZEL_ZELRAY_BINARY;
    case Program::Ktg: return ZEL_KTG_BINARY;
    case Program::Lwc: return ZEL_LWC_BINARY;
    }
    return "";
}

}  // namespace

class BadInput : public ::testing::TestWithParam<Row> {};

TEST_P(BadInput, RefusedWithItsExitStatusAndMessage)
{
    const Row &r = GetParam();
    write_file("blocker", "a file where a folder is expected\n");
    std::vector<std::string> args;
    std::string scene;
    int line = 0;
    if (r.program == Program::Zelray && r.from != nullptr) {
        const auto [text, at] = edited(r);
        scene = write_scene("scene.toml", text);
        line = at;
        args.push_back(scene);
    }
    for (const auto &a : r.args)
        args.push_back(replaced(a, "@DIR@", test_dir()));
    const ProgramRun run = run_program(program_path(r.program), args);

    EXPECT_EQ(run.status, r.status) << run.output;
    const std::string expected =
        replaced(replaced(replaced(r.message, "@SCENE@", scene), "@LINE@", std::to_string(line)), "@DIR@", test_dir());
    EXPECT_NE(run.output.find(expected), std::string::npos) << "expected '" << expected << "' in: " << run.output;
    if (!scene.empty() && *r.to != '\0' && r.status == 2) {
        // A mistake in a scene is one line, and nothing is rendered.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
        EXPECT_FALSE(std::filesystem::exists(test_dir() + "/out.png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The rows are told apart by their one change: the scene as it stands renders.
TEST(BadInputBaseline, TheUneditedSceneRenders)
{
    const std::string scene = write_scene("scene.toml", kScene);
    const ProgramRun run = run_zelray({scene, "--quiet"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::filesystem::exists(test_dir() + "/out.png"));
}
