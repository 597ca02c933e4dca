// The rough-surface reflectance table: the facet integral in its limits,
// the table layout through build and lookup, and the lookup's clamping.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/constants.h"
#include "ocean/fresnel_table.h"
#include "ocean/rough_table.h"
#include "ocean_material_fixture.h"

namespace {

std::unique_ptr<ocean_record> rough_record(float sigma_subgrid)
{
    auto r = setup_record(sea_params());
    r->sigma_subgrid = sigma_subgrid;
    init_rough_axes(r.get());
    return r;
}

// A table whose entry is a linear function of its node indices, so that
// any interpolation between nodes is known exactly.
double linear_entry(int b, double ip, double it, double iv) { return 1000.0 * b + 100.0 * ip + 10.0 * it + iv; }

void fill_linear(ocean_record *r)
{
    for (int b = 0; b < 3; ++b)
        for (int ip = 0; ip < 16; ++ip)
            for (int it = 0; it < 15; ++it)
                for (int iv = 0; iv < 9; ++iv)
                    r->rough_reflectance[((b * 16 + ip) * 15 + it) * 9 + iv] = (float)linear_entry(b, ip, it, iv);
}

// The incidence cosine at a relative place p of its range.
double mu_at(double p, double mu_v, double tau)
{
    double lo, hi;
    incidence_range(mu_v, tau, &lo, &hi);
    return lo + p * (hi - lo);
}

double deg(double d) { return d * ZEL_PI / 180.0; }

}  // namespace

using RoughTable = OceanTest;

TEST_F(RoughTable, Axes)
{
    auto r = rough_record(0.1f);
    const float sr = r->sigma_resolved;
    EXPECT_EQ(r->position_axis.count, 16);
    EXPECT_EQ(r->position_axis.first, 0.1f);
    EXPECT_EQ(r->position_axis.last, 0.995f);
    EXPECT_EQ(r->position_axis.inv_step, 16.759777f);
    EXPECT_EQ(r->view_axis.count, 9);
    EXPECT_EQ(r->view_axis.step, 0.12375f);
    EXPECT_EQ(r->tilt_axis.count, 15);
    EXPECT_EQ(r->tilt_axis.first, 0.0f);
    EXPECT_NEAR(r->tilt_axis.last, 9.0 * sr * sr, 1e-6);
    EXPECT_NEAR(r->tilt_axis.step * 14.0, r->tilt_axis.last, 1e-6);
    EXPECT_NEAR(r->tilt_axis.step * r->tilt_axis.inv_step, 1.0, 1e-6);
}

TEST_F(RoughTable, IncidenceRange)
{
    const struct {
        double mu_v, tau, lo, hi;
    } cases[] = {
        {0.6, 0.0, 0.6, 0.6},
        // Zenith angles: view 30, tilt 20 degrees: cos 50 and cos 10.
        {std::cos(deg(30)), std::pow(std::tan(deg(20)), 2), std::cos(deg(50)), std::cos(deg(10))},
        // View 60, tilt 45: cos 105 is below 0 and clamps.
        {0.5, 1.0, 0.0, std::cos(deg(15))},
        // A vertical normal, the limit of ever steeper ones.
        {0.3, INFINITY, 0.0, std::sqrt(1 - 0.09)},
    };
    for (const auto &c : cases) {
        double lo, hi;
        incidence_range(c.mu_v, c.tau, &lo, &hi);
        EXPECT_NEAR(lo, c.lo, 1e-12) << c.mu_v << " " << c.tau;
        EXPECT_NEAR(hi, c.hi, 1e-12) << c.mu_v << " " << c.tau;
    }
}

