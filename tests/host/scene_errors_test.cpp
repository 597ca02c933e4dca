// Every mistake in a scene is one message naming the file and the line, the
// program exits with status 2, and nothing is rendered.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zelray_fixture.h"

using namespace zeltest;

namespace {

// A correct scene; each case changes one line of it (line numbers count from 1).
const char *kGood = R"([options]
resolution = [4, 4]
library = "@PROBE@"
declarations = "@PROBE_MI@"
[camera]
position = [0, 2, 5]
target = [0, 0, 0]
volume = "air"
[light.sun]
direction = [0, -1, 0]
[shader.air]
use = "probe_volume"
id = 1
[shader.paint]
use = "probe_material"
lights = ["sun"]
file = "data/values"
[object.ground]
type = "grid"
size = [4, 4]
material = "paint"
[output]
images = ["@DIR@/out.png"]
)";

// One row of the table: a single edit to kGood and the message it must cause. The program's whole
// output is checked against `expected_line` and `expected`, so a row should bring in one mistake
// only.
struct Case {
    const char *name;
    int line;              // the line to replace (0: append `text`)
    const char *text;      // its new text
    int expected_line;     // in the message
    const char *expected;  // part of the message
};

const Case kCases[] = {
    {"toml_syntax", 6, "position = = [0, 2, 5]", 6, "parsing"},
    {"unknown_table", 0, "[lights.sun]", 24, "unknown key 'lights'"},
    {"unknown_camera_key", 7, "taget = [0, 0, 0]", 7, "unknown key 'taget' in [camera]"},
    {"unknown_shader", 15, "use = \"probe_materiel\"", 15, "unknown shader 'probe_materiel'"},
    {"unknown_parameter", 16, "light = [\"sun\"]", 16, "has no parameter 'light'"},
    {"wrong_type", 13, "id = \"one\"", 13, "parameter 'id' (integer) must be an integer"},
    {"scalar_for_integer", 13, "id = 1.5", 13, "must be an integer"},
    {"unknown_light", 16, "lights = [\"moon\"]", 16, "no light named 'moon'"},
    {"missing_data_file", 17, "file = \"data/nothing\"", 17, "missing file"},
    {"unknown_material", 21, "material = \"pain\"", 21, "no shader named 'pain'"},
    {"volume_as_material", 21, "material = \"air\"", 21, "cannot be the material"},
    {"material_as_volume", 8, "volume = \"paint\"", 8, "cannot be the camera's volume"},
    {"bad_object_type", 19, "type = \"torus\"", 19, "unknown object type 'torus'"},
    {"bad_resolution", 2, "resolution = [4]", 2, "resolution must be [width, height]"},
    {"zero_width", 2, "resolution = [0, 4]", 2, "the width must be between 1 and 16384"},
    {"bad_image_extension", 23, "images = [\"@DIR@/out.jpg\"]", 23, "must end in .exr or .png"},
    {"format_in_image_name", 23, "images = [\"@DIR@/out%s.png\"]", 23, "only %d"},
    {"frames_overwrite", 0, "[options.x]", 0, ""},  // replaced below
    {"missing_library", 3, "library = \"@DIR@/libnothing.so\"", 3, "no shader library"},
    {"missing_declarations", 4, "declarations = \"@DIR@/nothing.mi\"", 4, "no declarations file"},
    {"no_entry_point", 4, "declarations = [\"@PROBE_MI@\", \"@DIR@/extra.mi\"]", 14, "no library has its entry point"},
    {"missing_use", 15, "id = 3", 14, "needs 'use'"},
    {"light_without_direction", 10, "color = [1, 1, 1]", 9, "needs a direction"},
    {"camera_looks_nowhere", 7, "target = [0, 2, 5]", 5, "position and target must differ"},
    {"grid_with_radius", 20, "radius = 2", 20, "only a sphere has a radius"},
    {"bad_frames", 2, "frames = \"3-1\"", 2, "runs backwards"},
};

