// The cloud volume shader and the bounding surface through their exported
// entry points and the test host: lifecycle, both shading paths, light
// gathering, and what the surface does to the ray's media.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "air/phase_functions.h"
#include "cloud/cloud_shader.h"
#include "cloud_test_support.h"
#include "support/host_test.h"

using cloudtest::codes_for;
using cloudtest::lwc_bytes;

namespace {

cloud_params uniform_params()
{
    cloud_params p{};
    p.res_x = p.res_y = p.res_z = 5;
    p.size_x = p.size_y = p.size_z = 4.0f;
    p.base_name = "unused";
    p.uniform_density = miTRUE;
    p.mean_free_path = {2.0f, 1.0f, 4.0f, 1.0f};
    p.scatter_color = {0.5f, 1.0f, 2.0f, 1.0f};
    p.ambient_color = {0.3f, 0.2f, 0.1f, 1.0f};
    p.refine_step = 1.0f;
    p.refine_threshold = 0.1f;
    p.instance_index = 12345;
    return p;
}

double dot(const miVector &a, const miVector &b) { return (double)a.x * b.x + (double)a.y * b.y + (double)a.z * b.z; }

miVector unit(const miVector &v)
{
    const double n = std::sqrt(dot(v, v));
    return {(float)(v.x / n), (float)(v.y / n), (float)(v.z / n)};
}

}  // namespace

class CloudShader : public HostTest {
protected:
    testhost::State state;

    void SetUp() override
    {
        HostTest::SetUp();
        miBoolean request = miFALSE;
        zel_cloud_shader_init(state.get(), nullptr, &request);
        EXPECT_EQ(request, miTRUE) << "the shader-wide init asks for the instances";
    }
    void TearDown() override
    {
        zel_cloud_shader_exit(state.get(), nullptr);
        EXPECT_EQ(testhost::live_blocks(), 0) << "the shader-wide exit releases every block";
        EXPECT_EQ(testhost::bad_releases(), 0);
    }
    void init(cloud_params &p) { zel_cloud_shader_init(state.get(), &p, nullptr); }

    miColor shade(cloud_params &p, miColor background)
    {
        miColor result = background;
        EXPECT_EQ(zel_cloud_shader(&result, state.get(), &p), miTRUE);
        return result;
    }
};

TEST_F(CloudShader, DeclarationsMatchTheParameterBlocks)
{
    EXPECT_TRUE(declared_layout_matches("zel_cloud_shader",
                                        {ZEL_FIELD(cloud_params, spare_a),
                                         ZEL_FIELD(cloud_params, res_x),
                                         ZEL_FIELD(cloud_params, res_y),
                                         ZEL_FIELD(cloud_params, res_z),
                                         ZEL_FIELD(cloud_params, size_x),
                                         ZEL_FIELD(cloud_params, size_y),
                                         ZEL_FIELD(cloud_params, size_z),
                                         ZEL_FIELD(cloud_params, centre),
                                         ZEL_FIELD(cloud_params, spare_b),
                                         ZEL_FIELD(cloud_params, base_name),
                                         ZEL_FIELD(cloud_params, frame_numbered),
                                         ZEL_FIELD(cloud_params, delete_after_load),
                                         ZEL_FIELD(cloud_params, uniform_density),
                                         ZEL_FIELD(cloud_params, spare_c),
                                         ZEL_FIELD(cloud_params, i_lights),
                                         ZEL_FIELD(cloud_params, n_lights),
                                         ZEL_FIELD(cloud_params, lights),
                                         ZEL_FIELD(cloud_params, mean_free_path),
                                         ZEL_FIELD(cloud_params, scatter_color),
                                         ZEL_FIELD(cloud_params, self_shadow),
                                         ZEL_FIELD(cloud_params, ambient_color),
                                         ZEL_FIELD(cloud_params, phase_peaking),
                                         ZEL_FIELD(cloud_params, bow),
                                         ZEL_FIELD(cloud_params, bow_angle),
                                         ZEL_FIELD(cloud_params, bow_strength),
                                         ZEL_FIELD(cloud_params, bow_spread),
                                         ZEL_FIELD(cloud_params, spare_d),
                                         ZEL_FIELD(cloud_params, density_threshold),
                                         ZEL_FIELD(cloud_params, refine_step),
                                         ZEL_FIELD(cloud_params, cutoff_transmittance),
                                         ZEL_FIELD(cloud_params, refine_threshold),
                                         ZEL_FIELD(cloud_params, instance_index),
                                         ZEL_FIELD(cloud_params, physical),
                                         ZEL_FIELD(cloud_params, droplet_radius),
                                         ZEL_FIELD(cloud_params, scatter_octaves),
                                         ZEL_FIELD(cloud_params, octave_extinction),
                                         ZEL_FIELD(cloud_params, octave_contribution),
                                         ZEL_FIELD(cloud_params, octave_eccentricity),
                                         ZEL_FIELD(cloud_params, units_per_metre),
                                         ZEL_FIELD(cloud_params, second_lobe_asymmetry),
                                         ZEL_FIELD(cloud_params, second_lobe_weight)},
                                        sizeof(cloud_params)));
    // The surface has no parameters at all.
    EXPECT_TRUE(declared_layout_matches("zel_cloud_surface", {}, 0));
}

