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
//   tests/ocean/grid_file_test.cpp, ocean_declared_defaults_test.cpp  each non-finite grid field, the declared scale
//   tests/air/air_guard_test.cpp       air set-ups that would divide by zero
//   tests/farm/frames_test.cpp         the frame grammar
//   fuzz/                              the readers and the scene loader on arbitrary bytes
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/images.h"
#include "tests/ocean/grid_file_writer.h"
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

// The sea with the real shaders over a small wave grid, "sea.0001.ktg" in
// the scene's folder (written by each row's `prepare`, a sound one unless
// the row says otherwise).
const char *kSea = R"([options]
resolution = [8, 6]
library = "@LIBRARY@"
declarations = "@MI@"
[camera]
position = [0, 3, 10]
target = [0, 0, 0]
volume = "air"
[light.sun]
direction = [0, -0.5, -1]
[shader.air]
use = "zel_air_shader"
lights = ["sun"]
[shader.waves]
use = "zel_ocean_displacer"
base_name = "sea"
scale = 1
[shader.ocean]
use = "zel_ocean_shader"
lights = ["sun"]
water_type = 2
[object.sea]
type = "grid"
size = [20, 20]
cells = [8, 8]
material = "ocean"
displace = "waves"
[output]
images = ["@DIR@/out.exr"]
)";

// A cloud box over the density file "cumulus.lwc" in the scene's folder.
const char *kCloud = R"([options]
resolution = [8, 6]
library = "@LIBRARY@"
declarations = "@MI@"
[camera]
position = [0, 0, 30]
target = [0, 0, 0]
volume = "air"
[light.sun]
direction = [0, -1, -0.3]
[shader.air]
use = "zel_air_shader"
lights = ["sun"]
[shader.box]
use = "zel_cloud_surface"
[shader.cumulus]
use = "zel_cloud_shader"
res_x = 8
res_y = 8
res_z = 8
size_x = 10
size_y = 10
size_z = 10
base_name = "cumulus"
lights = ["sun"]
mean_free_path = [1, 1, 1]
scatter_color = [1, 1, 1]
[object.cloud]
type = "box"
size = [10, 10, 10]
material = "box"
volume = "cumulus"
[output]
images = ["@DIR@/out.exr"]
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
    // Text the output must not hold ("not finite": no sample was NaN or infinite).
    const char *absent = nullptr;
    const char *base = kScene;
    void (*prepare)() = nullptr;                  // writes the row's data files
    const char *append = nullptr;                 // more of the scene, after the change
    bool (*holds)(const ProgramRun &) = nullptr;  // what else the run must show
};

// From --stats: the ocean shader was called, so the sea is in the picture
// (a sea of NaN vertices is no surface, and the sky shows through).
bool sea_shaded(const ProgramRun &run)
{
    const std::size_t at = run.output.find(" zel_ocean_shader ");
    if (at == std::string::npos)
        return false;
    const std::size_t calls = run.output.find(" calls", at);
    const std::size_t from = run.output.find_last_of(' ', calls - 1);
    return calls != std::string::npos && std::stoll(run.output.substr(from + 1, calls - from - 1)) > 0;
}

// The written EXR holds only finite values (an output shader's NaN is past
// the sample count).
bool image_finite(const ProgramRun &)
{
    const miImg_image image = zelray::read_exr(test_dir() + "/out.exr");
    for (const miColor &c : image.pixels)
        if (!std::isfinite(c.r) || !std::isfinite(c.g) || !std::isfinite(c.b) || !std::isfinite(c.a))
            return false;
    return !image.pixels.empty();
}

void write_grid(const gridfile::Content &c)
{
    const auto bytes = gridfile::encode(c, gridfile::Variant::native);
    write_file("sea.0001.ktg", std::string(bytes.begin(), bytes.end()));
}

gridfile::Content sound_grid()
{
    gridfile::Content c;
    c.nx = c.ny = 4;
    c.samples = {0.1f, -0.2f, 0.3f, 0.0f, -0.1f, 0.2f, 0.1f, -0.3f, 0.2f, 0.0f, -0.2f, 0.1f, 0.0f, 0.3f, -0.1f, 0.2f};
    return c;
}

void sound() { write_grid(sound_grid()); }