// Returns kGood with the one edit of `c` made. The @...@ markers are left as they stand, both in
// the scene and in the new text.
std::string edited(const Case &c)
{
    std::stringstream in(kGood);
    std::string out, line;
    int n = 0;
    // getline drops the newline and the loop puts one back, so the text keeps its line count and
    // the numbers in the table stay true.
    while (std::getline(in, line)) {
        ++n;
        out += (n == c.line ? std::string(c.text) : line) + "\n";
    }
    if (c.line == 0)
        out += std::string(c.text) + "\n";
    return out;
}

}  // namespace

// The fixture has no state of its own; it only carries one row of kCases into the test body.
class SceneErrors : public ::testing::TestWithParam<Case> {};

TEST_P(SceneErrors, OneMessageWithFileAndLineAndExitStatusTwo)
{
    // A copy, since the frames_overwrite row has its expected line and message filled in below.
    Case c = GetParam();
    std::string text;
    if (std::string(c.name) == "frames_overwrite") {
        // Several frames, an image name without a frame field.
        text = std::string(kGood);
        text.replace(text.find("resolution = [4, 4]"), 19, "resolution = [4, 4]\nframes = \"1-3\"");
        c.expected_line = 24;
        c.expected = "every frame would overwrite";
    } else {
        text = edited(c);
    }
    // Written for each row so that the data file kGood names is there and the row's edit stays the
    // only mistake.
    write_file("data/values.0001.txt", "1\n");
    // Only the no_entry_point row names this file. It declares a shader that the row expects no
    // library to implement.
    write_file("extra.mi", "declare shader color \"probe_absent\" ( integer \"id\" ) apply material end declare\n");
    if (std::string(c.name) == "no_entry_point") {
        text.replace(text.find("use = \"probe_material\""), 22, "use = \"probe_absent\"");
        text.replace(text.find("lights = [\"sun\"]\nfile = \"data/values\""), 37, "id = 2");
    }
    const std::string path = write_scene("scene.toml", text);
    const ProgramRun run = run_zelray({path});
    EXPECT_EQ(run.status, 2) << run.output;
    // One message, one line.
    ASSERT_FALSE(run.output.empty());
    // The first newline must also be the last character, so a second line fails. Empty output has
    // to be ruled out before this: size() - 1 would wrap round to npos, which is also what find
    // returns, and the check would pass.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    const std::string where = path + ":" + std::to_string(c.expected_line) + ": ";
    // rfind from position 0 can match only at the start, so this tests that the output begins with
    // "<path>:<line>: ".
    EXPECT_EQ(run.output.rfind(where, 0), 0u) << "expected '" << where << "' in: " << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(test_dir() + "/out.png")) << "rendered from a broken scene";
}

