// The renderer's semantics, each on a scene of one eye ray (1x1 pixel):
// media of eye rays and children, depth limits, light and shadow rays,
// displacement, the marker seen through `parent`, thread independence.
#include <cmath>
#include <cstring>

#include "zelray_fixture.h"

using namespace zeltest;

namespace {

std::string header(const std::string &extra_options = "")
{
    return R"(
[options]
resolution = [1, 1]
library = "@PROBE@"
declarations = "@PROBE_MI@"
)" + extra_options +
           "\n";
}

const char *kVolumes = R"(
[shader.air]
use = "probe_volume"
id = 1

[shader.sea]
use = "probe_volume"
id = 2
)";

std::vector<std::string> volume_calls(const Rendered &r) { return lines_starting(r, "volume "); }

}  // namespace

TEST(Semantics, AMissGetsTheEnvironmentThenItsMediumWithDistanceZero)
{
    struct Case {
        const char *camera;
        int expected_volume;
    } cases[] = {
        {"volume = \"air\"", 1},                    // the world medium
        {"volume = \"air\"\nmedium = \"sea\"", 2},  // a camera under the sea starts in the water
    };
    for (const auto &c : cases) {
        const std::string scene = header("environment = [0.2, 0.3, 0.4]") + kVolumes + R"(
[camera]
position = [0, 0, 0]
target = [0, 0, -1]
)" + c.camera + "\n";
        const Rendered r = render(write_scene("scene.toml", scene));
        const auto calls = volume_calls(r);
        ASSERT_EQ(calls.size(), 1u) << c.camera;
        EXPECT_EQ(number_field(calls[0], "id"), c.expected_volume) << calls[0];
        EXPECT_EQ(number_field(calls[0], "type"), 0) << calls[0];
        EXPECT_EQ(number_field(calls[0], "dist"), 0.0) << calls[0];
        const auto in = numbers_field(calls[0], "in");
        ASSERT_EQ(in.size(), 4u);
        EXPECT_NEAR(in[0], 0.2, 1e-6);
        EXPECT_NEAR(in[1], 0.3, 1e-6);
        EXPECT_NEAR(in[2], 0.4, 1e-6);
        EXPECT_NEAR(r.frames[0].pixels[0].g, 0.3, 1e-6);
    }
}

TEST(Semantics, AHitRunsTheMaterialThenTheVolumeOnTheSegmentTravelled)
{
    const std::string scene = header() + kVolumes + R"(
[camera]
position = [0, 0, 5]
target = [0, 0, 0]
volume = "air"

[shader.paint]
use = "probe_material"
id = 10
color = [0.25, 0.5, 0.75]

[object.ball]
type = "sphere"
radius = 1
material = "paint"
volume = "sea"
)";
    const Rendered r = render(write_scene("scene.toml", scene));
    ASSERT_EQ(r.messages.size() >= 2, true);
    const auto materials = lines_starting(r, "material ");
    const auto volumes = volume_calls(r);
    ASSERT_EQ(materials.size(), 1u);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_NEAR(number_field(materials[0], "dist"), 4.0, 1e-4);
    EXPECT_EQ(numbers_field(materials[0], "normal"), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(number_field(materials[0], "inv"), 0);
    // The arriving ray travelled the air; the volume sees the material's colour.
    EXPECT_EQ(number_field(volumes[0], "id"), 1);
    EXPECT_NEAR(number_field(volumes[0], "dist"), 4.0, 1e-4);
    EXPECT_NEAR(numbers_field(volumes[0], "in")[1], 0.5, 1e-6);
}

