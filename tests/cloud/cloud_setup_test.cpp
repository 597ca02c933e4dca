// Instance set-up: parameters into the record, the object-to-grid mapping,
// density files by name, extinction fields per light, and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "cloud/cloud_instance.h"
#include "cloud_test_support.h"
#include "framework/constants.h"
#include "support/host_test.h"

using cloudtest::codes_for;
using cloudtest::lwc_bytes;

namespace {

cloud_params base_params()
{
    cloud_params p{};
    p.spare_a = 111;
    p.res_x = 4;
    p.res_y = 5;
    p.res_z = 6;
    p.size_x = 3.0f;
    p.size_y = 8.0f;
    p.size_z = 10.0f;
    p.centre = {0, 0, 0};
    p.base_name = "unused";
    p.uniform_density = miTRUE;
    p.mean_free_path = {1, 1, 1, 1};
    p.scatter_color = {1, 1, 1, 1};
    p.ambient_color = {0.1f, 0.1f, 0.1f, 1};
    p.refine_step = 1.0f;
    p.cutoff_transmittance = 0.0f;
    p.refine_threshold = 0.1f;
    p.instance_index = 9999;
    return p;
}

double length(const miVector &v) { return std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z); }

// A uniform density file of the given counts at `path`.
void write_uniform_file(const std::string &path, int nx, int ny, int nz, int16_t code = 32767)
{
    const auto bytes = lwc_bytes(nx, ny, nz, 0.0f, 1.0f, codes_for(nx, ny, nz, [=](int, int, int) { return code; }));
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

class CloudSetup : public HostTest {
protected:
    testhost::State state;
    cloud_instance rec{};

    miBoolean setup(const cloud_params &p)
    {
        rec = cloud_instance{};
        return setup_cloud_instance(state.get(), &p, &rec);
    }
    void TearDown() override
    {
        release_cloud_instance(&rec);
        EXPECT_EQ(testhost::live_blocks(), 0) << "set-up leaves nothing the record does not own";
        EXPECT_EQ(testhost::bad_releases(), 0);
    }
    size_t nodes() const { return (size_t)rec.grid_dims[0] * rec.grid_dims[1] * rec.grid_dims[2]; }
};

TEST_F(CloudSetup, CountsAndExtentsComeInGridAxisOrder)
{
    cloud_params p = base_params();
    p.res_x = 4;
    p.res_y = 20;
    p.res_z = 30;
    p.size_x = 6.0f;
    p.size_y = 38.0f;
    p.size_z = 58.0f;
    ASSERT_EQ(setup(p), miTRUE);
    EXPECT_EQ(rec.grid_dims[0], 4);
    EXPECT_EQ(rec.grid_dims[1], 30);
    EXPECT_EQ(rec.grid_dims[2], 20);
    EXPECT_DOUBLE_EQ(rec.cell[0], 2.0);
    EXPECT_DOUBLE_EQ(rec.cell[1], 2.0);  // 58 / 29
    EXPECT_DOUBLE_EQ(rec.cell[2], 2.0);  // 38 / 19
    for (int a = 0; a < 3; ++a)
        EXPECT_DOUBLE_EQ(rec.inv_cell[a], 0.5);

    // So the file's second axis may have 30 samples and its third 20, not
    // the other way round.
    p.uniform_density = miFALSE;
    const std::string base = temp_path("tall");
    p.base_name = base.c_str();
    write_uniform_file(base + ".lwc", 4, 30, 20);
    release_cloud_instance(&rec);
    EXPECT_EQ(setup(p), miTRUE);
    write_uniform_file(base + ".lwc", 4, 20, 30);
    release_cloud_instance(&rec);
    testhost::clear_messages();
    EXPECT_EQ(setup(p), miFALSE);
    EXPECT_EQ(testhost::texts("error").at(2), "cloud size  4 x 30 x 20 \n");
}

TEST_F(CloudSetup, ObjectPointsAndDirectionsMapOntoTheGrid)
{
    // A non-uniformly scaled, turned and moved object: the grid's unit is
    // the internal-space length of the object's axes.
    const testhost::Affine object = testhost::Affine::scaling(2.0, 3.0, 0.5)
                                        .then(testhost::Affine::rotation(0, 1, 1, 40.0))
                                        .then(testhost::Affine::translation(4, 1, -2));
    testhost::set_object_to_world(7, object);
    state->instance = 7;
    cloud_params p = base_params();
    p.centre = {1.0f, -2.0f, 0.5f};
    ASSERT_EQ(setup(p), miTRUE);

    const double s[3] = {length(testhost::world_vector_to_internal(object.vector({1, 0, 0}))),
                         length(testhost::world_vector_to_internal(object.vector({0, 1, 0}))),
                         length(testhost::world_vector_to_internal(object.vector({0, 0, 1})))};
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(rec.axis_scale[a], s[a], 1e-6);
    EXPECT_NEAR(s[0] / s[2], 4.0, 1e-5) << "the fixture's axes differ in length";

    const double E[3] = {3.0, 10.0, 8.0};  // size_x, size_z, size_y
    const struct {
        miVector p;
        double g[3];
    } points[] = {
        {{1.0f, -2.0f, 0.5f}, {E[0] / 2, E[1] / 2, E[2] / 2}},
        {{2.0f, -2.0f, 0.5f}, {E[0] / 2 + s[0], E[1] / 2, E[2] / 2}},
        {{1.0f, -1.0f, 0.5f}, {E[0] / 2, E[1] / 2, E[2] / 2 + s[1]}},
        {{1.0f, -2.0f, 1.5f}, {E[0] / 2, E[1] / 2 - s[2], E[2] / 2}},
        {{0.0f, 0.0f, 0.0f}, {E[0] / 2 - s[0], E[1] / 2 + 0.5 * s[2], E[2] / 2 + 2 * s[1]}},
    };
    for (const auto &c : points) {
        double g[3];
        object_point_to_grid(&rec, &c.p, g);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(g[a], c.g[a], 1e-5) << "axis " << a;
    }

    const miVector d = {1, 2, 3};
    const double raw[3] = {1 * s[0], -3 * s[2], 2 * s[1]};
    const double n = std::sqrt(raw[0] * raw[0] + raw[1] * raw[1] + raw[2] * raw[2]);
    double g[3];
    object_direction_to_grid(&rec, &d, g);
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(g[a], raw[a] / n, 1e-6);
    const miVector zero = {0, 0, 0};
    object_direction_to_grid(&rec, &zero, g);
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_EQ(g[2], 0.0);
}

TEST_F(CloudSetup, OpticalConstants)
{
    cloud_params p = base_params();
    p.mean_free_path = {2.0f, 0.0f, -1.0f, 5.0f};
    ASSERT_EQ(setup(p), miTRUE);
    EXPECT_EQ(rec.extinction[0], 0.5f);
    EXPECT_EQ(rec.extinction[1], 1e8f) << "no mean free path: opaque at once";
    EXPECT_EQ(rec.extinction[2], 1e8f);

    const struct {
        float cutoff;
        float tau_cut;
    } cutoffs[] = {{0.0f, 1e8f}, {-0.5f, 1e8f}, {1.0f, 0.0f}, {0.5f, (float)std::log(2.0)}};
    for (const auto &c : cutoffs) {
        p.cutoff_transmittance = c.cutoff;
        release_cloud_instance(&rec);
        ASSERT_EQ(setup(p), miTRUE);
        EXPECT_FLOAT_EQ(rec.tau_cut, c.tau_cut) << c.cutoff;
    }

    const struct {
        float peaking;
        double g;
    } peaks[] = {{0.0f, 0.0}, {0.25f, 0.9}, {0.5f, 0.99}};
    for (const auto &c : peaks) {
        p.phase_peaking = c.peaking;
        release_cloud_instance(&rec);
        ASSERT_EQ(setup(p), miTRUE);
        EXPECT_NEAR(rec.phase_g, c.g, 1e-12) << c.peaking;
    }
}

TEST_F(CloudSetup, BowFieldsOnlyWithTheBow)
{
    cloud_params p = base_params();
    p.bow_angle = 42.0f;
    p.bow_spread = 2.0f;
    p.bow_strength = 4.0f;
    ASSERT_EQ(setup(p), miTRUE);
    EXPECT_EQ(rec.bow_enabled, 0);
    EXPECT_EQ(rec.bow_amplitude[0], 0.0);
    EXPECT_EQ(rec.bow_width[1], 0.0);

    p.bow = 5;  // any non-zero value
    release_cloud_instance(&rec);
    ASSERT_EQ(setup(p), miTRUE);
    EXPECT_EQ(rec.bow_enabled, 1);
    const double deg = ZEL_PI / 180.0;
    EXPECT_NEAR(rec.bow_centre[0], -std::cos(42.0 * deg), 1e-12);
    EXPECT_NEAR(rec.bow_centre[1], -std::cos(40.4 * deg), 1e-6);
    EXPECT_NEAR(rec.bow_centre[2], -std::cos(39.2 * deg), 1e-6);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(rec.bow_amplitude[c], 0.1);
        EXPECT_DOUBLE_EQ(rec.bow_width[c], rec.bow_centre[1] - rec.bow_centre[2]);
    }
}

