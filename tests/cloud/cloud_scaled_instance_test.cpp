// A cloud whose box instance is scaled unevenly and turned renders what the
// unscaled box of the same world extent renders: the march measures its
// grid in internal units whatever the object and internal spaces are.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cloud/cloud_shader.h"
#include "cloud_test_support.h"
#include "support/host_test.h"

using cloudtest::codes_for;
using cloudtest::lwc_bytes;
using testhost::Affine;

namespace {

miVector scaled(const miVector &v, double s) { return {(float)(v.x * s), (float)(v.y * s), (float)(v.z * s)}; }

miVector unit(const miVector &v)
{
    const double n = std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
    return scaled(v, 1.0 / n);
}

class CloudScaledInstance : public HostTest {
protected:
    testhost::State state;
    void SetUp() override
    {
        HostTest::SetUp();
        miBoolean request = miFALSE;
        zel_cloud_shader_init(state.get(), nullptr, &request);
    }
    void TearDown() override
    {
        zel_cloud_shader_exit(state.get(), nullptr);
        EXPECT_EQ(testhost::live_blocks(), 0);
    }
};

}  // namespace

TEST_F(CloudScaledInstance, ScaledAndTurnedBoxRendersAsTheUnscaledBoxOfTheSameWorldExtent)
{
    // An uneven density (a blob off the middle on a slope up one axis) so
    // that a grid stretched, flipped or misplaced in any way changes the
    // light, lit by a sun that the cloud shadows itself against.
    const int n[3] = {14, 10, 12};  // file axes: object x, -z, y
    const std::string base = temp_path("slanted");
    write_temp_file("slanted.lwc",
                    lwc_bytes(n[0], n[1], n[2], 0.0f, 2.0f, codes_for(n[0], n[1], n[2], [&](int i, int j, int k) {
                                  const double x = i / 13.0 - 0.65, y = j / 9.0 - 0.4, z = k / 11.0 - 0.55;
                                  const double rho = std::exp(-(x * x + y * y + z * z) / 0.08) * (0.4 + k / 11.0);
                                  return (int16_t)std::lround(rho * 65535.0 / 2.0 - 32768.0);
                              })));
    miTag lights[] = {21};
    testhost::add_light(21, {0.3f, -0.8f, 0.52f}, {1.0f, 0.9f, 0.8f, 1});

    const struct {
        const char *what;
        Affine internal_to_world;
        Affine turn;  // the instances' rotation, then a move
    } spaces[] = {
        {"default internal space, turned about a slanted axis", testhost::default_internal_to_world(),
         Affine::rotation(1, 2, -1, 35.0).then(Affine::translation(3, -1, 2))},
        {"internal space scaled by 0.25, a quarter turn about y",
         Affine::scaling(0.25).then(Affine::rotation(0, 0, 1, 20.0)),
         Affine::rotation(0, 1, 0, 90.0).then(Affine::translation(-4, 2, 0.5))},
    };
    const miVector stretch = {2.0f, 0.5f, 3.0f};
    for (const auto &sp : spaces) {
        testhost::set_internal_to_world(sp.internal_to_world);
        const miTag scaled_box = 31, plain_box = 32;
        testhost::set_object_to_world(scaled_box, Affine::scaling(stretch.x, stretch.y, stretch.z).then(sp.turn));
        testhost::set_object_to_world(plain_box, sp.turn);

        // Both instances: the same grid extent in internal units and the
        // same world centre (object centres differ by the stretch).
        const miVector plain_centre = {0.4f, -0.3f, 0.7f};
        cloud_params params[2] = {};
        for (cloud_params &p : params) {
            p.res_x = n[0];
            p.res_z = n[1];
            p.res_y = n[2];
            p.size_x = 6.5f;
            p.size_z = 4.5f;
            p.size_y = 5.5f;
            p.base_name = base.c_str();
            p.mean_free_path = {1.5f, 1.0f, 0.75f, 1};
            p.scatter_color = {1.0f, 0.9f, 0.8f, 1};
            p.ambient_color = {0.05f, 0.06f, 0.08f, 1};
            p.self_shadow = miTRUE;
            p.i_lights = 0;
            p.n_lights = 1;
            p.lights = lights;
            p.phase_peaking = 0.1f;
            p.density_threshold = 0.01f;
            p.refine_step = 0.5f;
            p.refine_threshold = 0.05f;
        }
        params[0].centre = {plain_centre.x / stretch.x, plain_centre.y / stretch.y, plain_centre.z / stretch.z};
        params[1].centre = plain_centre;
        const miTag boxes[2] = {scaled_box, plain_box};
        for (int b = 0; b < 2; ++b) {
            state->instance = boxes[b];
            zel_cloud_shader_init(state.get(), &params[b], nullptr);
        }

        // Rays through the cloud from several sides, in internal space: the
        // world centre, offset and aimed across it.
        const miVector world_centre = sp.turn.point(plain_centre);
        const miVector world_dirs[] = {{1, 0, 0},
                                       {0, -1, 0},
                                       {0.3f, 0.4f, -0.866f},
                                       {-0.6f, 0.2f, 0.77f},
                                       {0.1f, 0.95f, 0.3f}};
        // Offsets and lengths in units of the grid's world extent along x.
        const miVector x_world = sp.internal_to_world.vector({1, 0, 0});
        const double extent = 6.5 * std::sqrt((double)x_world.x * x_world.x + (double)x_world.y * x_world.y +
                                              (double)x_world.z * x_world.z);
        const miVector world_offsets[] = {{0, 0, 0}, {0.1f, -0.06f, 0.05f}, {-0.14f, 0.08f, -0.03f}};
        int lit = 0;
        double spread_lo = 1e30, spread_hi = -1e30;
        for (const miVector &wd : world_dirs)
            for (const miVector &wo : world_offsets) {
                const miVector d = unit(wd);
                const miVector start_world = {(float)(world_centre.x + (wo.x - d.x) * extent),
                                              (float)(world_centre.y + (wo.y - d.y) * extent),
                                              (float)(world_centre.z + (wo.z - d.z) * extent)};
                const miVector dir_internal = testhost::world_vector_to_internal(d);
                const double internal_per_world = std::sqrt((double)dir_internal.x * dir_internal.x +
                                                            (double)dir_internal.y * dir_internal.y +
                                                            (double)dir_internal.z * dir_internal.z);
                miColor got[2];
                for (int b = 0; b < 2; ++b) {
                    state->instance = boxes[b];
                    state->type = miRAY_EYE;
                    state->org = testhost::world_point_to_internal(start_world);
                    state->dir = unit(dir_internal);
                    state->dist = 2.0 * extent * internal_per_world;  // in internal units
                    got[b] = {0.2f, 0.3f, 0.5f, 1};
                    ASSERT_EQ(zel_cloud_shader(&got[b], state.get(), &params[b]), miTRUE);
                }
                const double a[3] = {got[0].r, got[0].g, got[0].b}, p[3] = {got[1].r, got[1].g, got[1].b};
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(a[c], p[c], 2e-5 + 2e-5 * std::fabs(p[c]))
                        << sp.what << ", world direction " << wd.x << "," << wd.y << "," << wd.z << " offset " << wo.x
                        << " channel " << c;
                lit += std::fabs(p[2] - 0.5) > 0.02;
                spread_lo = std::min(spread_lo, p[0]);
                spread_hi = std::max(spread_hi, p[0]);
            }
        EXPECT_GE(lit, 12) << sp.what << ": the rays must cross the cloud";
        EXPECT_GT(spread_hi - spread_lo, 0.05) << sp.what << ": and see different parts of it";
        zel_cloud_shader_exit(state.get(), nullptr);
    }
}