// Which medium a child ray travels: reflection and environment by the side
// its direction points to (entering, the parent's refraction volume as the
// material left it), refraction and transparency by the parent's refraction
// volume.
TEST(Semantics, ChildRaysTravelTheMediumTheirSideAndKindGive)
{
    struct Case {
        const char *what;
        double camera_y;
        const char *camera_medium;
        int mode;  // of the probe material on the sea plane
        int child_type;
        int expected_volume;
    } cases[] = {
        {"reflection above the sea keeps the air", 3, "air", 1, 2, 1},
        {"reflection crossing into the sea gets the interior", 3, "air", 6, 2, 2},
        {"reflection rising out of the sea gets the world medium", -3, "sea", 6, 2, 1},
        {"reflection under the sea keeps the water", -3, "sea", 1, 2, 2},
        {"refraction gets the refraction volume", 3, "air", 2, 3, 2},
        {"transparency gets the refraction volume", 3, "air", 3, 1, 2},
        // The material installed the air as the medium beyond the surface.
        {"environment crossing in keeps an installed refraction volume", 3, "air", 10, 2, 1},
        {"environment rising out of the sea gets the world medium", -3, "sea", 10, 2, 1},
    };
    for (const auto &c : cases) {
        const std::string scene = header() + kVolumes + R"(
[camera]
position = [0, )" + std::to_string(c.camera_y) +
                                  R"(, 0]
target = [0, 0, 0]
up = [0, 0, -1]
volume = "air"
medium = ")" + c.camera_medium + R"("

[shader.surface]
use = "probe_material"
id = 10
mode = )" + std::to_string(c.mode) +
                                  R"(

[object.sea]
type = "plane"
size = [10, 10]
material = "surface"
volume = "sea"
)";
        const Rendered r = render(write_scene("scene.toml", scene));
        const auto volumes = volume_calls(r);
        // The child misses (its volume, dist 0), then the eye segment's volume.
        ASSERT_EQ(volumes.size(), 2u) << c.what;
        EXPECT_EQ(number_field(volumes[0], "type"), c.child_type) << c.what;
        EXPECT_EQ(number_field(volumes[0], "dist"), 0.0) << c.what;
        EXPECT_EQ(number_field(volumes[0], "id"), c.expected_volume) << c.what;
        EXPECT_EQ(number_field(volumes[1], "type"), 0) << c.what;
        EXPECT_EQ(number_field(volumes[1], "id"), std::string(c.camera_medium) == "air" ? 1 : 2) << c.what;
    }
}

// With no reflection depth left a reflection fails, while an environment
// lookup (which spawns no geometry ray) still gives the environment seen
// through the medium on its side.
TEST(Semantics, EnvironmentLookupsNeedNoDepthAndReflectionsDo)
{
    struct Case {
        int mode;
        const char *traced;
        int ok;
        std::size_t volume_calls;  // the child's (if any), then the eye segment's
    } cases[] = {
        {7, "traced environment", 1, 2},
        {1, "traced reflection", 0, 1},
    };
    for (const auto &c : cases) {
        const std::string scene = header("environment = [0.1, 0.2, 0.3]\nreflection_depth = 0") + kVolumes + R"(
[camera]
position = [0, 3, 0]
target = [0, 0, 0]
up = [0, 0, -1]
volume = "air"

[shader.surface]
use = "probe_material"
id = 10
mode = )" + std::to_string(c.mode) +
                                  R"(

[object.sea]
type = "plane"
size = [10, 10]
material = "surface"
volume = "sea"
)";
        const Rendered r = render(write_scene("scene.toml", scene));
        const auto traced = lines_starting(r, c.traced);
        ASSERT_EQ(traced.size(), 1u) << c.traced;
        EXPECT_EQ(number_field(traced[0], "ok"), c.ok) << c.traced;
        const auto volumes = volume_calls(r);
        ASSERT_EQ(volumes.size(), c.volume_calls) << c.traced;
        if (c.volume_calls == 2) {
            EXPECT_EQ(number_field(volumes[0], "id"), 1);
            EXPECT_EQ(number_field(volumes[0], "dist"), 0.0);
            EXPECT_NEAR(numbers_field(volumes[0], "in")[2], 0.3, 1e-6);
            EXPECT_EQ(numbers_field(volumes[0], "dir"), (std::vector<double>{0, 1, 0}));
        }
        EXPECT_EQ(r.stats.rays[zelray::kReflection], 0);
    }
}

TEST(Semantics, TransparentChildrenCountRefractionLevelsUntilTheDepthIsUsedUp)
{
    struct Case {
        int depth;
        std::vector<int> levels_seen;  // by the materials, nearest first
    } cases[] = {
        {2, {0, 1, 2}},
        {0, {0}},
        {5, {0, 1, 2, 3}},  // four sheets: the last child misses
    };
    for (const auto &c : cases) {
        std::string scene = header("refraction_depth = " + std::to_string(c.depth)) + R"(
[camera]
position = [0, 10, 0]
target = [0, 0, 0]
up = [0, 0, -1]

[shader.glass]
use = "probe_material"
id = 10
mode = 3
)";
        for (int k = 0; k < 4; ++k)
            scene += "[object.sheet" + std::to_string(k) + "]\ntype = \"plane\"\nsize = [4, 4]\ntranslate = [0, " +
                     std::to_string(-k) + ", 0]\nmaterial = \"glass\"\n";
        const Rendered r = render(write_scene("scene.toml", scene));
        const auto materials = lines_starting(r, "material ");
        const auto traced = lines_starting(r, "traced transparent");
        std::vector<int> levels;
        for (const auto &m : materials) {
            const auto l = numbers_field(m, "levels");
            levels.push_back((int)l[1]);
            EXPECT_EQ(number_field(m, "type"), levels.size() == 1 ? 0 : 1) << m;
        }
        EXPECT_EQ(levels, c.levels_seen) << "depth " << c.depth;
        // A material reports its trace when the child has returned: deepest first.
        ASSERT_EQ(traced.size(), materials.size());
        for (std::size_t i = 0; i < traced.size(); ++i) {
            const std::size_t sheet = traced.size() - 1 - i;
            const bool depth_left = (int)sheet < c.depth;
            EXPECT_EQ(number_field(traced[i], "ok"), depth_left ? 1 : 0) << "depth " << c.depth << " sheet " << sheet;
        }
    }
}