// An 8 x 8 x 8 density file, big-endian: counts, range, then codes; a
// denser core in the middle.
void write_density(float lo, float hi)
{
    std::string bytes;
    auto word = [&](std::uint32_t v, int size) {
        for (int i = size - 1; i >= 0; --i)
            bytes += (char)(v >> (8 * i) & 0xff);
    };
    auto real = [&](float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        word(u, 4);
    };
    for (int k = 0; k < 3; ++k)
        word(8, 4);
    real(lo);
    real(hi);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k) {
                const bool core = i > 1 && i < 6 && j > 1 && j < 6 && k > 1 && k < 6;
                word(core ? 0x7fffu : 0x8000u, 2);
            }
    write_file("cumulus.lwc", bytes);
}
void sound_cloud() { write_density(0, 1); }
void cloud_range_nan() { write_density(0, std::nanf("")); }
void cloud_range_inf() { write_density(-INFINITY, 1); }
void cloud_file_is_folder() { std::filesystem::create_directories(test_dir() + "/cumulus.lwc"); }
void offset_nan()
{
    auto c = sound_grid();
    c.offset_x = std::nan("");
    write_grid(c);
}
void inv_cell_inf()
{
    auto c = sound_grid();
    c.inv_cell_y = INFINITY;
    write_grid(c);
}
void sample_nan()
{
    auto c = sound_grid();
    c.samples[5] = std::nanf("");
    write_grid(c);
}
void wall_inf()
{
    auto c = sound_grid();
    c.walls = {{0, 0, 1, 0}, {0, 0, -INFINITY, 0}};
    write_grid(c);
}
void curved_without_radius()
{
    auto c = sound_grid();
    c.curvature = 1;
    c.radius = 0;
    write_grid(c);
}