// Names each test after its row, so a failure shows which mistake it was. GoogleTest wants these
// names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SceneErrors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Gives the table its meaning: kGood itself loads and writes out.png, so a failing row is down to
// its edit, and a missing out.png there really means nothing was rendered.
TEST(SceneErrorsBaseline, TheUneditedSceneRendersAndWritesItsImage)
{
    write_file("data/values.0001.txt", "1\n");
    const std::string path = write_scene("scene.toml", kGood);
    const ProgramRun run = run_zelray({path, "--quiet"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::filesystem::exists(test_dir() + "/out.png"));
}

TEST(CommandLine, MistakesInOptionsExitWithStatusTwo)
{
    write_file("data/values.0001.txt", "1\n");
    const std::string path = write_scene("scene.toml", kGood);
    // Local because the arguments hold the scene's path, known only at run time. The scene is
    // correct here, so the mistake lies in the options, or in the last row in the path itself. A
    // bad image name given with -o is reported as "-o:0:", the option standing where the file
    // would.
    struct Case {
        std::vector<std::string> args;
        const char *expected;
    } cases[] = {
        {{path, "--frames", "1-x"}, "expected frames"},
        {{path, "--res", "64by48"}, "--res must be WxH"},
        {{path, "--res", "0x48"}, "--res must be WxH"},
        {{path, "--spp", "0"}, "spp"},
        {{path, "-o", test_dir() + "/out.%s.png"}, "only %d"},
        {{path, "-o", test_dir() + "/out.png", "--frames", "1,2"}, "every frame would overwrite"},
        {{path, "-o", test_dir() + "/out.jpg"}, "-o:0: an image must end in .exr or .png"},
        {{test_dir() + "/absent.toml"}, "no such scene file"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = run_zelray(c.args);
        EXPECT_EQ(run.status, 2) << c.args.back() << ": " << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    }
    // One check after the loop is enough: the runs share a directory, so an image left by an
    // earlier one would still be here.
    EXPECT_FALSE(std::filesystem::exists(test_dir() + "/out.png"));
}

// Frames 1-5:2 are 1, 3 and 5, and data files are written for just those.
TEST(CommandLine, OverridesReplaceTheScenesSettings)
{
    write_file("data/values.0001.txt", "1\n");
    write_file("data/values.0003.txt", "3\n");
    write_file("data/values.0005.txt", "5\n");
    const std::string path = write_scene("scene.toml", kGood);
    const ProgramRun run =
        run_zelray({path, "--quiet", "--frames", "1-5:2", "--res", "8x6", "--spp", "2", "--threads", "2", "-o",
                    test_dir() + "/frame.####.exr", "-o", test_dir() + "/frame_%03d.png", "--stats"});
    ASSERT_EQ(run.status, 0) << run.output;
    // Frame 3, for example, must give frame.0003.exr from the #### pattern and frame_003.png from
    // %03d, so both -o options take effect in each frame.
    for (int f : {1, 3, 5}) {
        char exr[64], png[64];
        std::snprintf(exr, sizeof exr, "/frame.%04d.exr", f);
        std::snprintf(png, sizeof png, "/frame_%03d.png", f);
        EXPECT_TRUE(std::filesystem::exists(test_dir() + exr)) << exr;
        EXPECT_TRUE(std::filesystem::exists(test_dir() + png)) << png;
    }
    // Frame 2 is skipped by the step, and out.png is the scene's own image, which the -o options
    // replace rather than add to.
    EXPECT_FALSE(std::filesystem::exists(test_dir() + "/frame.0002.exr"));
    EXPECT_FALSE(std::filesystem::exists(test_dir() + "/out.png"));
    // 8x6 pixels, 2 samples, 3 frames.
    EXPECT_NE(run.output.find("eye          288"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("blocks not released: 0"), std::string::npos) << run.output;
}

void with_extra_declarations(std::string &scene)
{
    const std::string from = "declarations = \"@PROBE_MI@\"";
    scene.replace(scene.find(from), from.size(), "declarations = [\"@PROBE_MI@\", \"@DIR@/extra.mi\"]");
}

// A declared default that its type cannot hold is refused where the shader
// is used, before anything reads a block.
TEST(DeclaredDefaults, ThatDoNotFitTheirTypeAreRefused)
{
    // The numbers lie just outside their types or far beyond: 1e10 and -3000000000 do not fit 32
    // bits, and 1e39 is above the largest float, about 3.4e38. In the color and vector rows a
    // single bad component is enough.
    struct Case {
        const char *param;     // the declared parameter, default included
        const char *expected;  // part of the message
    } cases[] = {
        {"integer \"n\" default 1e10", "default for 'n' that is not a integer: '1e10'"},
        {"integer \"n\" default -3000000000", "default for 'n' that is not a integer"},
        {"integer \"n\" default 2.5", "default for 'n' that is not a integer"},
        {"integer \"n\" default nan", "default for 'n' that is not a integer"},
        {"scalar \"s\" default nan", "default for 's' that is not a scalar"},
        {"scalar \"s\" default inf", "default for 's' that is not a scalar"},
        {"scalar \"s\" default 1e39", "default for 's' that is not a scalar"},
        {"color \"c\" default 1 nan 1", "default for 'c' that is not a color"},
        {"vector \"v\" default 0 0 -1e300", "default for 'v' that is not a vector"},
    };
    write_file("data/values.0001.txt", "1\n");
    for (const auto &c : cases) {
        write_file("extra.mi", std::string("declare shader color \"probe_defaults\" ( ") + c.param +
                                   " ) apply material end declare\n");
        std::string text = kGood;
        with_extra_declarations(text);
        text += "[shader.odd]\nuse = \"probe_defaults\"\n";
        const std::string path = write_scene("scene.toml", text);
        const ProgramRun run = run_zelray({path});
        EXPECT_EQ(run.status, 2) << c.param << ": " << run.output;
        EXPECT_NE(run.output.find(path + ":24: shader 'probe_defaults' declares a " + c.expected), std::string::npos)
            << c.param << ": " << run.output;
    }
    // The same declaration with a default that fits loads.
    write_file("extra.mi",
               "declare shader color \"probe_defaults\" ( integer \"n\" default -7, scalar \"s\" default 1e30 ) "
               "apply material end declare\n");
    // The counterpart to the table: -7 and 1e30 are in range, so the refusals above come from the
    // values and not from declaring defaults as such.
    std::string text = kGood;
    with_extra_declarations(text);
    text += "[shader.odd]\nuse = \"probe_defaults\"\n";
    const ProgramRun run = run_zelray({write_scene("scene.toml", text), "--quiet"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("declares a default"), std::string::npos) << run.output;
}

// A mistake in a declarations file the scene brings in is named twice: the
// scene's line that brings it in, then the place in that file.
TEST(Declarations, MistakesAreNamedAtTheScenesLineAndInTheirFile)
{
    write_file("data/values.0001.txt", "1\n");
    const std::string extra = test_dir() + "/extra.mi";
    // The first row declares again a name the scene's first declarations file already has; the
    // second leaves out a parameter's name. Nothing in the scene uses probe_other, so that mistake
    // must be found on reading the declarations.
    struct Case {
        const char *extra_mi;  // the second declarations file
        std::string expected;  // the whole message after "<scene>:4: "
    } cases[] = {
        {"declare shader color \"probe_material\" ( integer \"id\" ) apply material end declare\n",
         "shader 'probe_material' is declared twice (again in " + extra + ":1)"},
        {"declare shader color \"probe_other\" ( integer ) apply material end declare\n",
         "in declarations: " + extra + ":1: expected the quoted parameter name, found ')'"},
    };
    for (const auto &c : cases) {
        write_file("extra.mi", c.extra_mi);
        std::string text = kGood;
        with_extra_declarations(text);
        const std::string path = write_scene("scene.toml", text);
        const ProgramRun run = run_zelray({path});
        EXPECT_EQ(run.status, 2) << run.output;
        // Compares the whole output, so an extra message or a missing newline fails too.
        EXPECT_EQ(run.output, path + ":4: " + c.expected + "\n");
    }
}

// A scene's text read from memory (as the fuzz targets do) loads as its file
// does: relative paths from the folder of the path it is given, and mistakes
// named by that path.
TEST(SceneText, LoadsAsTheFileItStandsFor)
{
    write_file("data/values.0001.txt", "1\n");
    const std::string path = write_scene("scene.toml", kGood);
    // Read back from the written file instead of taken from kGood, so both loads start from the
    // same text.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zelray::SceneDefaults defaults;
    const zelray::Scene from_file = zelray::load_scene(path, defaults);
    const zelray::Scene from_text = zelray::load_scene_text(text, path, defaults);
    ASSERT_EQ(from_text.shaders.size(), from_file.shaders.size());
    // Shaders keep the scene's order: air is 0 and paint is 1. Paint's one string is `file`, whose
    // relative path must come out under the scene's folder.
    ASSERT_EQ(from_text.shaders[1].strings.size(), 1u);
    EXPECT_EQ(from_text.shaders[1].strings[0].value, test_dir() + "/data/values");
    EXPECT_EQ(from_text.shaders[1].block, from_file.shaders[1].block);
    EXPECT_EQ(from_text.images, from_file.images);
    EXPECT_EQ(from_text.camera.position.z, 5);

    std::string broken = text;
    broken.replace(broken.find("position = [0, 2, 5]"), 20, "position = [0, 2, nan]");
    try {
        zelray::load_scene_text(broken, path, defaults);
        ADD_FAILURE() << "a nan position was accepted";
    } catch (const zelray::SceneError &e) {
        // The broken text was never written to disk; the name can come only from the path passed
        // in.
        EXPECT_EQ(e.file, path);
        EXPECT_EQ(e.line, 6);
    }
}
