// The shader against the frozen copy of its earlier per-call evaluation: the
// work moved into the record and reordered must leave every colour within
// float rounding, over rays, suns and records of every kind.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "air/air_frozen.h"
#include "air/air_shader.h"
#include "support/host_test.h"

namespace {

miVector v3(double x, double y, double z) { return miVector{(float)x, (float)y, (float)z}; }

struct RecordCase {
    const char *name;
    bool aerosol, with_haze, air_off;
    int bow_mode;
    double units_per_metre, scatter_exponent;
    miColor aerosol_color = {0.8f, 1.0f, 1.3f, 1.0f};
};

const RecordCase records[] = {
    {"molecules", false, false, false, 0, 2.0, 4.1},
    {"molecules, molecular bow", false, false, false, 2, 2.0, 4.1},
    {"molecules, exponent 1, metres", false, false, false, 0, 1.0, 1.0},
    {"aerosol", true, false, false, 0, 2.0, 4.1},
    {"aerosol, aerosol bow", true, false, false, 1, 0.5, 4.1},
    {"aerosol, molecular bow", true, false, false, 2, 2.0, 3.0},
    {"molecules_with_haze", true, true, false, 0, 2.0, 4.1},
    {"molecules_with_haze, aerosol bow", true, true, false, 1, 2.0, 4.1},
    {"molecules_with_haze, molecular bow", true, true, false, 2, 3.0, 4.1},
    // Bands far apart, so that on one piece they take different ways.
    {"molecules_with_haze, bands far apart", true, true, false, 0, 2.0, 8.0, {0.05f, 1.0f, 6.0f, 1.0f}},
    {"air off", true, false, true, 1, 2.0, 4.1},
};

struct SunCase {
    miVector travel;  // world direction of travel
    miColor colour;
};

// High, low, grazing, below the horizon, and one along a ray's reverse so
// that its disc shows.
const SunCase suns[] = {
    {v3(0.3, -0.8, 0.4), {1.0f, 0.9f, 0.8f, 1}},   {v3(-0.5, -0.1, 0.2), {0.2f, 0.25f, 0.3f, 1}},
    {v3(1.0, -2e-5, 0.0), {0.5f, 0.5f, 0.5f, 1}},  {v3(0.1, 0.2, -0.9), {0.7f, 0.6f, 0.5f, 1}},
    {v3(-0.4, -0.15, 0.8), {2.0f, 1.8f, 1.5f, 1}},
};

struct RayCase {
    miVector dir;   // world, any length
    double height;  // metres above the ground
    double length;  // metres; 0: nothing hit
    miRay_type type;
};

const RayCase rays[] = {
    {v3(0.4, 0.15, -0.8), 50.0, 0.0, miRAY_EYE},         // endless, upward, disc of the last sun
    {v3(0.4, 0.15, -0.8), 50.0, 7000.0, miRAY_EYE},      // finite
    {v3(1.0, 0.001, 0.1), 5.0, 0.0, miRAY_TRANSPARENT},  // near level
    {v3(1.0, 0.0, 0.1), 5.0, 0.0, miRAY_EYE},            // level
    {v3(0.2, -0.4, 0.1), 900.0, 0.0, miRAY_EYE},         // down to the ground
    {v3(0.2, -0.4, 0.1), 900.0, 300.0, miRAY_EYE},       // down, short of it
    {v3(-0.3, 0.8, -0.5), 0.5, 30.0, miRAY_REFLECT},     // short, steep
    {v3(-0.3, 0.8, -0.5), 0.5, 0.0, miRAY_REFLECT},      // endless, no disc
    {v3(0.0, 1.0, 0.0), 12000.0, 0.0, miRAY_EYE},        // straight up, high
    {v3(0.3, 0.02, 0.9), 3.0, 2e8, miRAY_EYE},           // longer than the endless length
    {v3(0.4, 0.15, -0.8), -2.0, 0.0, miRAY_EYE},         // origin below the ground
    {v3(-0.3, 0.8, -0.5), 40.0, 500.0, miRAY_SHADOW},    // toward the light, upward
    {v3(0.3, 0.6, 0.1), 2500.0, 500.0, miRAY_LIGHT},     // from high up
    {v3(0.2, -0.5, 0.1), 40.0, 500.0, miRAY_LIGHT},      // toward the light, downward
};

// Within a few float roundings of the frozen colour.
::testing::AssertionResult close(float got, float want)
{
    if (std::fabs((double)got - (double)want) <= 4.0 * FLT_EPSILON * std::fabs((double)want) + 1e-30)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " against " << want;
}

}  // namespace

