// What an atmosphere instance's set-up computes from its parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "air/air_shader.h"
#include "air/phase_functions.h"

namespace {

// Starting point for the tests here: each changes the fields it is about and leaves the rest. What
// is not assigned below stays zero, so the aerosol, the bow, air_off and molecules_with_haze are
// off until a test turns them on. At 2 units per metre the aerosol lengths stand for 10000 m and
// 1200 m.
air_params base_params()
{
    air_params p{};
    p.aerosol_distance = 20000.0f;
    p.aerosol_color = {1.0f, 1.0f, 1.0f, 1.0f};
    p.aerosol_height = 2400.0f;
    p.aerosol_peaking = 0.25f;
    p.scatter_exponent = 4.1f;
    p.sun_max = 50.0f;
    p.sun_size = 1.0f;
    p.ground_height = 12.0f;
    p.units_per_metre = 2.0f;
    p.bow_angle = 42.0f;
    p.bow_strength = 3.0f;
    p.bow_spread = 2.0f;
    return p;
}

// A record as an allocator might hand it out: every byte the same.
air_instance filled_record(unsigned char byte)
{
    air_instance r;
    // Filling the whole record, padding included, lets a test tell a field that air_setup wrote
    // from one it left alone.
    std::memset(&r, byte, sizeof r);
    return r;
}

// Starts from a patterned record instead of a zeroed one, so a field wrongly left unset holds the
// pattern and not a plausible 0. A failed set-up is reported, but the record is still returned.
air_instance set_up(const air_params &p, unsigned char fill = 0x5A)
{
    air_instance r = filled_record(fill);
    EXPECT_EQ(air_setup(&p, &r), miTRUE);
    return r;
}

// The band average of 1.07e-6 mean^(x - 4.1) lambda^-x over [lo, hi],
// times the 8000 m column, by Simpson's rule over wavelength.
double band_depth_by_quadrature(int band, double x)
{
    const float centre[3] = {0.701f, 0.535f, 0.473f}, width[3] = {0.158f, 0.085f, 0.037f};
    double lo[3], hi[3], mean = 0.0;
    for (int k = 0; k < 3; ++k) {
        lo[k] = (float)(centre[k] - 0.5f * width[k]);
        hi[k] = (float)(centre[k] + 0.5f * width[k]);
        // lo + hi is twice the centre, so the sum over the three bands divided by 6 is the mean
        // centre: 1.709 / 3, about 0.5697.
        mean += (lo[k] + hi[k]) / 6.0;
    }
    // The mean factor makes the spectrum pivot: at lambda = mean the value is 1.07e-6 mean^-4.1
    // whatever x is, and at x = 4.1 the factor is 1.
    const auto beta = [&](double lambda) { return 1.07e-6 * std::pow(mean, x - 4.1) * std::pow(lambda, -x); };
    // Simpson's rule needs an even number of intervals; the inner weights then run 4, 2, ..., 4.
    const int n = 2000;
    const double step = (hi[band] - lo[band]) / n;
    double sum = beta(lo[band]) + beta(hi[band]);
    for (int i = 1; i < n; ++i)
        sum += beta(lo[band] + i * step) * (i % 2 ? 4.0 : 2.0);
    // step / 3 completes Simpson's rule; dividing by the band's width turns the integral into an
    // average.
    return sum * step / 3.0 / (hi[band] - lo[band]) * 8000.0;
}

// Compares the stored bytes, so it works on whole arrays and on pattern-filled fields. Both
// arguments must be lvalues of the same type, because the size is taken from the first.
#define EXPECT_BYTES_EQ(a, b) EXPECT_EQ(std::memcmp(&(a), &(b), sizeof(a)), 0)

}  // namespace

