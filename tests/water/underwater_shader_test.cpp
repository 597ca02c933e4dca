// The underwater volume shader through its exported entry points: set-up
// from a water type or from attenuation distances, the shared record, and
// the attenuation of ray segments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/host_test.h"
#include "water/underwater_shader.h"

namespace {

underwater_params water(int type, miColor distance = {1, 1, 1, 1}, float scale = 1.0f)
{
    underwater_params p{};
    p.reserved = 77;
    p.water_type = type;
    p.water_colour = {0.1f, 0.2f, 0.3f, 1.0f};
    p.attenuation_distance = distance;
    p.scale = scale;
    p.instance_index = -5;
    return p;
}

struct Shaded {
    miBoolean returned;
    miColor colour;
};

// Transmittances from the text's coefficients, and their mean as alpha.
struct Expected {
    double r, g, b;
};

}  // namespace

class UnderwaterShader : public HostTest {
protected:
    void TearDown() override
    {
        zel_underwater_shader_exit(nullptr, nullptr);
        EXPECT_EQ(testhost::live_blocks(), 0);
        EXPECT_EQ(testhost::bad_releases(), 0);
    }

    static void start_render()
    {
        miBoolean request = miFALSE;
        zel_underwater_shader_init(nullptr, nullptr, &request);
        EXPECT_EQ(request, miTRUE);
    }

    static void init(underwater_params &p)
    {
        testhost::State s;
        zel_underwater_shader_init(s.get(), &p, nullptr);
    }

    // dist is the segment's world length; the state gets it in internal
    // units along an internal unit direction, as a renderer gives it.
    static Shaded shade(underwater_params &p, double dist, miRay_type type = miRAY_REFRACT,
                        miColor in = {0.5f, 2.0f, 4.0f, 0.9f}, miVector world_dir = {0.3f, -0.9f, 0.2f})
    {
        testhost::State s;
        s->type = type;
        const miVector d = testhost::world_vector_to_internal(world_dir);
        const double n = std::sqrt((double)d.x * d.x + (double)d.y * d.y + (double)d.z * d.z);
        s->dir = {(float)(d.x / n), (float)(d.y / n), (float)(d.z / n)};
        const miVector w = testhost::internal_vector_to_world(s->dir);
        s->dist = dist / std::sqrt((double)w.x * w.x + (double)w.y * w.y + (double)w.z * w.z);
        Shaded out{miFALSE, in};
        out.returned = zel_underwater_shader(&out.colour, s.get(), &p);
        return out;
    }

    static void expect_attenuated(const Shaded &got, const Expected &t, const std::string &what)
    {
        const miColor in = {0.5f, 2.0f, 4.0f, 0.9f};
        EXPECT_EQ(got.returned, miTRUE) << what;
        EXPECT_NEAR(got.colour.r, in.r * t.r, 2e-6 * in.r * t.r + 1e-12) << what;
        EXPECT_NEAR(got.colour.g, in.g * t.g, 2e-6 * in.g * t.g + 1e-12) << what;
        EXPECT_NEAR(got.colour.b, in.b * t.b, 2e-6 * in.b * t.b + 1e-12) << what;
        const double alpha = (t.r + t.g + t.b) / 3.0;
        EXPECT_NEAR(got.colour.a, alpha, 2e-6 * alpha + 1e-12) << what << ": alpha is the mean transmittance";
    }
};

TEST_F(UnderwaterShader, DeclarationMatchesTheParameterBlock)
{
    EXPECT_TRUE(
        declared_layout_matches("zel_underwater_shader",
                                {ZEL_FIELD(underwater_params, reserved), ZEL_FIELD(underwater_params, water_type),
                                 ZEL_FIELD(underwater_params, water_colour),
                                 ZEL_FIELD(underwater_params, attenuation_distance),
                                 ZEL_FIELD(underwater_params, scale), ZEL_FIELD(underwater_params, instance_index)},
                                sizeof(underwater_params)));
}

