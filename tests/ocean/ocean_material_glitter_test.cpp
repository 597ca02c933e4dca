// Sun glitter: the normal distribution table, the cases that give nothing,
// the mirror peak on a level patch, the refracted view from below, shared
// bands, vertical rays, and the flux that the glitter sends back compared
// with a mirror's.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/constants.h"
#include "ocean/fresnel_table.h"
#include "ocean/normal_cdf.h"
#include "ocean/sun_glitter.h"
#include "ocean_material_fixture.h"

namespace {

miVector unit(double x, double y, double z)
{
    const double n = std::sqrt(x * x + y * y + z * z);
    return {(float)(x / n), (float)(y / n), (float)(z / n)};
}

// Direction of travel of a light at this elevation and azimuth (degrees).
miVector sunlight(double elevation, double azimuth)
{
    const double e = elevation * ZEL_PI / 180, a = azimuth * ZEL_PI / 180;
    return unit(-std::cos(e) * std::cos(a), -std::sin(e), -std::cos(e) * std::sin(a));
}

double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double fresnel_from_air(double cos_i, double n)
{
    const double sin_t = std::sqrt(1 - cos_i * cos_i) / n, cos_t = std::sqrt(1 - sin_t * sin_t);
    const double rs = (cos_i - n * cos_t) / (cos_i + n * cos_t), rp = (cos_t - n * cos_i) / (cos_t + n * cos_i);
    return 0.5 * (rs * rs + rp * rp);
}

const miVector UP{0, 1, 0};

}  // namespace

using Glitter = OceanTest;

TEST_F(Glitter, NormalDistributionTable)
{
    for (int i = 0; i < NORMAL_CDF_COUNT; ++i) {
        const double x = -4.0 + 0.01 * i;
        EXPECT_NEAR(normal_cdf[i], phi(x), 1e-7 * std::max(phi(x), 1e-3)) << i;
        if (i > 0) {
            EXPECT_GT(normal_cdf[i], normal_cdf[i - 1]) << i;
        }
    }
    EXPECT_EQ(normal_cdf[400], 0.5f);
    EXPECT_NEAR(normal_cdf[0], 3.167e-5, 1e-8);
    EXPECT_NEAR(normal_cdf[800], 0.99997, 1e-5);
}

TEST_F(Glitter, NothingWithoutALightFromAboveOrWithAVerticalSurface)
{
    auto r = setup_record(sea_params());
    const struct {
        const char *what;
        miVector n, d, l;
    } cases[] = {
        {"light on the horizon", UP, unit(1, -1, 0), unit(-1, 0, 0)},
        {"light from below", UP, unit(1, -1, 0), unit(-1, 0.5, 0)},
        {"vertical surface", unit(1, 0, 0), unit(-1, -0.2, 0), unit(-1, -1, 0)},
    };
    for (const auto &c : cases) {
        for (int side : {1, -1}) {
            float out[3] = {-1, -1, -1};
            sun_glitter(out, &c.n, &c.d, &c.l, side, r.get());
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ(out[b], 0.0f) << c.what << " side " << side;
        }
    }
}

TEST_F(Glitter, MirrorPeakOnALevelPatch)
{
    auto r = setup_record(sea_params());
    const double sigma = r->sigma_subgrid, n = 1.333;
    const double h_peak = 1 / (sigma * std::sqrt(2 * ZEL_PI));
    for (double elevation : {10.0, 30.0, 60.0, 85.0}) {
        for (double azimuth : {0.0, 75.0, 200.0}) {
            const miVector l = sunlight(elevation, azimuth);
            const miVector d{-l.x, l.y, -l.z};  // the mirror view
            const double mu_s = -l.y, tv = std::sqrt(1 - mu_s * mu_s) / mu_s;
            // Share of the patch the viewer sees, for a level mean slope.
            const double x = -1 / (tv * sigma);
            const double q =
                sigma * (sigma * tv * std::exp(-x * x / 2) + std::sqrt(2 * ZEL_PI) * (x > -4 ? 1 - phi(x) : 1.0));
            const double expected = fresnel_from_air(mu_s, n) * h_peak * (1 / q) / (4 * mu_s);
            float out[3];
            sun_glitter(out, &UP, &d, &l, 1, r.get());
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(out[b], expected, 3e-3 * expected) << elevation << " " << azimuth;
            // Off the mirror direction, sideways, the glitter falls away.
            const double h = std::hypot(d.x, d.z);
            const miVector off = unit(d.x - 0.5 * d.z / h, d.y, d.z + 0.5 * d.x / h);
            float weaker[3];
            sun_glitter(weaker, &UP, &off, &l, 1, r.get());
            EXPECT_LT(weaker[0], 0.5f * out[0]) << elevation << " " << azimuth;
        }
    }
}