TEST_F(CloudShader, InstancesAreNumberedInInitOrderAndKeptUntilTheShaderWideExit)
{
    cloud_params p[3] = {uniform_params(), uniform_params(), uniform_params()};
    p[1].mean_free_path = {4.0f, 4.0f, 4.0f, 1};
    for (int i = 0; i < 3; ++i) {
        init(p[i]);
        EXPECT_EQ(p[i].instance_index, i + 1);
    }
    ASSERT_NE(cloud_record(2), nullptr);
    EXPECT_EQ(cloud_record(2)->extinction[0], 0.25f) << "each index finds its own record";
    EXPECT_EQ(cloud_record(4), nullptr);
    EXPECT_EQ(cloud_record(0), nullptr);

    const long live = testhost::live_blocks();
    zel_cloud_shader_exit(state.get(), &p[0]);
    EXPECT_EQ(testhost::live_blocks(), live) << "a per-instance exit releases nothing";
    EXPECT_NE(cloud_record(1), nullptr);

    zel_cloud_shader_exit(state.get(), nullptr);
    EXPECT_EQ(testhost::live_blocks(), 0);
    EXPECT_EQ(cloud_record(1), nullptr);
    cloud_params again = uniform_params();
    init(again);
    EXPECT_EQ(again.instance_index, 1) << "a new cycle starts at 1";
}

TEST_F(CloudShader, EverythingIsReleasedIncludingFieldsAndGrids)
{
    const std::string base = temp_path("released");
    const auto bytes = lwc_bytes(5, 5, 5, 0.0f, 1.0f, codes_for(5, 5, 5, [](int, int, int) { return (int16_t)0; }));
    write_temp_file("released.lwc", bytes);
    miTag lights[] = {3, 4};
    testhost::add_light(3, {0, -1, 0}, {1, 1, 1, 1});
    testhost::add_light(4, {1, -1, 0}, {1, 1, 1, 1});
    cloud_params shadowed = uniform_params(), from_file = uniform_params();
    shadowed.self_shadow = miTRUE;
    shadowed.n_lights = 2;
    shadowed.lights = lights;
    from_file.uniform_density = miFALSE;
    from_file.base_name = base.c_str();
    from_file.self_shadow = miTRUE;
    from_file.n_lights = 2;
    from_file.lights = lights;
    init(shadowed);
    init(from_file);
    ASSERT_EQ(from_file.instance_index, 2);
    // Two records, two base names, two grids, four fields, two field lists,
    // the file-read grid's empty-space blocks and the table.
    EXPECT_EQ(testhost::live_blocks(), 14);
    miColor bg = {0.5f, 0.5f, 0.5f, 1};
    state->dist = 1.0;
    shade(shadowed, bg);
    shade(from_file, bg);
    EXPECT_EQ(testhost::live_blocks(), 14) << "shading keeps nothing";
    // TearDown checks that the exit releases all of it.
}