TEST_F(UnderwaterShader, AttenuatesEachChannelOverTheScaledSegment)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *what;
        underwater_params p;
        double dist;
        Expected t;
    } cases[] = {
        {"type 1 over 10 units", water(1), 10.0, {std::exp(-5.6), std::exp(-0.51), std::exp(-0.1808)}},
        {"type 12 over 1 unit", water(12), 1.0, {std::exp(-0.68), std::exp(-0.161), std::exp(-0.2372)}},
        {"type 1, scale 2: half the exponents",
         water(1, {1, 1, 1, 1}, 2.0f),
         10.0,
         {std::exp(-2.8), std::exp(-0.255), std::exp(-0.0904)}},
        {"distances 2, 5, 10", water(0, {2, 5, 10, 1}), 10.0, {std::exp(-5.0), std::exp(-2.0), std::exp(-1.0)}},
        {"distances, scale 2: half the exponents",
         water(0, {2, 5, 10, 1}, 2.0f),
         10.0,
         {std::exp(-2.5), std::exp(-1.0), std::exp(-0.5)}},
        {"negative type uses distances",
         water(-4, {4, 4, 4, 0}),
         2.0,
         {std::exp(-0.5), std::exp(-0.5), std::exp(-0.5)}},
        {"zero distance absorbs its channel", water(0, {0, 5, 10, 1}), 10.0, {0.0, std::exp(-2.0), std::exp(-1.0)}},
        {"zero distance over a tiny segment", water(0, {1, 0, 1, 1}), 1e-6, {std::exp(-1e-6), 0.0, std::exp(-1e-6)}},
        {"length 0 is black", water(1), 0.0, {0, 0, 0}},
        {"negative length is black", water(0, {2, 5, 10, 1}), -3.0, {0, 0, 0}},
        {"length not a number is black", water(1), std::nan(""), {0, 0, 0}},
        {"endless segment is black", water(1), inf, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        start_render();
        underwater_params p = c.p;
        init(p);
        EXPECT_EQ(p.instance_index, 1) << c.what;
        expect_attenuated(shade(p, c.dist), c.t, c.what);
        zel_underwater_shader_exit(nullptr, nullptr);
    }
}

TEST_F(UnderwaterShader, TypeOneMatchesTheRoundedFigures)
{
    start_render();
    underwater_params p = water(1);
    init(p);
    const Shaded got = shade(p, 10.0, miRAY_EYE, {1, 1, 1, 1});
    EXPECT_NEAR(got.colour.r, 0.0037, 5e-5);
    EXPECT_NEAR(got.colour.g, 0.6005, 5e-5);
    EXPECT_NEAR(got.colour.b, 0.8346, 5e-5);
    EXPECT_NEAR(got.colour.a, 0.4796, 5e-5);
}

TEST_F(UnderwaterShader, LightAndShadowRaysPassUntouched)
{
    start_render();
    underwater_params p = water(1);
    init(p);
    for (miRay_type type : {miRAY_LIGHT, miRAY_SHADOW}) {
        const Shaded got = shade(p, 10.0, type);
        EXPECT_EQ(got.returned, miFALSE) << type;
        EXPECT_EQ(got.colour.r, 0.5f) << type;
        EXPECT_EQ(got.colour.g, 2.0f) << type;
        EXPECT_EQ(got.colour.b, 4.0f) << type;
        EXPECT_EQ(got.colour.a, 0.9f) << type;
    }
    for (miRay_type type : {miRAY_EYE, miRAY_TRANSPARENT, miRAY_REFLECT, miRAY_REFRACT})
        expect_attenuated(shade(p, 10.0, type), {std::exp(-5.6), std::exp(-0.51), std::exp(-0.1808)},
                          "ray type " + std::to_string(type));
    EXPECT_TRUE(testhost::trace_calls().empty()) << "the shader only attenuates";
}

TEST_F(UnderwaterShader, InstancesShareTheFirstRecordWithTheirOwnScale)
{
    start_render();
    underwater_params first = water(1, {1, 1, 1, 1}, 1.0f);
    underwater_params second = water(0, {2, 5, 10, 1}, 2.0f);
    init(first);
    const long after_first = testhost::live_blocks();
    init(second);
    EXPECT_EQ(first.instance_index, 1);
    EXPECT_EQ(second.instance_index, 1);
    EXPECT_EQ(after_first, 1);
    EXPECT_EQ(testhost::live_blocks(), 1) << "the second init allocates nothing";
    expect_attenuated(shade(first, 10.0), {std::exp(-5.6), std::exp(-0.51), std::exp(-0.1808)}, "first");
    expect_attenuated(shade(second, 10.0), {std::exp(-2.8), std::exp(-0.255), std::exp(-0.0904)},
                      "second: first's water type, own scale");
}

TEST_F(UnderwaterShader, EachRenderTakesItsFirstInstanceAfresh)
{
    start_render();
    underwater_params first = water(1);
    init(first);
    zel_underwater_shader_exit(nullptr, &first);  // per-instance exit: no effect
    expect_attenuated(shade(first, 10.0), {std::exp(-5.6), std::exp(-0.51), std::exp(-0.1808)}, "after instance exit");
    zel_underwater_shader_exit(nullptr, nullptr);
    EXPECT_EQ(testhost::live_blocks(), 0);
    zel_underwater_shader_exit(nullptr, nullptr);
    EXPECT_EQ(testhost::bad_releases(), 0) << "a second shader-wide exit releases nothing";

    start_render();
    underwater_params next = water(0, {2, 5, 10, 1});
    init(next);
    expect_attenuated(shade(next, 10.0), {std::exp(-5.0), std::exp(-2.0), std::exp(-1.0)}, "next render");
}

TEST_F(UnderwaterShader, ShadingWithoutARecordLeavesTheRay)
{
    underwater_params p = water(1);
    const Shaded got = shade(p, 10.0);
    EXPECT_EQ(got.returned, miFALSE);
    EXPECT_EQ(got.colour.g, 2.0f);
    EXPECT_EQ(got.colour.a, 0.9f);
}

