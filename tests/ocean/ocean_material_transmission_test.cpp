// Glitter seen from below: the light of a sun refracted through the
// Gaussian sub-grid facets into the water. A Monte Carlo of refraction
// through the same facets is the reference for the lobe's height and width;
// the lobe's peak must sit on the refracted sun, and the flux it carries
// must be the flux a flat surface transmits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "framework/constants.h"
#include "ocean/sun_glitter.h"
#include "ocean_material_fixture.h"

namespace {


const double DEG = ZEL_PI / 180;

// Direction of travel of a sun at this elevation and azimuth (degrees).
V3 sunlight(double elevation, double azimuth)
{
    const double e = elevation * DEG, a = azimuth * DEG;
    return unit({-std::cos(e) * std::cos(a), -std::sin(e), -std::cos(e) * std::sin(a)});
}

double fresnel_from_air(double cos_i, double n)
{
    const double sin_t = std::sqrt(1 - cos_i * cos_i) / n, cos_t = std::sqrt(1 - sin_t * sin_t);
    const double rs = (cos_i - n * cos_t) / (cos_i + n * cos_t), rp = (cos_t - n * cos_i) / (cos_t + n * cos_i);
    return 0.5 * (rs * rs + rp * rp);
}

// Light travelling along d refracted from the air into water of index n
// through a facet of upward normal m (d . m < 0).
V3 refract_into_water(V3 d, V3 m, double n)
{
    const double c = -dot(d, m), eta = 1 / n;
    return eta * d + (eta * c - std::sqrt(1 - eta * eta * (1 - c * c))) * m;
}

// A direction of travel in the water, written by its horizontal part.
V3 downward(double ox, double oz) { return {ox, -std::sqrt(std::max(0.0, 1 - ox * ox - oz * oz)), oz}; }

// The lobe's radiance towards a viewer below who sees light travelling
// along o, for a resolved patch of slopes (zx, zz), per unit of sunlight.
double lobe(const ocean_record *r, V3 sun, V3 o, double zx, double zz)
{
    const V3 n = unit({zx, -1, zz});  // the shading normal faces the view ray, downwards
    const miVector nn = mv(n), d = mv(-1 * o), l = mv(sun);
    float out[3];
    sun_glitter(out, &nn, &d, &l, -1, r);
    return out[0];
}

// What the facets send into the water, binned over the horizontal part of
// the direction of travel: radiance per unit of sunlight is flux per unit
// horizontal area of the surface and per unit area of that disc.
struct Reference {
    double mean_x = 0, mean_z = 0, sd_x = 0, sd_z = 0;  // flux-weighted
    double flux = 0;                                    // per unit horizontal area
    double window_flux = 0;                             // into the square around `centre`
};

Reference monte_carlo(V3 sun, double n, double sigma, double zx, double zz, double cx, double cz, double half,
                      int samples)
{
    std::mt19937_64 rng(1912);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double w = 0, wx = 0, wz = 0, wxx = 0, wzz = 0, window = 0;
    for (int s = 0; s < samples; ++s) {
        const double sx = zx + sigma * gauss(rng), sz = zz + sigma * gauss(rng);
        const V3 m = unit({-sx, 1, -sz});
        const double c = -dot(sun, m);
        if (c <= 0)
            continue;  // the facet faces away from the sun
        // Sunlight per unit horizontal area caught by the facet, and passed on.
        const double flux = c / m.y * (1 - fresnel_from_air(c, n));
        const V3 t = refract_into_water(sun, m, n);
        w += flux;
        wx += flux * t.x;
        wz += flux * t.z;
        wxx += flux * t.x * t.x;
        wzz += flux * t.z * t.z;
        if (std::fabs(t.x - cx) < half && std::fabs(t.z - cz) < half)
            window += flux;
    }
    Reference r;
    r.flux = w / samples;
    r.mean_x = wx / w;
    r.mean_z = wz / w;
    r.sd_x = std::sqrt(wxx / w - r.mean_x * r.mean_x);
    r.sd_z = std::sqrt(wzz / w - r.mean_z * r.mean_z);
    r.window_flux = window / samples;
    return r;
}

// The same figures for the lobe, by the midpoint rule on the disc.
struct Moments {
    double flux = 0, mean_x = 0, mean_z = 0, sd_x = 0, sd_z = 0;
};

Moments lobe_moments(const ocean_record *r, V3 sun, double zx, double zz, double cx, double cz, double reach,
                     int steps)
{
    const double h = 2 * reach / steps;
    double w = 0, wx = 0, wz = 0, wxx = 0, wzz = 0;
    for (int i = 0; i < steps; ++i) {
        for (int j = 0; j < steps; ++j) {
            const double ox = cx - reach + (i + 0.5) * h, oz = cz - reach + (j + 0.5) * h;
            if (ox * ox + oz * oz >= 1)
                continue;
            const double v = lobe(r, sun, downward(ox, oz), zx, zz) * h * h;
            w += v;
            wx += v * ox;
            wz += v * oz;
            wxx += v * ox * ox;
            wzz += v * oz * oz;
        }
    }
    Moments m;
    m.flux = w;
    m.mean_x = wx / w;
    m.mean_z = wz / w;
    m.sd_x = std::sqrt(wxx / w - m.mean_x * m.mean_x);
    m.sd_z = std::sqrt(wzz / w - m.mean_z * m.mean_z);
    return m;
}

// The brightest direction of the lobe: a coarse search, then finer ones.
void lobe_peak(const ocean_record *r, V3 sun, double zx, double zz, double cx, double cz, double *px, double *pz)
{
    double best = -1, bx = cx, bz = cz;
    for (double step : {0.01, 0.002, 0.0004, 0.00008}) {
        const double x0 = bx, z0 = bz;
        for (int i = -12; i <= 12; ++i) {
            for (int j = -12; j <= 12; ++j) {
                const double ox = x0 + i * step, oz = z0 + j * step;
                if (ox * ox + oz * oz >= 1)
                    continue;
                const double v = lobe(r, sun, downward(ox, oz), zx, zz);
                if (v > best) {
                    best = v;
                    bx = ox;
                    bz = oz;
                }
            }
        }
    }
    *px = bx;
    *pz = bz;
}

}  // namespace