TEST_F(CloudShader, ASetUpThatFailsEndsTheProcessWithStatusOne)
{
    const std::string missing = temp_path("missing");
    const struct {
        const char *what;
        long fail;
        bool from_file;
        const char *last_message;
    } cases[] = {
        {"record", 1, false, "unable to allocate zel_cloud instance"},
        {"table", 2, false, "unable to allocate zel_cloud instance"},
        {"density grid", 4, false, "unable to initilialize cloud instance values"},
        {"missing file", 0, true, "unable to initilialize cloud instance values"},
    };
    for (const auto &c : cases) {
        cloud_params p = uniform_params();
        if (c.from_file) {
            p.uniform_density = miFALSE;
            p.base_name = missing.c_str();
        }
        EXPECT_EXIT(
            {
                setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
                testhost::fail_allocation(c.fail);
                init(p);
            },
            testing::ExitedWithCode(1), c.last_message)
            << c.what;
    }
}

TEST_F(CloudShader, LightAndShadowRaysPassUnchanged)
{
    cloud_params uniform = uniform_params();
    init(uniform);
    miTag lights[] = {8};
    testhost::add_light(8, {0, -1, 0}, {1, 1, 1, 1});
    uniform.n_lights = 1;
    uniform.lights = lights;
    for (miRay_type type : {miRAY_LIGHT, miRAY_SHADOW}) {
        state->type = type;
        state->dist = 3.0;
        const miColor bg = {0.25f, 0.5f, 0.75f, 0.125f};
        const miColor got = shade(uniform, bg);
        EXPECT_EQ(got.r, bg.r);
        EXPECT_EQ(got.g, bg.g);
        EXPECT_EQ(got.b, bg.b);
        EXPECT_EQ(got.a, bg.a);
    }
    EXPECT_TRUE(testhost::trace_calls().empty());
}

TEST_F(CloudShader, AnIndexNeverGivenOutLeavesTheResult)
{
    cloud_params p = uniform_params();
    init(p);
    state->dist = 2.0;
    for (miInteger index : {0, 2, -1}) {
        cloud_params other = uniform_params();
        other.instance_index = index;
        const miColor bg = {0.25f, 0.5f, 0.75f, 1};
        const miColor got = shade(other, bg);
        EXPECT_EQ(got.r, bg.r) << index;
        EXPECT_EQ(got.b, bg.b) << index;
    }
    EXPECT_NE(shade(p, {0.25f, 0.5f, 0.75f, 1}).r, 0.25f) << "the registered instance does shade";
}

TEST_F(CloudShader, ClosedFormPath)
{
    // mean free paths 2, 1, 4: over d = 2 the transmittance is e^-1, e^-2,
    // e^-0.5. With no lights the colour fades to the ambient colour.
    const double ambient[3] = {0.3, 0.2, 0.1};
    const double sigma[3] = {0.5, 1.0, 0.25};
    const struct {
        double d;
        double bg;
    } cases[] = {{2.0, 1.0}, {2.0, 0.0}, {0.0, 1.0}, {-1.0, 0.7}, {50.0, 0.4}};
    cloud_params p = uniform_params();
    init(p);
    for (const auto &c : cases) {
        state->dist = c.d;
        const miColor got = shade(p, {(float)c.bg, (float)c.bg, (float)c.bg, 0.375f});
        const double out[3] = {got.r, got.g, got.b};
        for (int k = 0; k < 3; ++k) {
            const double t = c.d > 0 ? std::exp(-sigma[k] * c.d) : 0.0;
            EXPECT_NEAR(out[k], c.bg * t + (1 - t) * ambient[k], 1e-6) << "d " << c.d << " channel " << k;
        }
        EXPECT_EQ(got.a, 0.375f) << "alpha is never changed";
    }
    cloud_params dark = uniform_params();
    dark.ambient_color = {0, 0, 0, 1};
    init(dark);
    state->dist = 2.0;
    const miColor got = shade(dark, {1, 1, 1, 1});
    EXPECT_NEAR(got.r, 0.36787944117144233, 1e-6) << "mean free path 2 over d = 2: e^-1";
}