TEST_F(CloudSetup, RefinementCounts)
{
    const struct {
        double step;
        bool valid;
        int count;
    } cases[] = {{1.0, true, 0},
                 {0.25, true, 3},
                 {0.3, true, 2},
                 {0.5, true, 1},
                 {1.1, true, 0},
                 {0.01, true, 99},
                 // 1/0.9 itself rounds to 0.1 + 0.9 < 1, which would be M = -1.
                 {1.0 / 0.9, false, 0},
                 {0.0, false, 0},
                 {-0.5, false, 0},
                 {1.2, false, 0},
                 {(double)1.1111112f, false, 0},
                 {1e-12, false, 0},
                 {NAN, false, 0},
                 {INFINITY, false, 0}};
    for (const auto &c : cases) {
        int m = -5;
        EXPECT_EQ(refinement_count(c.step, &m), c.valid) << c.step;
        EXPECT_EQ(m, c.count) << c.step;
    }
}

TEST_F(CloudSetup, ARefineStepWithoutBoundedRefinementMeansNoneAndIsReportedOnce)
{
    for (float step : {0.0f, -1.0f, 1.5f}) {
        testhost::clear_messages();
        cloud_params p = base_params();
        p.refine_step = step;
        ASSERT_EQ(setup(p), miTRUE);
        EXPECT_EQ(rec.refine_step, 1.0f) << step;
        const auto infos = testhost::texts("info");
        ASSERT_EQ(infos.size(), 1u) << step;
        EXPECT_NE(infos[0].find("refine_step"), std::string::npos);
        EXPECT_TRUE(testhost::texts("error").empty());
        release_cloud_instance(&rec);
    }
    testhost::clear_messages();
    cloud_params p = base_params();
    p.refine_step = 0.25f;
    ASSERT_EQ(setup(p), miTRUE);
    EXPECT_EQ(rec.refine_step, 0.25f);
    EXPECT_TRUE(testhost::texts("info").empty());
}