TEST(Semantics, TraceLightCallsShadowShadersThenTheVolumeAsALightRay)
{
    struct Case {
        const char *blocker;  // the material of a small sheet between the ground and the sun
        double expected;      // light colour 1 arriving
        int shadow_calls;
        int light_calls;
    } cases[] = {
        {"filter", 0.5 * 0.8, 1, 1},  // the filter halves it, the air takes 0.8
        {"wall", 0.0, 0, 0},          // a built-in material blocks; the air is not asked
        {"", 0.8, 0, 1},              // nothing in the way
    };
    for (const auto &c : cases) {
        std::string scene = header() + R"(
[camera]
position = [4, 0.5, 0]
target = [0, 0, 0]
volume = "air"

[light.sun]
direction = [0, -1, 0]
color = [1, 1, 1]

[shader.air]
use = "probe_volume"
id = 1
factor = 0.8

[shader.ground]
use = "probe_material"
id = 10
mode = 4
lights = ["sun"]

[shader.filter]
use = "probe_material"
id = 20
mode = 5
color = [0.5, 0.5, 0.5]

[shader.wall]
use = "zelray_diffuse"

[object.ground]
type = "plane"
size = [10, 10]
material = "ground"
)";
        if (*c.blocker)
            scene +=
                std::string("[object.sheet]\ntype = \"plane\"\nsize = [1, 1]\ntranslate = [0, 1, 0]\nmaterial = \"") +
                c.blocker + "\"\n";
        const Rendered r = render(write_scene("scene.toml", scene));
        // Order of the calls made inside mi_trace_light.
        std::vector<std::string> order;
        for (const auto &m : r.messages) {
            if (m.text.rfind("material id=20", 0) == 0)
                order.push_back("shadow type " + field(m.text, "type"));
            else if (m.text.rfind("volume ", 0) == 0 && field(m.text, "type") == "4")
                order.push_back("volume type 4");
            else if (m.text.rfind("light ", 0) == 0)
                order.push_back("light");
        }
        std::vector<std::string> expected(c.shadow_calls, "shadow type 5");
        for (int i = 0; i < c.light_calls; ++i)
            expected.push_back("volume type 4");
        expected.push_back("light");
        EXPECT_EQ(order, expected) << c.blocker;
        const auto lights = lines_starting(r, "light ");
        ASSERT_EQ(lights.size(), 1u);
        const auto colour = numbers_field(lights[0], "colour");
        EXPECT_NEAR(colour[0], c.expected, 1e-6) << c.blocker;
        EXPECT_EQ(number_field(lights[0], "ok"), c.expected > 0 ? 1 : 0) << c.blocker;
        EXPECT_EQ(numbers_field(lights[0], "dir"), (std::vector<double>{0, 1, 0}));  // towards the light
        EXPECT_NEAR(number_field(lights[0], "cosine"), 1.0, 1e-6);
        // The light ray: at the lit point, along the light's direction of travel.
        for (const auto &v : volume_calls(r))
            if (field(v, "type") == "4") {
                EXPECT_NEAR(numbers_field(v, "point")[1], 0.0, 1e-5) << v;
                EXPECT_EQ(numbers_field(v, "dir"), (std::vector<double>{0, -1, 0})) << v;
            }
    }
}