const Row kRows[] = {
    // Non-finite or huge numbers of the camera and lights once reached the
    // tracer, which aborted.
    {"camera_position_inf",
     Program::Zelray,
     "position = [0, 2, 5]",
     "position = [0, 2, inf]",
     {},
     2,
     "@SCENE@:@LINE@: position must be a finite number, found inf"},
    {"camera_position_nan",
     Program::Zelray,
     "position = [0, 2, 5]",
     "position = [nan, 2, 5]",
     {},
     2,
     "@SCENE@:@LINE@: position must be a finite number, found nan"},
    {"camera_position_huge",
     Program::Zelray,
     "position = [0, 2, 5]",
     "position = [0, 2, 1e20]",
     {},
     2,
     "@SCENE@:@LINE@: position must be within -1e12 and 1e12, found 1e+20"},
    {"camera_target_nan",
     Program::Zelray,
     "target = [0, 0, 0]",
     "target = [0, nan, 0]",
     {},
     2,
     "@SCENE@:@LINE@: target must be a finite number"},
    {"camera_target_huge",
     Program::Zelray,
     "target = [0, 0, 0]",
     "target = [-2e12, 0, 0]",
     {},
     2,
     "@SCENE@:@LINE@: target must be within -1e12 and 1e12"},
    {"camera_up_inf",
     Program::Zelray,
     "up = [0, 1, 0]",
     "up = [0, -inf, 0]",
     {},
     2,
     "@SCENE@:@LINE@: up must be a finite number, found -inf"},
    {"camera_fov_nan", Program::Zelray, "fov = 40", "fov = nan", {}, 2, "@SCENE@:@LINE@: fov must be a finite number"},
    {"light_direction_nan",
     Program::Zelray,
     "direction = [0, -1, -0.3]",
     "direction = [0, nan, -0.3]",
     {},
     2,
     "@SCENE@:@LINE@: direction must be a finite number"},
    {"light_direction_huge",
     Program::Zelray,
     "direction = [0, -1, -0.3]",
     "direction = [0, -1e300, 0]",
     {},
     2,
     "@SCENE@:@LINE@: direction must be within -1e12 and 1e12"},
    {"light_colour_inf",
     Program::Zelray,
     "color = [1, 1, 1]",
     "color = [1, inf, 1]",
     {},
     2,
     "@SCENE@:@LINE@: color must be a finite number"},
    {"light_colour_huge",
     Program::Zelray,
     "color = [1, 1, 1]",
     "color = [1, 1, 1e30]",
     {},
     2,
     "@SCENE@:@LINE@: color must be within -1e12 and 1e12"},
    {"environment_nan",
     Program::Zelray,
     "environment = [0, 0, 0]",
     "environment = [0, 0, 0, nan]",
     {},
     2,
     "@SCENE@:@LINE@: environment must be a finite number"},
    // Objects: sizes and radii greater than 0, transforms finite, and the
    // placed object within the coordinates the tracer can work with.
    {"grid_size_nan",
     Program::Zelray,
     "size = [4, 4]",
     "size = [4, nan]",
     {},
     2,
     "@SCENE@:@LINE@: size must be a finite number"},
    {"grid_size_zero",
     Program::Zelray,
     "size = [4, 4]",
     "size = [0, 4]",
     {},
     2,
     "@SCENE@:@LINE@: every size must be greater than 0"},
    {"box_size_negative",
     Program::Zelray,
     "size = [1, 1, 1]",
     "size = [1, -1, 1]",
     {},
     2,
     "@SCENE@:@LINE@: every size must be greater than 0"},
    {"box_size_huge",
     Program::Zelray,
     "size = [1, 1, 1]",
     "size = [1, 1e20, 1]",
     {},
     2,
     "@SCENE@:@LINE@: every size must be within -1e12 and 1e12"},
    {"sphere_radius_zero",
     Program::Zelray,
     "radius = 1",
     "radius = 0",
     {},
     2,
     "@SCENE@:@LINE@: radius must be greater than 0"},
    {"sphere_radius_inf",
     Program::Zelray,
     "radius = 1",
     "radius = inf",
     {},
     2,
     "@SCENE@:@LINE@: radius must be a finite number"},
    {"scale_nan", Program::Zelray, "scale = 1", "scale = nan", {}, 2, "@SCENE@:@LINE@: scale must be a finite number"},
    {"scale_tiny",
     Program::Zelray,
     "scale = 1",
     "scale = [1, 1e-20, 1]",
     {},
     2,
     "@SCENE@:@LINE@: scale must be between 1e-12 and 1e12 in size"},
    {"rotate_inf",
     Program::Zelray,
     "rotate = [0, 0, 0]",
     "rotate = [0, inf, 0]",
     {},
     2,
     "@SCENE@:@LINE@: rotate (degrees about x, y, z) must be a finite number"},
    {"translate_huge",
     Program::Zelray,
     "translate = [0, 0, 0]",
     "translate = [1e13, 0, 0]",
     {},
     2,
     "@SCENE@:@LINE@: translate must be within -1e12 and 1e12"},
    // Each number is in range, the placed grid is not: half of 4, scaled by 1e12.
    {"placed_object_too_far",
     Program::Zelray,
     "scale = 1",
     "scale = 1e12",
     {},
     2,
     "object 'ground' reaches -2e+12 once scaled, rotated and moved"},
    // Shader parameters are single-precision floats: finite, and within range.
    {"scalar_parameter_nan",
     Program::Zelray,
     "factor = 1",
     "factor = nan",
     {},
     2,
     "@SCENE@:@LINE@: parameter 'factor' (scalar) must be a finite number"},
    {"scalar_parameter_too_large_for_float",
     Program::Zelray,
     "factor = 1",
     "factor = 1e39",
     {},
     2,
     "@SCENE@:@LINE@: parameter 'factor' (scalar) must fit a single-precision float"},
    {"colour_parameter_inf",
     Program::Zelray,
     "add = [0, 0, 0]",
     "add = [0, 0, inf]",
     {},
     2,
     "@SCENE@:@LINE@: parameter 'add' (color) must be a finite number"},
    {"colour_parameter_too_large_for_float",
     Program::Zelray,
     "color = [0.5, 0.5, 0.5]",
     "color = [0.5, -1e300, 0.5]",
     {},
     2,
     "@SCENE@:@LINE@: parameter 'color' (color) must fit a single-precision float"},
    {"vector_parameter_nan",
     Program::Zelray,
     "",
     "[shader.cloud]\nuse = \"zel_cloud_shader\"\ncentre = [0, nan, 0]",
     {},
     2,
     "parameter 'centre' (vector) must be a finite number"},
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
    {"image_not_writable",
     Program::Zelray,
     "images = [\"@DIR@/out.png\"]",
     "images = [\"@DIR@/blocker/out.png\"]",
     {},
     1,
     "cannot write"},

    // Silent blanks: a picture gone wrong with exit 0 and no word.
    // Non-finite samples are counted and named; --strict fails the frame.
    {"nonfinite_samples_reported",
     Program::Zelray,
     "color = [0.5, 0.5, 0.5]",
     "color = [0.5, 0.5, 0.5]\nmode = 8",
     {},
     0,
     "samples were not finite (NaN or infinite), the first in pixel"},
    {"nonfinite_samples_strict",
     Program::Zelray,
     "color = [0.5, 0.5, 0.5]",
     "color = [0.5, 0.5, 0.5]\nmode = 9",
     {"--strict"},
     1,
     "samples were not finite (NaN or infinite)"},
    // The displacer's scale left out (as in the README) once made every vertex NaN.
    {"displacer_scale_left_out",
     Program::Zelray,
     "scale = 1",
     "",
     {"--stats"},
     0,
     "",
     "not finite",
     kSea,
     sound,
     nullptr,
     sea_shaded},
    {"displacer_scale_zero",
     Program::Zelray,
     "scale = 1",
     "scale = 0",
     {},
     1,
     "zel_ocean_displacer: scale is 0, it must be a finite number greater than 0",
     "not finite",
     kSea,
     sound},
    // The aerosol without its height once gave an all-NaN sky.
    {"aerosol_height_left_out",
     Program::Zelray,
     "use = \"zel_air_shader\"",
     "use = \"zel_air_shader\"\naerosol_on = true",
     {"--stats"},
     0,
     "non-finite samples: 0",
     "not finite",
     kSea,
     sound,
     nullptr,
     sea_shaded},
    {"aerosol_height_zero",
     Program::Zelray,
     "use = \"zel_air_shader\"",
     "use = \"zel_air_shader\"\naerosol_on = true\naerosol_height = 0",
     {},
     0,
     "zel_air_shader aerosol_height 0 is not usable",
     "not finite",
     kSea,
     sound},
    {"underwater_scale_zero",
     Program::Zelray,
     "displace = \"waves\"",
     "displace = \"waves\"\nvolume = \"water\"",
     {},
     1,
     "underwater scale 0 is not usable",
     "not finite",
     kSea,
     sound,
     "[shader.water]\nuse = \"zel_underwater_shader\"\nwater_type = 2\nscale = 0\n"},
    // An empty range once divided by zero in the output scaler.
    {"output_scaler_empty_range",
     Program::Zelray,
     "images = [\"@DIR@/out.png\"]",
     "shaders = [\"scale\"]\nimages = [\"@DIR@/out.exr\"]",
     {},
     0,
     "zel_output_scaler range_min 1 and range_max 1 leave no range: the image is not scaled",
     nullptr,
     kScene,
     nullptr,
     "[shader.scale]\nuse = \"zel_output_scaler\"\nrange_min = 1\nrange_max = 1\n",
     image_finite},
    {"output_scaler_range_left_out",
     Program::Zelray,
     "images = [\"@DIR@/out.png\"]",
     "shaders = [\"scale\"]\nimages = [\"@DIR@/out.exr\"]",
     {},
     0,
     "",
     "leave no range",
     kScene,
     nullptr,
     "[shader.scale]\nuse = \"zel_output_scaler\"\n",
     image_finite},
    // Water types out of range are refused by the ocean as by the underwater shader.
    {"ocean_water_type_99",
     Program::Zelray,
     "water_type = 2",
     "water_type = 99",
     {},
     1,
     "zel_ocean water_type 99 is out of range",
     "not finite",
     kSea,
     sound},
    // Non-finite numbers in a wave grid once made the sea vanish: the reader
    // names the file and the field, and the displacer ends the render.
    {"grid_offset_nan",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "sea.0001.ktg: offset_x is nan; it must be a finite number",
     "not finite",
     kSea,
     offset_nan},
    {"grid_inverse_cell_inf",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "sea.0001.ktg: inv_cell_y is inf",
     "not finite",
     kSea,
     inv_cell_inf},
    {"grid_sample_nan",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "sea.0001.ktg: primary grid sample (1, 1) is nan",
     "not finite",
     kSea,
     sample_nan},
    {"grid_wall_inf", Program::Zelray, "", "", {}, 1, "sea.0001.ktg: wall 1 ", "not finite", kSea, wall_inf},
    {"grid_curved_without_radius",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "sea.0001.ktg: radius is 0 with curvature 1; a curved surface needs a radius",
     "not finite",
     kSea,
     curved_without_radius},
    // A density range that is not finite once gave NaN pixels; a folder as the
    // density file was reported as a file ending inside its header.
    {"density_range_nan",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "cumulus.lwc: its density range field lwc_max is nan, not a finite number",
     "not finite",
     kCloud,
     cloud_range_nan},
    {"density_range_inf",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "cumulus.lwc: its density range field lwc_min is -inf, not a finite number",
     "not finite",
     kCloud,
     cloud_range_inf},
    {"density_file_is_a_folder",
     Program::Zelray,
     "",
     "",
     {},
     1,
     "cumulus.lwc is a folder, not a density file",
     "ends inside",
     kCloud,
     cloud_file_is_folder},

    // The tools: 2 for a mistake in the command line or the input (CLI11's
    // own checks too, once 104 and 105), 1 for a failure while working.
    {"ktg_wind_nan",
     Program::Ktg,
     nullptr,
     nullptr,
     {"ocean", "-o", "@DIR@/k", "--frames", "1-1", "--res", "8", "--size", "16", "--wind", "nan"},
     2,
     "--wind: must be a finite number, not nan"},
    {"ktg_size_inf",
     Program::Ktg,
     nullptr,
     nullptr,
     {"ocean", "-o", "@DIR@/k", "--frames", "1-1", "--res", "8", "--size", "inf"},
     2,
     "--size: must be a finite number, not inf"},
    {"ktg_unknown_option",
     Program::Ktg,
     nullptr,
     nullptr,
     {"ocean", "-o", "@DIR@/k", "--frames", "1-1", "--colour"},
     2,
     "--colour"},
    {"ktg_res_out_of_range",
     Program::Ktg,
     nullptr,
     nullptr,
     {"ocean", "-o", "@DIR@/k", "--frames", "1-1", "--res", "3"},
     2,
     "--res"},
    {"ktg_info_of_a_folder", Program::Ktg, nullptr, nullptr, {"info", "@DIR@"}, 2, "is a directory"},
    {"ktg_output_not_writable",
     Program::Ktg,
     nullptr,
     nullptr,
     {"ocean", "-o", "@DIR@/blocker/k", "--frames", "1-1", "--res", "8", "--size", "16"},
     1,
     "blocker"},
    {"lwc_coverage_nan",
     Program::Lwc,
     nullptr,
     nullptr,
     {"cumulus", "-o", "@DIR@/c.lwc", "--res", "8", "8", "8", "--coverage", "nan"},
     2,
     "--coverage: must be a finite number, not nan"},
    {"lwc_unknown_command", Program::Lwc, nullptr, nullptr, {"stratus"}, 2, "subcommand"},
    {"lwc_output_not_writable",
     Program::Lwc,
     nullptr,
     nullptr,
     {"cumulus", "-o", "@DIR@/blocker/c.lwc", "--res", "8", "8", "8"},
     1,
     "blocker"},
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
    std::string text = r.base;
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
    if (r.append != nullptr)
        text += r.append;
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
    if (r.prepare != nullptr)
        r.prepare();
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
    if (r.absent != nullptr) {
        EXPECT_EQ(run.output.find(r.absent), std::string::npos) << "'" << r.absent << "' in: " << run.output;
    }
    if (r.holds != nullptr) {
        EXPECT_TRUE(r.holds(run)) << run.output;
    }
    if (!scene.empty() && *r.to != '\0' && r.status == 2) {
        // A mistake in a scene is one line, and nothing is rendered.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
        EXPECT_FALSE(std::filesystem::exists(test_dir() + "/out.png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The rows are told apart by their one change: the scenes as they stand
// render, every sample finite.
TEST(BadInputBaseline, TheUneditedScenesRender)
{
    sound();
    sound_cloud();
    for (const char *base : {kScene, kSea, kCloud}) {
        const std::string scene = write_scene("scene.toml", base);
        const ProgramRun run = run_zelray({scene, "--strict"});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("not finite"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(std::filesystem::exists(test_dir() + "/out.png"));
    EXPECT_TRUE(std::filesystem::exists(test_dir() + "/out.exr"));
}