TEST_F(CloudSetup, TooFewNodesOrNoExtentIsRefused)
{
    const struct {
        int rx, ry, rz;
        float sx, sy, sz;
        const char *says;
    } cases[] = {{1, 5, 5, 1, 1, 1, "at least 2 grid nodes"},  {5, 0, 5, 1, 1, 1, "at least 2 grid nodes"},
                 {5, 5, -3, 1, 1, 1, "at least 2 grid nodes"}, {5, 5, 5, 0, 1, 1, "positive grid sizes"},
                 {5, 5, 5, 1, -2, 1, "positive grid sizes"},   {5, 5, 5, 1, 1, NAN, "positive grid sizes"}};
    for (const auto &c : cases) {
        testhost::clear_messages();
        cloud_params p = base_params();
        p.base_name = "puff";
        p.res_x = c.rx, p.res_y = c.ry, p.res_z = c.rz;
        p.size_x = c.sx, p.size_y = c.sy, p.size_z = c.sz;
        EXPECT_EQ(setup(p), miFALSE);
        const auto errors = testhost::texts("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("puff"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
        EXPECT_EQ(rec.density, nullptr);
        release_cloud_instance(&rec);
    }
}

TEST_F(CloudSetup, AGridTooLargeForTheAllocatorIsRefusedBeforeAllocating)
{
    cloud_params p = base_params();
    p.base_name = "vast";
    p.res_x = p.res_y = p.res_z = 1300;  // 1300^3 floats do not fit an int
    const long before = testhost::allocations();
    EXPECT_EQ(setup(p), miFALSE);
    EXPECT_EQ(testhost::allocations(), before + 1) << "only the base name was allocated";
    EXPECT_EQ(testhost::texts("error"), std::vector<std::string>{"unable to allocate cloud vast density file \n"});
}

TEST_F(CloudSetup, UniformDensityOpensNoFile)
{
    const std::string base = temp_path("present");
    write_uniform_file(base + ".lwc", 2, 2, 2, -32768);  // would read as 0
    cloud_params p = base_params();
    p.base_name = base.c_str();
    p.delete_after_load = miTRUE;
    ASSERT_EQ(setup(p), miTRUE);
    for (size_t i = 0; i < nodes(); ++i)
        ASSERT_EQ(rec.density[i], 1.0f);
    EXPECT_TRUE(std::filesystem::exists(base + ".lwc")) << "delete-after-load has no effect";
    EXPECT_TRUE(testhost::texts("error").empty());
    EXPECT_EQ(rec.extinction_fields, nullptr);
}

TEST_F(CloudSetup, TheFileNameCarriesTheFrameWhenAsked)
{
    const struct {
        bool numbered;
        int frame;
        const char *suffix;
    } cases[] = {{false, 3, ".lwc"}, {true, 3, ".0003.lwc"}, {true, 12345, ".12345.lwc"}, {true, 0, ".0000.lwc"}};
    for (const auto &c : cases) {
        const std::string base = temp_path("storm");
        for (const char *s : {".lwc", ".0003.lwc", ".12345.lwc", ".0000.lwc"})
            std::remove((base + s).c_str());
        cloud_params p = base_params();
        p.uniform_density = miFALSE;
        p.frame_numbered = c.numbered;
        p.base_name = base.c_str();
        state.camera.frame = c.frame;

        testhost::clear_messages();
        EXPECT_EQ(setup(p), miFALSE) << "no file yet";
        const auto errors = testhost::texts("error");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "unable to read lwc file " + base + c.suffix + " \n");
        release_cloud_instance(&rec);

        write_uniform_file(base + c.suffix, 4, 6, 5);
        EXPECT_EQ(setup(p), miTRUE) << c.suffix;
        EXPECT_FLOAT_EQ(rec.density[0], 1.0f);
        release_cloud_instance(&rec);
    }
}