TEST(Semantics, AConstantDisplacementMovesAFlatGridByThatAmountAlongItsNormal)
{
    struct Case {
        double amount;
        const char *rotate;
    } cases[] = {
        {0.25, "[0, 0, 0]"},
        {-0.4, "[0, 0, 30]"},
        {0.6, "[10, 45, -20]"},
    };
    for (const auto &c : cases) {
        const std::string scene = header() + R"(
[camera]
position = [0.3, 6, 0.2]
target = [0.3, 0, 0.2]
up = [0, 0, -1]

[shader.lift]
use = "probe_displace"
amount = )" + std::to_string(c.amount) +
                                  R"(

[shader.paint]
use = "probe_material"
id = 10

[object.grid]
type = "grid"
size = [4, 4]
cells = [4, 4]
rotate = )" + c.rotate + R"(
translate = [0.5, 0, 0]
material = "paint"
displace = "lift"
)";
        const Rendered r = render(write_scene("scene.toml", scene));
        const auto materials = lines_starting(r, "material ");
        ASSERT_EQ(materials.size(), 1u) << c.rotate;
        const auto p = numbers_field(materials[0], "point");
        const auto n = numbers_field(materials[0], "normal");
        // The grid's normal: +y rotated about x, then y, then z.
        const zelray::Scene loaded = zelray::load_scene(test_dir() + "/scene.toml", {});
        const zelray::Object &grid = loaded.objects[0];
        const zelray::Vec3 normal = zelray::normalize(zelray::Affine::normal(grid.from_world, {0, 1, 0}));
        const zelray::Vec3 centre = grid.to_world.point({0, 0, 0});
        const double height = zelray::dot(zelray::Vec3(p[0], p[1], p[2]) - centre, normal);
        EXPECT_NEAR(height, c.amount, 1e-5) << c.rotate;
        // A flat grid stays flat: its normals are still the plane's.
        const double facing = std::fabs(n[0] * normal.x + n[1] * normal.y + n[2] * normal.z);
        EXPECT_NEAR(facing, 1.0, 1e-5) << c.rotate;
        // Once per vertex: 5 x 5.
        const std::size_t lift = loaded.tags[loaded.shaders[0].tag - 1].index;
        EXPECT_EQ(r.stats.shaders[lift].calls, 25) << c.rotate;
    }
}

TEST(Semantics, ChildStatesPointAtTheStateThatSpawnedThem)
{
    const std::string scene = header() + R"(
[camera]
position = [4, 1, 0]
target = [0, 0, 0]

[shader.mirror]
use = "probe_material"
id = 10
mode = 1
marker = 1912

[shader.paint]
use = "probe_material"
id = 20

[object.floor]
type = "plane"
size = [10, 10]
material = "mirror"

[object.ceiling]
type = "plane"
size = [20, 20]
rotate = [180, 0, 0]
translate = [0, 2, 0]
material = "paint"
)";
    const Rendered r = render(write_scene("scene.toml", scene));
    const auto materials = lines_starting(r, "material ");
    ASSERT_EQ(materials.size(), 2u);
    EXPECT_EQ(number_field(materials[0], "id"), 10);
    EXPECT_EQ(number_field(materials[0], "parent_marker"), -1);  // an eye ray has no parent
    EXPECT_EQ(number_field(materials[1], "id"), 20);
    EXPECT_EQ(number_field(materials[1], "type"), 2);
    EXPECT_EQ(number_field(materials[1], "parent_marker"), 1912);
    EXPECT_EQ(numbers_field(materials[1], "levels")[0], 1);
    // Mirror from (4, 1, 0) through the origin reaches the ceiling at x = -8.
    EXPECT_NEAR(numbers_field(materials[1], "point")[0], -8.0, 1e-4);
}

TEST(Semantics, ImagesAreIdenticalForAnyThreadCount)
{
    const std::string scene = R"(
[options]
resolution = [61, 37]
samples = 3
seed = 9
library = "@PROBE@"
declarations = "@PROBE_MI@"
environment = [0.2, 0.3, 0.5]

[camera]
position = [0, 2, 7]
target = [0, 0.5, 0]
volume = "haze"

[light.sun]
direction = [-0.4, -1, -0.3]

[shader.haze]
use = "probe_volume"
id = 1
factor = 0.9
add = [0.01, 0.02, 0.03, 0]

[shader.grey]
use = "zelray_diffuse"

[shader.glass]
use = "probe_material"
id = 3
mode = 3

[object.ground]
type = "grid"
size = [10, 10]
cells = [8, 8]
material = "grey"

[object.ball]
type = "sphere"
radius = 1
translate = [0, 1, 0]
material = "glass"

[object.crate]
type = "box"
size = [1, 2, 1]
rotate = [0, 30, 0]
translate = [2, 1, -1]
material = "grey"
)";
    const std::string path = write_scene("scene.toml", scene);
    const Rendered one = render(path, 1);
    const Rendered four = render(path, 4);
    ASSERT_EQ(one.frames.size(), 1u);
    ASSERT_EQ(four.frames.size(), 1u);
    const auto &a = one.frames[0].pixels, &b = four.frames[0].pixels;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(miColor)), 0);
    // Not a blank picture: the ground, the ball and the sky differ.
    double lo = 1e9, hi = -1e9;
    for (const auto &px : a)
        lo = std::min(lo, (double)px.g), hi = std::max(hi, (double)px.g);
    EXPECT_GT(hi - lo, 0.1);
}