TEST_F(CloudShader, ClosedFormPathScattersEachLightByItsPhase)
{
    // Two lights, g = 0.9: the result depends on each light's cosine with
    // the ray, taken in internal space.
    miTag lights[] = {0, 21, 22};
    const miVector travel[2] = {{0.3f, -1.0f, 0.2f}, {-1.0f, 0.1f, 0.0f}};
    const double colour[2][3] = {{1.0, 0.8, 0.6}, {0.2, 0.4, 0.9}};
    testhost::add_light(21, travel[0], {1.0f, 0.8f, 0.6f, 1});
    testhost::add_light(22, travel[1], {0.2f, 0.4f, 0.9f, 1});
    cloud_params p = uniform_params();
    p.phase_peaking = 0.25f;
    p.i_lights = 1;
    p.n_lights = 2;
    p.lights = lights;
    init(p);
    state->dir = unit(testhost::world_vector_to_internal({0.2f, 0.1f, 1.0f}));
    state->dist = 1.5;
    const miColor got = shade(p, {0.1f, 0.2f, 0.3f, 1});

    const double sigma[3] = {0.5, 1.0, 0.25}, K[3] = {0.5, 1.0, 2.0}, A[3] = {0.3, 0.2, 0.1}, bg[3] = {0.1, 0.2, 0.3};
    double L[3] = {A[0], A[1], A[2]};
    for (int l = 0; l < 2; ++l) {
        miVector towards = unit(testhost::world_vector_to_internal(travel[l]));
        towards = {-towards.x, -towards.y, -towards.z};
        const double phi = (float)henyey_greenstein(0.9, dot(towards, state->dir));
        for (int k = 0; k < 3; ++k)
            L[k] += 15 * K[k] * phi * colour[l][k];
    }
    const double out[3] = {got.r, got.g, got.b};
    for (int k = 0; k < 3; ++k) {
        const double t = std::exp(-sigma[k] * 1.5);
        EXPECT_NEAR(out[k], bg[k] * t + (1 - t) * L[k], 1e-5 * L[k]) << k;
    }
    EXPECT_EQ(testhost::trace_calls("light").size(), 2u);
}

TEST_F(CloudShader, PhysicalClosedFormScattersByAlbedoAndTwoLobesOnce)
{
    // Physical mode over a uniform segment of optical length x = sigma d,
    // unshadowed: bg e^-x + K (A + 15 sum_l col_l phase(mu_l)) (1 - e^-x),
    // whatever the octaves: unshadowed light is no deeper anywhere in the
    // cloud than where the view entered, so the octaves beyond the first
    // have nothing to grow from.
    miTag lights[] = {0, 21, 22};
    const miVector travel[2] = {{0.3f, -1.0f, 0.2f}, {-1.0f, 0.1f, 0.0f}};
    const double colour[2][3] = {{1.0, 0.8, 0.6}, {0.2, 0.4, 0.9}};
    testhost::add_light(21, travel[0], {1.0f, 0.8f, 0.6f, 1});
    testhost::add_light(22, travel[1], {0.2f, 0.4f, 0.9f, 1});
    const struct {
        int octaves;
        float b, c, g2, w2;
    } cases[] = {{0, 0, 0, 0, 0}, {1, 0, 0, -0.3f, 0.25f}, {3, 0.5f, 0.5f, 0, 0}, {4, 0.7f, 0.3f, -0.4f, 0.4f}};
    for (const auto &c : cases) {
        cloud_params p = uniform_params();
        p.scatter_color = {0.5f, 0.8f, 1.0f, 1};
        p.phase_peaking = 0.2f;
        p.i_lights = 1;
        p.n_lights = 2;
        p.lights = lights;
        p.physical = miTRUE;
        p.scatter_octaves = c.octaves;
        p.octave_extinction = 0.5f;
        p.octave_contribution = c.b;
        p.octave_eccentricity = c.c;
        p.second_lobe_asymmetry = c.g2;
        p.second_lobe_weight = c.w2;
        init(p);
        state->dir = unit(testhost::world_vector_to_internal({0.2f, 0.1f, 1.0f}));
        state->dist = 1.5;
        const miColor got = shade(p, {0.1f, 0.2f, 0.3f, 1});

        const double g = asymmetry_from_peaking(0.2);
        const double sigma[3] = {0.5, 1.0, 0.25}, K[3] = {0.5, 0.8, 1.0}, A[3] = {0.3, 0.2, 0.1};
        const double bg[3] = {0.1, 0.2, 0.3};
        const double out[3] = {got.r, got.g, got.b};
        for (int k = 0; k < 3; ++k) {
            const double x = sigma[k] * 1.5, t = std::exp(-x);
            double L = A[k] * (1 - t);
            for (int l = 0; l < 2; ++l) {
                miVector towards = unit(testhost::world_vector_to_internal(travel[l]));
                const double mu = -dot(towards, state->dir);
                L += 15 * (1 - t) * colour[l][k] *
                     ((1 - c.w2) * henyey_greenstein(g, mu) + c.w2 * henyey_greenstein(c.g2, mu));
            }
            EXPECT_NEAR(out[k], bg[k] * t + K[k] * L, 1e-5 * K[k] * L) << c.octaves << " octaves, channel " << k;
        }
    }
}