using GlitterFromBelow = OceanTest;

TEST_F(GlitterFromBelow, LobeMatchesRefractionThroughTheFacets)
{
    const struct {
        const char *what;
        double elevation, azimuth;  // of the sun, degrees
        double zx, zz;              // resolved slopes
        float sigma;                // of the sub-grid slopes per axis
    } cases[] = {
        {"high sun, level patch", 70, 0, 0, 0, 0.107f},
        {"sun at 50 degrees, level patch", 50, 140, 0, 0, 0.107f},
        {"tilted patch", 60, 30, 0.12, -0.05, 0.107f},
        {"rough sea", 55, 250, 0.03, 0.08, 0.2f},
        {"calm sea", 65, 90, 0, 0, 0.04f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = setup_record(sea_params());
        r->sigma_subgrid = c.sigma;
        const double n = r->ior[0];
        const V3 sun = sunlight(c.elevation, c.azimuth);

        // Where the facets send the light: the reference's own centre and spread.
        const Reference first = monte_carlo(sun, n, c.sigma, c.zx, c.zz, 0, 0, 0, 200000);
        const double reach = 8 * std::max(first.sd_x, first.sd_z);
        const Moments m = lobe_moments(r.get(), sun, c.zx, c.zz, first.mean_x, first.mean_z, reach, 400);
        double px, pz;
        lobe_peak(r.get(), sun, c.zx, c.zz, m.mean_x, m.mean_z, &px, &pz);

        // The lobe at its peak, averaged over a small square, against the
        // share of the reference's flux that lands in that square.
        const double half = 0.25 * std::min(first.sd_x, first.sd_z);
        const Reference ref = monte_carlo(sun, n, c.sigma, c.zx, c.zz, px, pz, half, 2000000);
        double at_peak = 0;
        const int sub = 8;
        for (int i = 0; i < sub; ++i)
            for (int j = 0; j < sub; ++j)
                at_peak +=
                    lobe(r.get(), sun,
                         downward(px - half + (i + 0.5) * 2 * half / sub, pz - half + (j + 0.5) * 2 * half / sub),
                         c.zx, c.zz);
        at_peak /= sub * sub;
        const double ref_peak = ref.window_flux / (4 * half * half);
        RecordProperty(std::string(c.what) + " peak ratio", std::to_string(at_peak / ref_peak));
        EXPECT_NEAR(at_peak / ref_peak, 1.0, 0.10) << at_peak << " " << ref_peak;
        EXPECT_NEAR(m.sd_x / ref.sd_x, 1.0, 0.10) << m.sd_x << " " << ref.sd_x;
        EXPECT_NEAR(m.sd_z / ref.sd_z, 1.0, 0.10) << m.sd_z << " " << ref.sd_z;
        EXPECT_NEAR(m.mean_x, ref.mean_x, 0.1 * ref.sd_x);
        EXPECT_NEAR(m.mean_z, ref.mean_z, 0.1 * ref.sd_z);
        EXPECT_NEAR(m.flux / ref.flux, 1.0, 0.05);
    }
}

TEST_F(GlitterFromBelow, PeakLiesOnTheRefractedSun)
{
    auto r = setup_record(sea_params());
    const double n = r->ior[0];
    for (double elevation : {50.0, 60.0, 75.0, 89.0}) {
        for (double azimuth : {0.0, 110.0, 225.0}) {
            const V3 sun = sunlight(elevation, azimuth);
            const V3 refracted = refract_into_water(sun, {0, 1, 0}, n);
            double px, pz;
            lobe_peak(r.get(), sun, 0, 0, refracted.x, refracted.z, &px, &pz);
            const double angle = std::acos(std::min(1.0, dot(downward(px, pz), refracted))) / DEG;
            EXPECT_LT(angle, 1.0) << elevation << " " << azimuth;
        }
    }
}

TEST_F(GlitterFromBelow, NearlyFlatWaterTransmitsWhatAFlatSurfaceDoes)
{
    // Over every direction below the surface, radiance x |cos| adds up to
    // the transmitted irradiance (1 - F) cos: the n^2 that radiance gains
    // in the water is inside the lobe.
    auto r = setup_record(sea_params());
    r->sigma_subgrid = 0.03f;
    const double n = r->ior[0];
    for (double elevation : {20.0, 40.0, 60.0, 85.0}) {
        const V3 sun = sunlight(elevation, 35);
        const V3 refracted = refract_into_water(sun, {0, 1, 0}, n);
        const Moments m = lobe_moments(r.get(), sun, 0, 0, refracted.x, refracted.z, 0.08, 400);
        const double mu = std::sin(elevation * DEG);
        const double expected = (1 - fresnel_from_air(mu, n)) * mu;
        RecordProperty("ratio_" + std::to_string((int)elevation), std::to_string(m.flux / expected));
        EXPECT_NEAR(m.flux / expected, 1.0, 0.05) << elevation;
    }
}