TEST_F(RoughTable, PatchTendsToFresnelOrNothingAsRoughnessVanishes)
{
    auto r = rough_record(1e-5f);
    const struct {
        const char *what;
        double mu_i, tau, mu_v;
        bool mirror_above;
    } cases[] = {
        {"level patch", 0.7, 0.0, 0.7, true},
        {"level patch, low view", 0.1, 0.0, 0.1, true},
        {"tilted towards the view", 0.6, 0.25, 0.5, true},
        {"tilted, mirror below the horizon", 0.2, 1.0, 0.5, false},
        {"steep, mirror below the horizon", 0.1, 4.0, 0.3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(2 * c.mu_i / std::sqrt(1 + c.tau) - c.mu_v > 0, c.mirror_above);
        double out[3], fresnel[3];
        rough_patch_reflectance(c.mu_i, c.tau, c.mu_v, out, r.get());
        fresnel_lookup(-c.mu_i, fresnel, r.get());
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(out[b], c.mirror_above ? fresnel[b] : 0.0, 2e-5);
    }
}

TEST_F(RoughTable, RoughPatchAveragesOverFacets)
{
    // Seen straight down on a level patch every facet mirrors upwards and
    // the mean reflectance stays close to normal incidence, a little above.
    auto r = rough_record(0.1f);
    double out[3], fresnel[3];
    rough_patch_reflectance(0.995, 0.0, 0.995, out, r.get());
    fresnel_lookup(-0.995, fresnel, r.get());
    EXPECT_GT(out[0], fresnel[0]);
    EXPECT_LT(out[0], fresnel[0] * 1.2);
    // At a low view part of the facets mirror below the horizon: roughness
    // darkens the bright grazing reflection of a smooth patch.
    rough_patch_reflectance(0.1, 0.0, 0.1, out, r.get());
    fresnel_lookup(-0.1, fresnel, r.get());
    EXPECT_LT(out[0], fresnel[0]);
    EXPECT_GT(out[0], 0.0);
}

TEST_F(RoughTable, AllRowsFacingAwayGiveZero)
{
    auto r = rough_record(0.05f);
    // Slope -1.87 along the view, whose zenith tangent is 1.73: every row
    // of facets up to 4 sigma turns away from the viewer.
    double out[3] = {-1, -1, -1};
    rough_patch_reflectance(-0.5, 4.0, 0.5, out, r.get());
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(out[b], 0.0);
}

TEST_F(RoughTable, LookupAtNodesReproducesTheIntegral)
{
    ocean_params p = sea_params();
    p.rough_table = miTRUE;
    p.ior = {1.31f, 1.34f, 1.5f, 0};
    auto r = setup_record(p);
    const table_axis &ta = r->tilt_axis, &va = r->view_axis, &pa = r->position_axis;
    for (int i = 0; i < ROUGH_TABLE_SIZE; ++i) {
        ASSERT_TRUE(std::isfinite(r->rough_reflectance[i])) << i;
        ASSERT_GE(r->rough_reflectance[i], 0.0f) << i;
        ASSERT_LE(r->rough_reflectance[i], 1.0f) << i;
    }
    const int nodes[][3] = {{1, 1, 1}, {3, 7, 2}, {10, 13, 5}, {14, 2, 7}, {6, 9, 4}, {15, 14, 8}};
    for (const auto &n : nodes) {
        const double position = pa.first + n[0] * (double)pa.step;
        const double tau = ta.first + n[1] * (double)ta.step;
        const double mu_v = va.first + n[2] * (double)va.step;
        const double mu_i = mu_at(position, mu_v, tau);
        double direct[3], looked_up[3];
        rough_patch_reflectance(mu_i, tau, mu_v, direct, r.get());
        rough_lookup(mu_i, mu_v, tau, looked_up, r.get());
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(looked_up[b], direct[b], 2e-5) << n[0] << " " << n[1] << " " << n[2] << " band " << b;
        // Each band sees its own refractive index.
        EXPECT_LT(direct[0], direct[2]);
    }
}

TEST_F(RoughTable, LookupInterpolatesAndClamps)
{
    auto r = rough_record(0.1f);
    fill_linear(r.get());
    const table_axis &ta = r->tilt_axis, &va = r->view_axis, &pa = r->position_axis;
    // Node coordinates, or (for tilt and view < 0) the raw value given.
    const struct {
        const char *what;
        double position, tilt, view;
        double tau_raw, mu_v_raw;
        double ip, it, iv;  // expected node coordinates
    } cases[] = {
        {"between nodes", 2.5, 3.25, 4.75, 0, 0, 2.5, 3.25, 4.75},
        {"on nodes", 7, 11, 3, 0, 0, 7, 11, 3},
        {"last nodes", 15, 14, 8, 0, 0, 15, 14, 8},
        {"position below the first node", -0.9, 5, 5, 0, 0, 0, 5, 5},
        {"tilt beyond the last node", 4, -1, 2, 1e6, 0, 4, 14, 2},
        {"vertical normal", 4, -1, 2, INFINITY, 0, 4, 14, 2},
        {"view below the first node", 4, 6, -1, 0, 0.001, 4, 6, 0},
        {"view above the last node", 4, 6, -1, 0, 0.9999, 4, 6, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double tau = c.tilt >= 0 ? ta.first + c.tilt * (double)ta.step : c.tau_raw;
        const double mu_v = c.view >= 0 ? va.first + c.view * (double)va.step : c.mu_v_raw;
        const double mu_i = mu_at(pa.first + c.position * (double)pa.step, mu_v, tau);
        double out[3];
        rough_lookup(mu_i, mu_v, tau, out, r.get());
        for (int b = 0; b < 3; ++b) {
            ASSERT_TRUE(std::isfinite(out[b]));
            EXPECT_NEAR(out[b], linear_entry(b, c.ip, c.it, c.iv), 2e-3) << "band " << b;
        }
    }
    // An incidence cosine beyond the top of its range takes the last node.
    double out[3];
    const double mu_v = va.first + 3 * (double)va.step, tau = ta.first + 6 * (double)ta.step;
    double lo, hi;
    incidence_range(mu_v, tau, &lo, &hi);
    rough_lookup(hi + 0.01, mu_v, tau, out, r.get());
    EXPECT_NEAR(out[1], linear_entry(1, 15, 6, 3), 2e-3);
}

TEST_F(RoughTable, LevelPatchUsesTheFirstPositionNode)
{
    auto r = rough_record(0.1f);
    fill_linear(r.get());
    // With no tilt the incidence range is the single cosine mu_v, so the
    // incidence cosine itself no longer matters.
    for (double mu_i : {0.0, 0.3, 0.62375, 1.0}) {
        double out[3];
        rough_lookup(mu_i, 0.62375, 0.0, out, r.get());
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(out[b], linear_entry(b, 0, 0, 5), 1e-5) << mu_i;
    }
}