TEST_F(CloudShader, PhysicalSingleScatteringWithoutASecondLobeIsTheTextsPhase)
{
    // One octave and a second lobe of zero weight: the light term is the
    // old closed form's 15 K phase col, the ambient now scaled by K too.
    miTag lights[] = {7};
    testhost::add_light(7, {0.3f, -1.0f, 0.2f}, {1, 1, 1, 1});
    miColor results[2];
    for (int physical = 0; physical < 2; ++physical) {
        cloud_params p = uniform_params();
        p.scatter_color = {0.5f, 0.8f, 1.0f, 1};
        p.ambient_color = {0, 0, 0, 1};
        p.phase_peaking = 0.2f;
        p.n_lights = 1;
        p.lights = lights;
        p.physical = physical;
        p.second_lobe_asymmetry = -0.5f;  // weight 0: absent
        init(p);
        state->dir = unit(testhost::world_vector_to_internal({0.2f, 0.1f, 1.0f}));
        state->dist = 3.0;
        results[physical] = shade(p, {0.1f, 0.2f, 0.3f, 1});
    }
    EXPECT_NEAR(results[1].r, results[0].r, 1e-6 * results[0].r);
    EXPECT_NEAR(results[1].g, results[0].g, 1e-6 * results[0].g);
    EXPECT_NEAR(results[1].b, results[0].b, 1e-6 * results[0].b);
}

TEST_F(CloudShader, LightGatheringClearsPriAndRestoresTheState)
{
    miTag lights[] = {0, 0, 31, 32};
    testhost::add_light(31, {0, -1, 0}, {1, 1, 1, 1});
    testhost::add_light(32, {0, -1, 0}, {1, 1, 1, 1});
    cloud_params p = uniform_params();
    p.i_lights = 2;
    p.n_lights = 2;
    p.lights = lights;
    init(p);

    int dummy = 0;
    state->pri = &dummy;
    state->volume = 70;
    state->refraction_volume = 71;
    state->dir = unit({0.0f, 0.6f, 0.8f});
    const miVector towards[2] = {unit({0, 1, 0}), unit({1, 0, 0})};
    std::vector<miTag> seen;
    testhost::script_trace_light([&](miColor *colour, miVector *dir, miScalar *, miState *s, miTag light) {
        EXPECT_EQ(s->pri, nullptr) << "lights are traced as from no primitive";
        EXPECT_EQ(s->volume, 71u) << "through the volume transmitted rays get";
        seen.push_back(light);
        if (light == 32)
            return miFALSE;  // leaves the colour unset: black
        *dir = towards[0];
        *colour = {0.5f, 0.25f, 2.0f, 1};
        return miTRUE;
    });
    double colours[6] = {9, 9, 9, 9, 9, 9}, cosines[2] = {9, 9};
    gather_cloud_lights(state.get(), cloud_record(p.instance_index), colours, cosines);
    EXPECT_EQ(seen, (std::vector<miTag>{31, 32}));
    EXPECT_EQ(state->pri, &dummy);
    EXPECT_EQ(state->volume, 70u);
    EXPECT_EQ(state->refraction_volume, 71u);
    EXPECT_EQ(colours[0], 0.5);
    EXPECT_EQ(colours[1], 0.25);
    EXPECT_EQ(colours[2], 2.0);
    EXPECT_NEAR(cosines[0], 0.6, 1e-6);
    EXPECT_EQ(colours[3], 0.0);
    EXPECT_EQ(colours[4], 0.0);
    EXPECT_EQ(colours[5], 0.0);
    EXPECT_EQ(cosines[1], 0.0);

    // The same through the shader entry, on the closed-form path.
    state->dist = 1.0;
    seen.clear();
    shade(p, {0, 0, 0, 1});
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(state->pri, &dummy);
    EXPECT_EQ(state->volume, 70u);
}

