// The phase functions shared by the atmosphere and the clouds: their
// defining values, the lobe's cut-off, and their integrals over the sphere.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "framework/constants.h"
#include "air/phase_functions.h"

namespace {

const double pi = ZEL_PI;
// 1/(4 pi) as the library carries it, to single precision.
const double inv_4pi = 0.07957746910384868;

// 2 pi x integral over mu in [-1, 1] of f(mu) (Simpson), i.e. over the
// sphere of directions.
double over_sphere(const std::function<double(double)> &f, int intervals = 2000000)
{
    const double h = 2.0 / intervals;
    double sum = f(-1.0) + f(1.0);
    for (int i = 1; i < intervals; ++i)
        sum += f(-1.0 + i * h) * (i % 2 ? 4.0 : 2.0);
    return 2.0 * pi * sum * h / 3.0;
}

}  // namespace

TEST(PhaseFunctions, DefiningValues)
{
    const double r0 = 0.060709651179326155;
    const struct {
        const char *what;
        double got, expected;
    } cases[] = {
        {"rayleigh at 90 degrees", rayleigh_phase(0.0), r0},
        {"rayleigh forward", rayleigh_phase(1.0), r0 * (1.0 + 0.9324)},
        {"rayleigh backward", rayleigh_phase(-1.0), r0 * (1.0 + 0.9324)},
        {"isotropic forward", henyey_greenstein(0.0, 1.0), inv_4pi},
        {"isotropic sideways", henyey_greenstein(0.0, 0.3), inv_4pi},
        {"isotropic backward", henyey_greenstein(0.0, -1.0), inv_4pi},
        {"g 1 straight into the light", henyey_greenstein(1.0, 1.0), 0.0},
        {"g -1 straight away from the light", henyey_greenstein(-1.0, -1.0), 0.0},
        // (1 - g^2) / (4 pi (1 -+ g)^3) at the poles.
        {"g 0.5 forward", henyey_greenstein(0.5, 1.0), 0.75 / 0.125 * inv_4pi},
        {"g 0.5 backward", henyey_greenstein(0.5, -1.0), 0.75 / 3.375 * inv_4pi},
        {"peaking 0 is isotropic", asymmetry_from_peaking(0.0), 0.0},
        {"peaking 0.25", asymmetry_from_peaking(0.25), 0.9},
        {"peaking 0.5", asymmetry_from_peaking(0.5), 0.99},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(c.got, c.expected, 1e-15 + 1e-12 * std::fabs(c.expected)) << c.what;
    EXPECT_EQ(asymmetry_from_peaking(0.0), 0.0) << "exactly isotropic";
    EXPECT_GT(asymmetry_from_peaking(3.0), 0.999999);
    EXPECT_LT(asymmetry_from_peaking(3.0), 1.0);
}

TEST(PhaseFunctions, IntegrateToOneOverTheSphere)
{
    EXPECT_NEAR(over_sphere(rayleigh_phase), 1.0, 1e-4) << "very nearly 1, not exactly";
    for (double g : {-0.6, 0.0, 0.3, 0.7, 0.9, 0.99}) {
        const auto hg = [g](double mu) { return henyey_greenstein(g, mu); };
        EXPECT_NEAR(over_sphere(hg), 1.0, 1e-6) << "g " << g;
        // The mean scattering cosine is g itself: forward for positive g.
        const auto mean = [g](double mu) { return mu * henyey_greenstein(g, mu); };
        EXPECT_NEAR(over_sphere(mean), g, 1e-6) << "g " << g;
    }
}

TEST(PhaseFunctions, BowLobeIsCutAtFourWidths)
{
    // Centre and width are exact binary fractions so 4 widths is exact.
    const double A = 0.3, B = -0.25, W = 0.125;
    const struct {
        const char *what;
        double mu, expected;
    } cases[] = {
        {"at the centre", B, A},
        {"one width above", B + W, A * std::exp(-0.5)},
        {"one width below", B - W, A * std::exp(-0.5)},
        {"just inside 4 widths", B + 3.99 * W, A * std::exp(-0.5 * 3.99 * 3.99)},
        {"exactly 4 widths above", B + 4 * W, 0.0},
        {"exactly 4 widths below", B - 4 * W, 0.0},
        {"far away", 1.0, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(bow_lobe(A, B, W, c.mu), c.expected, 1e-15) << c.what;
        if (c.expected == 0.0) {
            EXPECT_EQ(bow_lobe(A, B, W, c.mu), 0.0) << c.what << ": not A e^-8";
        }
    }
    EXPECT_GT(bow_lobe(A, B, W, B + 3.99 * W), 0.0);
    EXPECT_EQ(bow_lobe(A, B, 0.0, B), 0.0) << "zero width at the centre (0/0)";
    EXPECT_EQ(bow_lobe(A, B, 0.0, B + 0.1), 0.0) << "zero width off the centre";
}

TEST(PhaseFunctions, BowRingsSitAroundTheAntiLightPoint)
{
    const double theta = 42.0, spread = 2.0, strength = 4.0;
    double amplitude[3], centre[3], width[3];
    bow_setup(theta, spread, strength, amplitude, centre, width);

    // Light travelling along -z; the anti-light point is straight ahead
    // along -z as well. A view `angle` degrees off it has mu = -(d . L).
    const auto mu_at = [](double angle_deg) {
        const double a = angle_deg * pi / 180.0;
        const double d[3] = {std::sin(a), 0.0, -std::cos(a)}, L[3] = {0.0, 0.0, -1.0};
        return -(d[0] * L[0] + d[1] * L[1] + d[2] * L[2]);
    };
    const double ring[3] = {theta, theta - 0.8 * spread, theta - 1.4 * spread};
    for (int b = 0; b < 3; ++b) {
        EXPECT_DOUBLE_EQ(amplitude[b], 0.025 * strength) << "band " << b;
        EXPECT_NEAR(bow_lobe(amplitude[b], centre[b], width[b], mu_at(ring[b])), amplitude[b], 1e-12)
            << "band " << b << " peaks on its ring";
        EXPECT_GT(width[b], 0.0);
        EXPECT_EQ(width[b], width[0]) << "one shared width";
    }
    // The shared width is the green-blue separation in cosine units.
    EXPECT_NEAR(width[0], mu_at(ring[1]) - mu_at(ring[2]), 1e-12);
    // The red ring is outermost: a view just outside it is red-dominated.
    const double outside = mu_at(theta + 0.5);
    EXPECT_GT(bow_lobe(amplitude[0], centre[0], width[0], outside),
              bow_lobe(amplitude[2], centre[2], width[2], outside));

    bow_setup(theta, 0.0, strength, amplitude, centre, width);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(width[b], 0.0);
        for (double mu : {-1.0, centre[b], 0.0, 1.0})
            EXPECT_EQ(bow_lobe(amplitude[b], centre[b], width[b], mu), 0.0) << "no spread, no bow";
    }
}