TEST(AirSetup, MolecularDepthsAreTheBandAveragedColumn)
{
    // Both closed forms (the logarithmic one at exactly 1) against
    // quadrature, and exponents either side of 1 to show they join up.
    for (float x : {4.1f, 1.0f, 1.0001f, 0.9999f, 2.0f, 0.0f, 6.0f}) {
        air_params p = base_params();
        p.scatter_exponent = x;
        const air_instance r = set_up(p);
        for (int k = 0; k < 3; ++k) {
            const double expected = band_depth_by_quadrature(k, x);
            // The tolerance is relative, about 17 float epsilons. The general antiderivative
            // divides by 1 - x, so the exponents 0.0001 away from 1 are where cancellation would
            // show first.
            EXPECT_NEAR(r.molecular_depth[k], expected, 2e-6 * expected) << "exponent " << x << " band " << k;
            EXPECT_TRUE(std::isfinite(r.molecular_depth[k]));
        }
        EXPECT_EQ(r.molecular_exponent, x);
        EXPECT_EQ(r.molecular_height, 8000.0f);
        EXPECT_EQ(r.molecular_density, 1.0f);
    }
}

TEST(AirSetup, MolecularDepthsOfClearAirAndOfTheFlatExponent)
{
    const struct {
        float exponent;
        double red, green, blue;
    } cases[] = {
        {4.1f, 0.038, 0.114, 0.185},
        {1.0f, 0.070, 0.092, 0.104},
    };
    for (const auto &c : cases) {
        air_params p = base_params();
        p.scatter_exponent = c.exponent;
        const air_instance r = set_up(p);
        EXPECT_NEAR(r.molecular_depth[0], c.red, 0.0015) << c.exponent;
        EXPECT_NEAR(r.molecular_depth[1], c.green, 0.0015) << c.exponent;
        EXPECT_NEAR(r.molecular_depth[2], c.blue, 0.0015) << c.exponent;
    }
    air_params p = base_params();
    const air_instance r = set_up(p);
    // With the steep exponent 4.1 blue is scattered almost five times as much as red; the flat
    // exponent's row above gives only 0.104 / 0.070, about 1.5.
    EXPECT_NEAR(r.molecular_depth[2] / r.molecular_depth[0], 4.8, 0.1) << "blue against red";
}

TEST(AirSetup, AerosolWeightsFollowTheColour)
{
    // The expected weight is the component over the mean of the three, but at least 0.1. Red has
    // mean 1/3, giving 3 and two floored zeros; black gives 0/0, which also has to end at the
    // floor. Alpha plays no part.
    const struct {
        const char *what;
        miColor colour;
        double weight[3];
    } cases[] = {
        {"white", {1, 1, 1, 1}, {1, 1, 1}},
        {"grey is white", {0.2f, 0.2f, 0.2f, 0}, {1, 1, 1}},
        {"red", {1, 0, 0, 1}, {3, 0.1, 0.1}},
        {"black: not a number, floored", {0, 0, 0, 1}, {0.1, 0.1, 0.1}},
        {"bluish", {0.5f, 1.0f, 1.5f, 1}, {0.5, 1, 1.5}},
    };
    for (const auto &c : cases) {
        air_params p = base_params();
        p.aerosol_on = miTRUE;
        p.aerosol_color = c.colour;
        const air_instance r = set_up(p);
        EXPECT_EQ(r.mode, 3) << c.what;
        // 2400 world units at 2 per metre; 9400 over 10000 m.
        EXPECT_FLOAT_EQ(r.aerosol_height, 1200.0f) << c.what;
        EXPECT_FLOAT_EQ(r.aerosol_factor, 0.94f) << c.what;
        for (int k = 0; k < 3; ++k) {
            // White aerosol: about one optical depth per aerosol distance
            // at the ground (0.9964 per 10000 m).
            const double ground_extinction = r.aerosol_depth[k] / r.aerosol_height;
            EXPECT_NEAR(ground_extinction, c.weight[k] * 0.9964 / 10000.0, 1e-6 * ground_extinction)
                << c.what << " band " << k;
        }
    }
}