TEST_F(CloudSetup, DeleteAfterLoadRemovesTheFile)
{
    for (bool remove : {false, true}) {
        const std::string base = temp_path("once");
        write_uniform_file(base + ".lwc", 2, 3, 2);
        cloud_params p = base_params();
        p.uniform_density = miFALSE;
        p.delete_after_load = remove;
        p.base_name = base.c_str();
        ASSERT_EQ(setup(p), miTRUE);
        EXPECT_EQ(std::filesystem::exists(base + ".lwc"), !remove);
        // The 2 x 2 x 3 file sits in the middle of the 4 x 6 x 5 grid;
        // around it the grid is clear even though the allocator's memory
        // was not.
        EXPECT_EQ(rec.density[0], 0.0f);
        EXPECT_FLOAT_EQ(rec.density[(1 * 6 + 1) * 5 + 1], 1.0f);
        release_cloud_instance(&rec);
    }
}

TEST_F(CloudSetup, ANameTooLongForTheBufferFailsTheRead)
{
    // "%s.lwc" in 256 characters: a base name of 251 fits, 252 does not.
    const std::string dir = temp_path("");
    for (size_t total : {251u, 252u, 400u}) {
        testhost::clear_messages();
        const std::string base = dir + std::string(total - dir.size(), 'n');
        cloud_params p = base_params();
        p.uniform_density = miFALSE;
        p.base_name = base.c_str();
        EXPECT_EQ(setup(p), miFALSE);
        const auto errors = testhost::texts("error");
        ASSERT_FALSE(errors.empty());
        if (total == 251) {
            EXPECT_EQ(errors.front(), base + ".lwc can't be read \n") << "the name fitted and was tried";
        } else {
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_NE(errors[0].find("longer than 255 characters"), std::string::npos) << errors[0];
            EXPECT_EQ(errors[1].rfind("unable to read lwc file ", 0), 0u) << errors[1];
        }
        release_cloud_instance(&rec);
    }
}