class AirFrozen : public HostTest {
protected:
    void TearDown() override { zel_air_shader_exit(nullptr, nullptr); }
};

TEST_F(AirFrozen, EveryRaySunAndRecordKeepsItsColour)
{
    const miTag first_tag = 30;
    std::vector<miTag> tags;
    for (int l = 0; l < (int)(sizeof suns / sizeof suns[0]); ++l)
        tags.push_back((miTag)(first_tag + l));
    for (const RecordCase &rc : records) {
        for (int n_lights : {0, 1, 5}) {
            testhost::reset();
            DLL_SetModuleHandle(testhost::module_handle());
            for (int l = 0; l < 5; ++l)
                testhost::add_light(tags[l], suns[l].travel, suns[l].colour);
            const double U = rc.units_per_metre;
            air_params p{};
            p.aerosol_on = rc.aerosol;
            p.molecules_with_haze = rc.with_haze;
            p.air_off = rc.air_off;
            p.aerosol_distance = (float)(15000.0 * U);
            p.aerosol_height = (float)(1500.0 * U);
            p.aerosol_color = rc.aerosol_color;
            p.aerosol_peaking = 0.15f;
            p.scatter_exponent = (float)rc.scatter_exponent;
            p.sun_max = 300.0f;  // clamps the brightest discs
            p.sun_size = 3.0f;
            p.ground_height = 10.0f;
            p.units_per_metre = (float)U;
            p.bow_mode = rc.bow_mode;
            p.bow_angle = 41.0f;
            p.bow_spread = 2.0f;
            p.bow_strength = 3.0f;
            p.lights = tags.data();
            p.i_lights = n_lights == 1 ? 1 : 0;
            p.n_lights = n_lights;
            miBoolean request = miFALSE;
            zel_air_shader_init(nullptr, nullptr, &request);
            zel_air_shader_init(nullptr, &p, &request);
            air_instance record{};
            ASSERT_EQ(air_setup(&p, &record), miTRUE);

            for (const RayCase &ray : rays) {
                testhost::State st;
                st->type = ray.type;
                const miVector d = testhost::world_vector_to_internal(ray.dir);
                const double n = std::sqrt((double)d.x * d.x + (double)d.y * d.y + (double)d.z * d.z);
                st->dir = v3(d.x / n, d.y / n, d.z / n);
                const miVector w = testhost::internal_vector_to_world(st->dir);
                const double scale = std::sqrt((double)w.x * w.x + (double)w.y * w.y + (double)w.z * w.z);
                const miVector world_org = v3(40.0, U * (10.0 + ray.height), -30.0);
                st->org = testhost::world_point_to_internal(world_org);
                st->dist = U * ray.length / scale;
                st->point = testhost::world_point_to_internal(v3(world_org.x + w.x / scale * U * ray.length,
                                                                 world_org.y + w.y / scale * U * ray.length,
                                                                 world_org.z + w.z / scale * U * ray.length));
                const miColor in = {0.25f, 0.5f, 0.75f, 0.5f};
                miColor got = in, want = in;
                const miBoolean got_r = zel_air_shader(&got, st.get(), &p);
                const miBoolean want_r = frozen_air::shade(&want, st.get(), &p, &record);
                const std::string where = std::string(rc.name) + ", " + std::to_string(n_lights) +
                                          " lights, ray type " + std::to_string((int)ray.type) + " height " +
                                          std::to_string(ray.height) + " length " + std::to_string(ray.length);
                EXPECT_EQ(got_r, want_r) << where;
                EXPECT_TRUE(close(got.r, want.r)) << where << ", red";
                EXPECT_TRUE(close(got.g, want.g)) << where << ", green";
                EXPECT_TRUE(close(got.b, want.b)) << where << ", blue";
                EXPECT_EQ(got.a, want.a) << where;
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
    }
}