TEST_F(Glitter, PeakFollowsTheResolvedSlope)
{
    // On a tilted patch with fine roughness the glitter is seen around the
    // mirror of the light in the resolved normal, not in the vertical.
    auto r = setup_record(sea_params());
    r->sigma_subgrid = 0.03f;
    const miVector n = unit(0.15, 1, -0.05), l = sunlight(40, 20);
    const double dl = (double)l.x * n.x + (double)l.y * n.y + (double)l.z * n.z;
    const miVector mirror = unit(-(l.x - 2 * dl * n.x), -(l.y - 2 * dl * n.y), -(l.z - 2 * dl * n.z));
    const miVector level_mirror{-l.x, l.y, -l.z};
    float at_mirror[3], at_level_mirror[3];
    sun_glitter(at_mirror, &n, &mirror, &l, 1, r.get());
    sun_glitter(at_level_mirror, &n, &level_mirror, &l, 1, r.get());
    EXPECT_GT(at_mirror[0], 2.0f * at_level_mirror[0]);
}

TEST_F(Glitter, FromBelow)
{
    auto r = setup_record(sea_params());
    const miVector down{0, -1, 0};  // the renderer's normal faces the ray
    // Beyond the critical angle of every band nothing comes through.
    const miVector shallow = unit(0.8, 0.6, 0);
    const miVector high_sun = sunlight(60, 0);
    float out[3] = {-1, -1, -1};
    sun_glitter(out, &down, &shallow, &high_sun, -1, r.get());
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(out[b], 0.0f);
    // Looking up along the refracted sunbeam: the light comes through,
    // weighted by the transmittance rather than the reflectance.
    const miVector l = sunlight(50, 180);
    const double sin_air = std::cos(50 * ZEL_PI / 180), sin_water = sin_air / 1.333;
    const miVector view = unit(-sin_water, std::sqrt(1 - sin_water * sin_water), 0);
    sun_glitter(out, &down, &view, &l, -1, r.get());
    float from_above[3];
    const miVector mirror{-l.x, l.y, -l.z};
    sun_glitter(from_above, &UP, &mirror, &l, 1, r.get());
    EXPECT_GT(out[0], 0.0f);
    const double f = fresnel_from_air(-l.y, 1.333);
    EXPECT_GT(out[0] / from_above[0], 0.5 * (1 - f) / f);
}