TEST_F(CloudSetup, OneExtinctionFieldPerLightTowardsTheLight)
{
    // Object turned a quarter about world z: object x points along world
    // y. A light travelling down world y comes from object +x, grid axis 0.
    testhost::set_object_to_world(3, testhost::Affine::rotation(0, 0, 1, 90.0));
    state->instance = 3;
    miTag lights[] = {0, 41, 42};
    testhost::add_light(41, {0, -1, 0}, {1, 1, 1, 1});
    testhost::add_light(42, {0, 0, 0}, {1, 1, 1, 1});  // reported as no direction
    cloud_params p = base_params();
    p.self_shadow = miTRUE;
    p.i_lights = 1;
    p.n_lights = 2;
    p.lights = lights;
    p.base_name = "lit";
    ASSERT_EQ(setup(p), miTRUE);
    ASSERT_NE(rec.extinction_fields, nullptr);

    const int *n = rec.grid_dims;
    const float *first = rec.extinction_fields[0], *second = rec.extinction_fields[1];
    for (int i = 0; i < n[0]; ++i)
        for (int j = 0; j < n[1]; ++j)
            for (int k = 0; k < n[2]; ++k) {
                const size_t node = ((size_t)i * n[1] + j) * n[2] + k;
                // Uniform density 1: the path length to the face at +x.
                EXPECT_NEAR(first[node], (n[0] - 1 - i) * rec.cell[0], 1e-4) << i << "," << j << "," << k;
                EXPECT_EQ(second[node], 0.0f);
            }
    const std::vector<std::string> infos = {"making extinction field of cloud lit\n",
                                            "done making extinction field\n",
                                            "making extinction field of cloud lit\n",
                                            "done making extinction field\n"};
    EXPECT_EQ(testhost::texts("info"), infos);
}