TEST(AirSetup, AerosolAsymmetryComesFromThePeaking)
{
    // g = 1 - 10^(-4v): 0 gives 0, 0.1 about 0.602, 0.25 gives 0.9 and 1 gives 0.9999.
    for (float v : {0.0f, 0.1f, 0.25f, 1.0f}) {
        air_params p = base_params();
        p.aerosol_on = miTRUE;
        p.aerosol_peaking = v;
        const air_instance r = set_up(p);
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(r.aerosol_g[k], (float)(1.0 - std::pow(10.0, -4.0 * v))) << v;
    }
    air_params p = base_params();
    p.aerosol_on = miTRUE;
    p.aerosol_peaking = 0.0f;
    EXPECT_EQ(set_up(p).aerosol_g[1], 0.0f) << "exactly isotropic";
}

TEST(AirSetup, MoleculesOnlyLeavesTheAerosolFieldsAlone)
{
    air_params p = base_params();
    p.aerosol_on = miFALSE;
    const air_instance fill = filled_record(0x5A);
    // The fill byte must be the one used for the comparison record above, or untouched fields
    // would look changed.
    const air_instance r = set_up(p, 0x5A);
    EXPECT_EQ(r.mode, 1);
    EXPECT_BYTES_EQ(r.aerosol_height, fill.aerosol_height);
    EXPECT_BYTES_EQ(r.aerosol_factor, fill.aerosol_factor);
    EXPECT_BYTES_EQ(r.aerosol_depth, fill.aerosol_depth);
    EXPECT_BYTES_EQ(r.aerosol_g, fill.aerosol_g);
}

TEST(AirSetup, BowFieldsOnlyWithABow)
{
    const air_instance fill = filled_record(0xC3);
    air_params p = base_params();
    p.bow_mode = 0;
    const air_instance none = set_up(p, 0xC3);
    EXPECT_EQ(none.bow_mode, 0);
    EXPECT_BYTES_EQ(none.bow_centre, fill.bow_centre);
    EXPECT_BYTES_EQ(none.bow_width, fill.bow_width);
    EXPECT_BYTES_EQ(none.bow_amplitude, fill.bow_amplitude);

    double amplitude[3], centre[3], width[3];
    // bow_setup takes angle, spread, strength, while the parameters are set as angle, strength,
    // spread; swapping the last two would still compile.
    bow_setup(42.0, 2.0, 3.0, amplitude, centre, width);
    p.bow_mode = 1;
    // Different fills for the two records: a bow field that set-up forgot would hold 0x11 bytes in
    // one and 0x22 in the other, and the comparisons below would fail.
    const air_instance aerosol_bow = set_up(p, 0x11);
    p.bow_mode = 2;
    const air_instance molecular_bow = set_up(p, 0x22);
    EXPECT_EQ(aerosol_bow.bow_mode, 1);
    EXPECT_EQ(molecular_bow.bow_mode, 2);
    EXPECT_BYTES_EQ(aerosol_bow.bow_centre, molecular_bow.bow_centre);
    EXPECT_BYTES_EQ(aerosol_bow.bow_width, molecular_bow.bow_width);
    EXPECT_BYTES_EQ(aerosol_bow.bow_amplitude, molecular_bow.bow_amplitude);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(aerosol_bow.bow_centre[k], centre[k]);
        EXPECT_EQ(aerosol_bow.bow_width[k], width[k]);
        EXPECT_EQ(aerosol_bow.bow_amplitude[k], amplitude[k]);
    }
}

TEST(AirSetup, CopiesAndSunSize)
{
    const struct {
        float sun_size, expected;
    } sizes[] = {{1.0f, 10.0f}, {0.0f, 0.0f}, {0.5f, 2.5f}, {2.0f, 40.0f}};
    for (const auto &c : sizes) {
        air_params p = base_params();
        p.sun_size = c.sun_size;
        EXPECT_FLOAT_EQ(set_up(p).sun_size, c.expected) << c.sun_size;
    }
    air_params p = base_params();
    p.air_off = 7;  // any true value
    const air_instance r = set_up(p);
    // Any nonzero switch is stored as exactly 1.
    EXPECT_EQ(r.air_off, 1);
    EXPECT_EQ(r.sun_max, 50.0f);
    EXPECT_EQ(r.ground_height, 12.0f) << "already metres: not divided by units_per_metre";
    p.air_off = miFALSE;
    EXPECT_EQ(set_up(p).air_off, 0);
}