TEST_F(UnderwaterShader, WaterTypeNineteenIsTheLastAccepted)
{
    start_render();
    underwater_params p = water(19);
    init(p);
    // Means of the coastal 7 and coastal 9 rows.
    expect_attenuated(shade(p, 1.0), {std::exp(-1.01), std::exp(-0.599), std::exp(-0.992)}, "type 19");
}

using UnderwaterShaderDeathTest = UnderwaterShader;

TEST_F(UnderwaterShaderDeathTest, RefusesWhatTheTablesAndDistancesCannotMean)
{
    const struct {
        underwater_params p;
        const char *message;
    } cases[] = {
        {water(20), "underwater water_type 20 is out of range: use 1 to 19, or 0 or less for attenuation_distance"},
        {water(1000), "underwater water_type 1000 is out of range"},
        {water(0, {2, -5, 10, 1}), "underwater attenuation_distance green is -5: it must be 0 or more"},
        {water(-1, {-0.5f, 1, 1, 1}), "underwater attenuation_distance red is -0.5"},
        {water(0, {1, 1, std::nanf(""), 1}), "underwater attenuation_distance blue is nan"},
        {water(1, {1, 1, 1, 1}, 0.0f), "underwater scale 0 is not usable: it must be greater than 0"},
        {water(0, {2, 5, 10, 1}, -2.0f), "underwater scale -2 is not usable"},
        {water(1, {1, 1, 1, 1}, std::nanf("")), "underwater scale nan is not usable"},
        {water(1, {1, 1, 1, 1}, HUGE_VALF), "underwater scale inf is not usable"},
    };
    for (const auto &c : cases) {
        underwater_params p = c.p;
        EXPECT_EXIT(
            {
                setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
                start_render();
                init(p);
            },
            testing::ExitedWithCode(1),
            std::string(c.message) + ".*unable to initilialize underwater instance values")
            << c.message;
    }
}

// Each instance divides by its own scale, so a later instance is checked
// too, though it shares the first one's record.
TEST_F(UnderwaterShaderDeathTest, LaterInstanceWithoutAUsableScaleIsRefused)
{
    underwater_params first = water(1), second = water(1, {1, 1, 1, 1}, 0.0f);
    EXPECT_EXIT(
        {
            setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
            start_render();
            init(first);
            init(second);
        },
        testing::ExitedWithCode(1), "underwater scale 0 is not usable.*unable to initilialize underwater instance");
}

TEST_F(UnderwaterShaderDeathTest, AllocationFailureEndsTheProcess)
{
    underwater_params p = water(1);
    EXPECT_EXIT(
        {
            setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
            start_render();
            testhost::fail_allocation(1);
            init(p);
        },
        testing::ExitedWithCode(1),
        "zel_underwater instance creation failed .*unable to allocate underwater instance");
}

// dist is an internal-space length: the same world segment gives the same
// attenuation whatever the internal space's scale, rotation or origin.
TEST_F(UnderwaterShader, SameAttenuationWhateverTheInternalSpace)
{
    using testhost::Affine;
    const miVector world_dir = {0.3f, -0.9f, 0.2f};
    const struct {
        const char *what;
        Affine to_world;
        double internal_dist;  // 0: from the space, for a world length of 10
    } cases[] = {
        {"world space", Affine::identity(), 10.0},
        {"scaled by 2", Affine::scaling(2.0), 5.0},
        {"scaled by 0.5, moved", Affine::scaling(0.5).then(Affine::translation(3, -4, 5)), 20.0},
        {"scaled by 2, rotated, moved", testhost::default_internal_to_world(), 5.0},
        {"scaled by (1, 2, 3), rotated", Affine::scaling(1, 2, 3).then(Affine::rotation(0, 1, 1, 50.0)), 0.0},
    };
    const Expected type_one = {std::exp(-5.6), std::exp(-0.51), std::exp(-0.1808)};
    for (const auto &c : cases) {
        testhost::set_internal_to_world(c.to_world);
        start_render();
        underwater_params p = water(1);
        init(p);
        testhost::State s;
        s->type = miRAY_REFRACT;
        const miVector d = testhost::world_vector_to_internal(world_dir);
        const double n = std::sqrt((double)d.x * d.x + (double)d.y * d.y + (double)d.z * d.z);
        s->dir = {(float)(d.x / n), (float)(d.y / n), (float)(d.z / n)};
        if (c.internal_dist > 0.0) {
            s->dist = c.internal_dist;
        } else {
            const miVector w = testhost::internal_vector_to_world(s->dir);
            s->dist = 10.0 / std::sqrt((double)w.x * w.x + (double)w.y * w.y + (double)w.z * w.z);
        }
        Shaded got{miFALSE, {0.5f, 2.0f, 4.0f, 0.9f}};
        got.returned = zel_underwater_shader(&got.colour, s.get(), &p);
        expect_attenuated(got, type_one, c.what);
        zel_underwater_shader_exit(nullptr, nullptr);
    }
}