TEST_F(CloudSetup, AllocationFailuresAreReportedAndLeaveNothingBehind)
{
    // Allocations: base name, density, field list, field 0, the buffers of
    // its sweep, field 1.
    miTag lights[] = {5, 6};
    testhost::add_light(5, {0, -1, 0}, {1, 1, 1, 1});
    testhost::add_light(6, {0, -1, 0}, {1, 1, 1, 1});
    const struct {
        long fail;
        const char *message;
    } cases[] = {{2, "unable to allocate cloud rain density file \n"},
                 {3, "unable to allocate cloud rain shadow field \n"},
                 {4, "unable to allocate cloud rain shadow field 0 \n"},
                 {5, "unable to calculate shadow field 0 \n"},
                 {6, "unable to allocate cloud rain shadow field 1 \n"}};
    for (const auto &c : cases) {
        testhost::clear_messages();
        cloud_params p = base_params();
        p.base_name = "rain";
        p.self_shadow = miTRUE;
        p.n_lights = 2;
        p.lights = lights;
        testhost::fail_allocation(c.fail);
        EXPECT_EQ(setup(p), miFALSE) << c.fail;
        const auto errors = testhost::texts("error");
        ASSERT_FALSE(errors.empty()) << c.fail;
        EXPECT_EQ(errors.back(), c.message);
        release_cloud_instance(&rec);
        EXPECT_EQ(testhost::live_blocks(), 0) << c.fail;
    }
}

TEST_F(CloudSetup, PhysicalModeConstants)
{
    // Extinction per unit liquid water (g/m3) and world unit: 1.5 / r_eff
    // per metre, over units_per_metre; each octave 0 its default.
    const struct {
        bool physical;
        float radius, upm;
        int octaves;
        float a, b, c;
        double sigma_red, sigma_blue;
        int expect_octaves;
        double expect_a, expect_b, expect_c;
    } cases[] = {
        {false, 10, 1, 6, 0.3f, 0.3f, 0.3f, 0.5, 0.25, 0, 0, 0, 0},  // off: everything as before
        {true, 0, 0, 0, 0, 0, 0, 0.5, 0.25, 1, 0.5, 0.62, 0.52},     // mean_free_path, defaults
        {true, 10, 0, 6, 0, 0, 0, 0.15, 0.15, 6, 0.5, 0.62, 0.52},
        {true, 10, 100, 1, 0.5f, 0.6f, 0.7f, 0.0015, 0.0015, 1, 0.5, 0.6, 0.7},  // centimetre units
        {true, 5, 0.001f, 40, 1, 1, 1, 300, 300, 16, 1, 1, 1},                   // kilometres; octaves capped
    };
    for (const auto &c : cases) {
        cloud_params p = base_params();
        p.mean_free_path = {2, 3, 4, 1};
        p.physical = c.physical;
        p.droplet_radius = c.radius;
        p.units_per_metre = c.upm;
        p.scatter_octaves = c.octaves;
        p.octave_extinction = c.a, p.octave_contribution = c.b, p.octave_eccentricity = c.c;
        ASSERT_EQ(setup(p), miTRUE) << c.radius;
        EXPECT_NEAR(rec.extinction[0], c.sigma_red, 1e-6 * c.sigma_red) << c.radius << " " << c.upm;
        EXPECT_NEAR(rec.extinction[2], c.sigma_blue, 1e-6 * c.sigma_blue) << c.radius << " " << c.upm;
        EXPECT_EQ(rec.physical, c.physical ? miTRUE : miFALSE);
        EXPECT_EQ(rec.octaves, c.expect_octaves);
        EXPECT_NEAR(rec.octave_a, c.expect_a, 1e-7);
        EXPECT_NEAR(rec.octave_b, c.expect_b, 1e-7);
        EXPECT_NEAR(rec.octave_c, c.expect_c, 1e-7);
        release_cloud_instance(&rec);
    }
}