class CloudShaderGrid : public CloudShader {
protected:
    // Object: scaled unevenly, turned and moved. Grid 11 x 11 x 11 over 10
    // internal units: cells of 1. Density 1 on the object's +x half (grid
    // nodes 5 and up on axis 0), 0 on the other.
    const miTag object = 9;
    const testhost::Affine to_world = testhost::Affine::scaling(3.0, 0.5, 2.0)
                                          .then(testhost::Affine::rotation(1, 0, 2, 70.0))
                                          .then(testhost::Affine::translation(-2, 4, 1));
    std::string base;
    cloud_params p = uniform_params();

    void SetUp() override
    {
        CloudShader::SetUp();
        testhost::set_object_to_world(object, to_world);
        state->instance = object;
        base = temp_path("half");
        write_temp_file("half.lwc", lwc_bytes(11, 11, 11, 0.0f, 1.0f, codes_for(11, 11, 11, [](int i, int, int) {
                                                  return (int16_t)(i >= 5 ? 32767 : -32768);
                                              })));
        p.res_x = p.res_y = p.res_z = 11;
        p.size_x = p.size_y = p.size_z = 10.0f;
        p.centre = {0.5f, -1.0f, 2.0f};
        p.uniform_density = miFALSE;
        p.base_name = base.c_str();
        p.ambient_color = {0, 0, 0, 1};
    }
    // Internal-space image of an object point / direction.
    miVector internal_point(const miVector &o) { return testhost::world_point_to_internal(to_world.point(o)); }
    miVector internal_direction(const miVector &o)
    {
        return unit(testhost::world_vector_to_internal(to_world.vector(o)));
    }
    // Starts the ray at centre + offset (object units) along an object direction.
    void aim(const miVector &offset, const miVector &dir, double d)
    {
        state->org = internal_point({p.centre.x + offset.x, p.centre.y + offset.y, p.centre.z + offset.z});
        state->dir = internal_direction(dir);
        state->dist = d;
    }
};

TEST_F(CloudShaderGrid, MarchesTheSegmentInGridSpace)
{
    init(p);
    const cloud_instance *r = cloud_record(p.instance_index);
    ASSERT_NE(r, nullptr);
    const double sx = r->axis_scale[0];
    // Offsets of +-1.5 internal units along object x put the start in the
    // dense or the empty half; rays of 2 units stay there.
    const float along_x = (float)(1.5 / sx);
    const struct {
        const char *what;
        miVector offset, dir;
        double tau;
    } cases[] = {{"dense half, towards +x", {along_x, 0, 0}, {1, 0, 0}, 2.0},
                 {"dense half, up", {along_x, 0, 0}, {0, 1, 0}, 2.0},
                 {"dense half, towards -z", {along_x, 0, 0}, {0, 0, -1}, 2.0},
                 {"empty half, towards -x", {-along_x, 0, 0}, {-1, 0, 0}, 0.0},
                 {"empty half, down", {-along_x, 0, 0}, {0, -1, 0}, 0.0}};
    const double sigma[3] = {0.5, 1.0, 0.25};
    for (const auto &c : cases) {
        aim(c.offset, c.dir, 2.0);
        const miColor got = shade(p, {1.0f, 0.5f, 0.25f, 0.625f});
        const double bg[3] = {1.0, 0.5, 0.25}, out[3] = {got.r, got.g, got.b};
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out[k], bg[k] * std::exp(-sigma[k] * c.tau), 2e-5) << c.what << " channel " << k;
        EXPECT_EQ(got.a, 0.625f) << c.what;
    }
}

TEST_F(CloudShaderGrid, AnEmptyGridOrAZeroSegmentReturnsTheBackground)
{
    p.ambient_color = {0.5f, 0.5f, 0.5f, 1};
    init(p);
    const struct {
        miVector offset;
        double d;
    } cases[] = {{{(float)(1.5 / cloud_record(1)->axis_scale[0]), 0, 0}, 0.0}, {{-100.0f, 0, 0}, 3.0}};
    for (const auto &c : cases) {
        aim(c.offset, {1, 0, 0}, c.d);
        const miColor bg = {0.3f, 0.6f, 0.9f, 0.5f};
        const miColor got = shade(p, bg);
        EXPECT_EQ(got.r, bg.r);
        EXPECT_EQ(got.g, bg.g);
        EXPECT_EQ(got.b, bg.b);
        EXPECT_EQ(got.a, bg.a);
    }
}