// The view from below, refracted through a tilted resolved patch, must be a
// true refraction: unit length, Snell's law about the patch normal, in the
// plane of the ray and the normal, and on the air side.
TEST_F(Glitter, RefractedViewFromBelowObeysSnell)
{
    const struct {
        const char *what;
        double zx, zz;     // resolved slopes
        double elevation;  // of the view ray above the horizontal, degrees
        double azimuth;    // of its direction of travel, degrees
        double n;
        bool through;  // false: beyond the critical angle
    } cases[] = {
        {"slope 0.2 tilted away from the ray", 0.2, 0, 53, 0, 1.333, true},
        {"slope 0.2 tilted towards the ray", -0.2, 0, 37, 0, 1.333, true},
        {"steep slope near the critical angle", 0.5, 0, 70, 0, 1.333, true},
        {"diagonal slope, ray across it", 0.15, -0.25, 60, 100, 1.34, true},
        {"diagonal slope, low index", -0.3, 0.1, 55, 230, 1.30, true},
        {"small slope, near vertical ray", 0.05, 0.08, 85, 300, 1.333, true},
        {"ray along the slope's contour", 0, 0.3, 55, 0, 1.333, true},
        {"beyond the critical angle", 0.2, 0, 30, 0, 1.333, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double e = c.elevation * ZEL_PI / 180, a = c.azimuth * ZEL_PI / 180;
        const miVector d = unit(std::cos(e) * std::cos(a), std::sin(e), std::cos(e) * std::sin(a));
        const float zx = (float)c.zx, zz = (float)c.zz;
        const double un = std::sqrt((double)zx * zx + (double)zz * zz + 1);
        const double u[3] = {-zx / un, 1 / un, -zz / un};
        const double dv[3] = {d.x, d.y, d.z};
        const double du = dv[0] * u[0] + dv[1] * u[1] + dv[2] * u[2];
        // Tangential part of the ray; its length is the sine in the water.
        double d_tan[3];
        for (int i = 0; i < 3; ++i)
            d_tan[i] = dv[i] - du * u[i];
        const double sin_water = std::sqrt(d_tan[0] * d_tan[0] + d_tan[1] * d_tan[1] + d_tan[2] * d_tan[2]);

        double t[3] = {7, 7, 7};
        ASSERT_EQ(c.through, c.n * sin_water <= 1) << "case table";
        const int through = glitter_refracted_view(&d, zx, zz, c.n, t);
        ASSERT_EQ(through, c.through ? 1 : 0);
        if (!through)
            continue;
        EXPECT_NEAR(t[0] * t[0] + t[1] * t[1] + t[2] * t[2], 1.0, 1e-6);
        const double tu = t[0] * u[0] + t[1] * u[1] + t[2] * u[2];
        EXPECT_GT(tu, 0.0) << "on the water side";
        double t_tan[3];
        for (int i = 0; i < 3; ++i)
            t_tan[i] = t[i] - tu * u[i];
        const double sin_air = std::sqrt(t_tan[0] * t_tan[0] + t_tan[1] * t_tan[1] + t_tan[2] * t_tan[2]);
        EXPECT_NEAR(sin_air, c.n * sin_water, 1e-6);
        // Same plane of incidence, bent away from the normal on the same side.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(t_tan[i], c.n * d_tan[i], 1e-6) << i;
    }
}

TEST_F(Glitter, RefractedViewOnALevelPatchIsTheSnellDirection)
{
    for (double n : {1.30, 1.333, 1.34}) {
        for (double elevation : {50.0, 65.0, 80.0, 90.0}) {
            for (double azimuth : {0.0, 135.0, 250.0}) {
                const double e = elevation * ZEL_PI / 180, a = azimuth * ZEL_PI / 180;
                const miVector d = unit(std::cos(e) * std::cos(a), std::sin(e), std::cos(e) * std::sin(a));
                double t[3];
                ASSERT_EQ(glitter_refracted_view(&d, 0.0f, 0.0f, n, t), 1) << n << " " << elevation;
                const double up = std::sqrt(1 - n * n * (1 - (double)d.y * d.y));
                EXPECT_NEAR(t[0], n * d.x, 1e-12) << n << " " << elevation << " " << azimuth;
                EXPECT_NEAR(t[1], up, 1e-12) << n << " " << elevation << " " << azimuth;
                EXPECT_NEAR(t[2], n * d.z, 1e-12) << n << " " << elevation << " " << azimuth;
            }
        }
    }
}

TEST_F(Glitter, TiltedPatchesFromBelowStayFinite)
{
    // The glitter is a finite, non-negative number everywhere. Where the
    // resolved patch reflects the view totally only facets far out in the
    // slope distribution pass light: next to nothing against the refracted
    // sun of a level patch.
    auto r = setup_record(sea_params());
    const miVector down{0, -1, 0};
    const miVector normals[] = {unit(0.2, -1, 0), unit(-0.2, -1, 0), unit(0.15, -1, -0.25), unit(-0.5, -1, 0.1),
                                unit(0.05, -1, 0.08)};
    const miVector views[] = {unit(0.6, 0.8, 0),      unit(0.75, 0.66, 0), unit(-0.3, 0.9, 0.3),
                              unit(0.1, 0.99, -0.05), unit(0, 1, 0),       unit(0.2, 0.5, -0.6)};
    const miVector lights[] = {sunlight(60, 0), sunlight(20, 180), sunlight(45, 90)};
    for (const auto &n : normals) {
        for (const auto &d : views) {
            const float zx = -n.x / n.y, zz = -n.z / n.y;
            double t[3];
            const bool through = glitter_refracted_view(&d, zx, zz, r->ior[0], t) != 0;
            for (const auto &l : lights) {
                // Looking up along the light refracted by a level surface.
                const double sin_water = std::sqrt(1 - (double)l.y * l.y) / r->ior[0];
                const double h = std::hypot(l.x, l.z);
                const miVector at_sun = unit(-l.x / h * sin_water, std::sqrt(1 - sin_water * sin_water),
                                             -l.z / h * sin_water);
                float peak[3];
                sun_glitter(peak, &down, &at_sun, &l, -1, r.get());
                ASSERT_GT(peak[0], 1.0f);
                float out[3] = {-1, -1, -1};
                sun_glitter(out, &n, &d, &l, -1, r.get());
                for (int b = 0; b < 3; ++b) {
                    EXPECT_TRUE(std::isfinite(out[b])) << n.x << " " << d.x << " " << l.x;
                    EXPECT_GE(out[b], 0.0f);
                    if (!through) {
                        EXPECT_LT(out[b], 1e-6f * peak[b]) << n.x << " " << d.x << " " << l.x;
                    }
                }
            }
        }
    }
}

TEST_F(Glitter, BandsWithEqualIndexShareOneEvaluation)
{
    ocean_params p = sea_params();
    p.ior = {1.34f, 1.34f, 1.34f, 0};
    auto same = setup_record(p);
    p.ior = {1.30f, 1.34f, 1.30f, 0};
    auto mixed = setup_record(p);
    p.ior = {1.30f, 1.30f, 1.30f, 0};
    auto low = setup_record(p);
    const miVector l = sunlight(35, 10);
    const struct {
        miVector n, d;
        int side;
    } cases[] = {
        {UP, miVector{-l.x, l.y, -l.z}, 1},
        {unit(0.1, 1, 0.2), unit(-0.6, -0.5, -0.1), 1},
        {miVector{0, -1, 0}, unit(0.6, 0.8, 0.1), -1},  // near the refracted sun
    };
    for (const auto &c : cases) {
        float s[3], m[3], lo[3];
        sun_glitter(s, &c.n, &c.d, &l, c.side, same.get());
        sun_glitter(m, &c.n, &c.d, &l, c.side, mixed.get());
        sun_glitter(lo, &c.n, &c.d, &l, c.side, low.get());
        EXPECT_GT(s[0], 0.0f) << c.side;
        EXPECT_EQ(s[0], s[1]);
        EXPECT_EQ(s[1], s[2]);
        EXPECT_EQ(m[0], m[2]);
        EXPECT_EQ(m[0], lo[0]);
        EXPECT_EQ(m[1], s[1]);
        EXPECT_NE(m[0], m[1]);
    }
}

TEST_F(Glitter, VerticalRaysStayFiniteAndMatchTheirNeighbours)
{
    auto r = setup_record(sea_params());
    // From below the lobe has a true slope away from the refracted sun, so
    // that case looks at an overhead sun, whose lobe is level at the vertical.
    const struct {
        const char *what;
        miVector n;
        double dy;
        int side;
        double elevation;
    } cases[] = {
        {"straight down on a level patch", UP, -1, 1, 80},
        {"straight down on a tilted patch", unit(0.08, 1, -0.05), -1, 1, 80},
        {"straight up from below", miVector{0, -1, 0}, 1, -1, 90},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const miVector l = sunlight(c.elevation, 30);
        const miVector vertical{0, (float)c.dy, 0};
        float at[3];
        sun_glitter(at, &c.n, &vertical, &l, c.side, r.get());
        ASSERT_TRUE(std::isfinite(at[0]));
        EXPECT_GT(at[0], 0.0f);
        // The azimuth given to a vertical ray does not matter: rays just
        // off the vertical, from any side, see the same glitter.
        for (double a : {0.0, 90.0, 180.0, 270.0}) {
            const double e = 1e-3, ar = a * ZEL_PI / 180;
            const miVector near = unit(e * std::cos(ar), c.dy, e * std::sin(ar));
            float out[3];
            sun_glitter(out, &c.n, &near, &l, c.side, r.get());
            EXPECT_NEAR(out[0], at[0], 0.01 * at[0]) << a;
        }
    }
    // A vertical ray going up on the front side has no visible facet
    // geometry at all; the answer must still be a number.
    const miVector l = sunlight(80, 30);
    const miVector up_ray{0, 1, 0};
    float out[3];
    sun_glitter(out, &UP, &up_ray, &l, 1, r.get());
    for (int b = 0; b < 3; ++b)
        EXPECT_TRUE(std::isfinite(out[b]));
}

TEST_F(Glitter, ReflectedFluxMatchesAMirror)
{
    // A level mean surface with little sub-grid roughness: summed over all
    // views above the surface, glitter x mu_v sends back what a mirror
    // would, F(mu_s) x mu_s per unit of light. Measured ratios: 1.00575 at
    // 30 degrees elevation, 1.00147 at 60 (unchanged at half the grid step).
    auto r = setup_record(sea_params());
    r->sigma_subgrid = 0.03f;
    for (double elevation : {30.0, 60.0}) {
        const miVector l = sunlight(elevation, 0);
        const int nt = 628, np = 2513;
        const double dt = (ZEL_PI / 2) / nt, dp = 2 * ZEL_PI / np;
        double flux = 0;
        for (int i = 0; i < nt; ++i) {
            const double theta = (i + 0.5) * dt;
            for (int j = 0; j < np; ++j) {
                const double p = (j + 0.5) * dp;
                // Travelling towards the surface, from a viewer at (theta, p).
                const miVector d{(float)(-std::sin(theta) * std::cos(p)), (float)-std::cos(theta),
                                 (float)(-std::sin(theta) * std::sin(p))};
                float g[3];
                sun_glitter(g, &UP, &d, &l, 1, r.get());
                flux += g[0] * std::cos(theta) * std::sin(theta) * dt * dp;
            }
        }
        double f[3];
        fresnel_lookup(l.y, f, r.get());
        const double ratio = flux / (f[0] * -l.y);
        RecordProperty(elevation == 30.0 ? "ratio_30" : "ratio_60", std::to_string(ratio));
        EXPECT_NEAR(ratio, 1.0, 0.01) << elevation;
    }
}