TEST_F(CloudSetup, PhysicalModeRefusesValuesOutsideTheirRange)
{
    const struct {
        const char *what;
        std::function<void(cloud_params &)> set;
        const char *says;
    } cases[] = {
        {"albedo above 1",
         [](cloud_params &p) {
             p.scatter_color = {1, 1.2f, 1, 1};
         },
         "scatter_color"},
        {"negative albedo",
         [](cloud_params &p) {
             p.scatter_color = {-0.1f, 1, 1, 1};
         },
         "scatter_color"},
        {"negative radius", [](cloud_params &p) { p.droplet_radius = -4; }, "droplet_radius"},
        {"negative units", [](cloud_params &p) { p.units_per_metre = -1; }, "units_per_metre"},
        {"a above 1", [](cloud_params &p) { p.octave_extinction = 1.5f; }, "octave_extinction"},
        {"negative b", [](cloud_params &p) { p.octave_contribution = -0.2f; }, "octave_contribution"},
        {"c not a number", [](cloud_params &p) { p.octave_eccentricity = NAN; }, "octave_eccentricity"},
        {"second lobe weight", [](cloud_params &p) { p.second_lobe_weight = 2; }, "second_lobe_weight"},
        {"second lobe g of 1", [](cloud_params &p) { p.second_lobe_asymmetry = 1; }, "second_lobe_asymmetry"},
    };
    for (const auto &c : cases) {
        testhost::clear_messages();
        cloud_params p = base_params();
        p.base_name = "anvil";
        p.physical = miTRUE;
        c.set(p);
        EXPECT_EQ(setup(p), miFALSE) << c.what;
        const auto errors = testhost::texts("error");
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_NE(errors[0].find("anvil"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
        release_cloud_instance(&rec);

        // Without the physical mode the same values mean what they always did.
        if (std::string(c.says) == "scatter_color") {
            p.physical = miFALSE;
            EXPECT_EQ(setup(p), miTRUE) << c.what;
            release_cloud_instance(&rec);
        }
    }
}

TEST_F(CloudSetup, PhysicalModeShadowsTheSkyStraightUpInTheWorld)
{
    // Object turned a quarter about world z: world up is object +x, grid
    // axis 0; uniform density 1, so the sky field is the path to the face
    // at the last index of axis 0 (not to the object's top).
    testhost::set_object_to_world(3, testhost::Affine::rotation(0, 0, 1, 90.0));
    state->instance = 3;
    miTag lights[] = {41};
    testhost::add_light(41, {0, -1, 0}, {1, 1, 1, 1});
    cloud_params p = base_params();
    p.self_shadow = miTRUE;
    p.n_lights = 1;
    p.lights = lights;
    p.physical = miTRUE;
    ASSERT_EQ(setup(p), miTRUE);
    ASSERT_NE(rec.sky_field, nullptr);
    const int *n = rec.grid_dims;
    double worst = 0;
    for (int i = 0; i < n[0]; ++i)
        for (int j = 0; j < n[1]; ++j)
            for (int k = 0; k < n[2]; ++k) {
                const size_t node = ((size_t)i * n[1] + j) * n[2] + k;
                worst = std::max(worst, std::fabs(rec.sky_field[node] - (n[0] - 1 - i) * rec.cell[0]));
            }
    EXPECT_LT(worst, 1e-4);
    release_cloud_instance(&rec);

    // Without self-shadowing, or outside the physical mode, there is none.
    for (bool physical : {false, true}) {
        p.physical = physical;
        p.self_shadow = physical ? miFALSE : miTRUE;
        ASSERT_EQ(setup(p), miTRUE);
        EXPECT_EQ(rec.sky_field, nullptr) << physical;
        release_cloud_instance(&rec);
    }

    // Allocations: base name, density, field list, field 0 and its sweep's
    // buffers, then the sky field and its sweep's.
    const struct {
        long fail;
        const char *message;
    } failures[] = {{6, "unable to allocate cloud unused sky field \n"},
                    {7, "unable to calculate sky field of cloud unused \n"}};
    p.physical = miTRUE;
    p.self_shadow = miTRUE;
    for (const auto &f : failures) {
        testhost::clear_messages();
        testhost::fail_allocation(f.fail);
        EXPECT_EQ(setup(p), miFALSE) << f.fail;
        const auto errors = testhost::texts("error");
        ASSERT_FALSE(errors.empty()) << f.fail;
        EXPECT_EQ(errors.back(), f.message);
        release_cloud_instance(&rec);
        EXPECT_EQ(testhost::live_blocks(), 0) << f.fail;
    }
}