// A few lights take no memory from the renderer per call; past sixteen
// their storage is asked for, and without it the call changes nothing.
class CloudShaderLights : public CloudShaderGrid, public ::testing::WithParamInterface<int> {};

TEST_P(CloudShaderLights, ArePassedToTheMarchAndAFailedAllocationChangesNothing)
{
    const int n = GetParam();
    const long asks = n > 16 ? 1 : 0;
    std::vector<miTag> lights;
    for (int l = 0; l < n; ++l) {
        lights.push_back((miTag)(51 + l));
        testhost::add_light(lights.back(), {0, -1, 0}, {1, 1, 1, 1});
    }
    p.n_lights = n;
    p.lights = lights.data();
    init(p);
    aim({(float)(1.5 / cloud_record(1)->axis_scale[0]), 0, 0}, {1, 0, 0}, 2.0);
    const miColor bg = {0.2f, 0.2f, 0.2f, 1};
    const long before = testhost::allocations();
    const miColor lit = shade(p, bg);
    EXPECT_EQ(testhost::allocations() - before, asks);
    EXPECT_GT(lit.r, bg.r * std::exp(-0.5 * 2.0) + 1e-3) << "the light adds to the attenuated background";
    EXPECT_EQ(testhost::trace_calls("light").size(), (size_t)n);

    const long live = testhost::live_blocks();
    testhost::fail_allocation(1);
    const miColor got = shade(p, bg);
    testhost::fail_allocation(0);
    if (asks > 0) {
        EXPECT_EQ(got.r, bg.r);
        EXPECT_EQ(got.g, bg.g);
    } else {
        EXPECT_EQ(got.r, lit.r) << "nothing was asked for, so nothing could fail";
    }
    EXPECT_EQ(testhost::live_blocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Counts, CloudShaderLights, ::testing::Values(1, 16, 17));

class CloudSurface : public HostTest {
protected:
    testhost::State state;
};

TEST_F(CloudSurface, PassesEveryRayOnAndSwitchesMediaWhenLeaving)
{
    const struct {
        const char *what;
        miRay_type type;
        miBoolean leaving;
        bool traced;
        miTag volume, refraction_volume;  // at the trace, or afterwards when not traced
        int level;
    } cases[] = {
        {"entering", miRAY_EYE, miFALSE, true, 11, 22, 2},
        {"leaving", miRAY_EYE, miTRUE, true, 22, 33, 2},
        {"reflected ray leaving", miRAY_REFLECT, miTRUE, true, 22, 33, 2},
        {"shadow ray", miRAY_SHADOW, miTRUE, false, 11, 22, 3},
        {"light ray", miRAY_LIGHT, miFALSE, false, 11, 22, 3},
    };
    for (const auto &c : cases) {
        testhost::reset();
        state.camera.volume = 33;
        state->type = c.type;
        state->inv_normal = c.leaving;
        state->volume = 11;
        state->refraction_volume = 22;
        state->refraction_level = 3;
        int level_at_trace = -1;
        testhost::script_trace("transparent", [&](miColor *result, miState *s, const miVector *) {
            level_at_trace = s->refraction_level;
            *result = {0.1f, 0.2f, 0.3f, 0.4f};
            return miTRUE;
        });
        miColor result = {0.9f, 0.9f, 0.9f, 0.9f};
        EXPECT_EQ(zel_cloud_surface(&result, state.get(), nullptr), miTRUE) << c.what;
        const auto calls = testhost::trace_calls("transparent");
        if (c.traced) {
            ASSERT_EQ(calls.size(), 1u) << c.what;
            EXPECT_EQ(calls[0].volume, c.volume) << c.what;
            EXPECT_EQ(calls[0].refraction_volume, c.refraction_volume) << c.what;
            EXPECT_EQ(level_at_trace, c.level) << c.what;
            EXPECT_EQ(result.r, 0.1f) << c.what << ": the continued ray's colour";
            EXPECT_EQ(result.a, 0.4f) << c.what;
        } else {
            EXPECT_TRUE(testhost::trace_calls().empty()) << c.what;
            EXPECT_EQ(result.r, 0.9f) << c.what;
            EXPECT_EQ(state->volume, c.volume) << c.what;
            EXPECT_EQ(state->refraction_volume, c.refraction_volume) << c.what;
            EXPECT_EQ(state->refraction_level, c.level) << c.what;
        }
    }
}
