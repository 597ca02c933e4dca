// The closed forms along a ray against brute-force quadrature of the same
// exponential layers and the same attenuation of the light on its way down.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/constants.h"
#include "air/air_shader.h"
#include "air/air_reference.h"
#include "air/phase_functions.h"

namespace {

// The three bands of the default colour differ, so a mix-up between bands shows in the results.
// Fields not set stay zero: no bow, no haze option, and ground at height 0, which with one unit
// per metre makes a point's y its height in metres above the ground.
air_instance make_record(bool aerosol, const miColor &colour = {1.0f, 0.7f, 0.4f, 1.0f})
{
    air_params p{};
    p.aerosol_on = aerosol;
    p.aerosol_distance = 10000.0f;
    p.aerosol_height = 1200.0f;
    p.aerosol_color = colour;
    p.aerosol_peaking = 0.2f;
    p.scatter_exponent = 4.1f;
    p.units_per_metre = 1.0f;
    p.sun_max = 100.0f;
    p.sun_size = 1.0f;
    air_instance r{};
    air_setup(&p, &r);
    return r;
}

// Height and depths are taken from the record and not derived again, so the comparisons test the
// integration along the ray and not how air_setup arrives at its depths.
airref::Layer molecules(const air_instance &r)
{
    return {r.molecular_height, {r.molecular_depth[0], r.molecular_depth[1], r.molecular_depth[2]}};
}

airref::Layer aerosol(const air_instance &r)
{
    return {r.aerosol_height, {r.aerosol_depth[0], r.aerosol_depth[1], r.aerosol_depth[2]}};
}

// Has no guard for a zero vector, which would give nan components.
air_vector unit(double x, double y, double z)
{
    const double n = std::sqrt(x * x + y * y + z * z);
    return {x / n, y / n, z / n};
}

// L points the way the light travels, so a sun above the horizon has a negative L.y, and -L.y is
// the sine of its elevation.
struct Ray {
    std::string what;
    double y;  // metres above the ground
    air_vector d;
    double S;      // 0: endless
    air_vector L;  // light's direction of travel
};

const double endless = 0.0;

// Heights from just above the ground to high up, directions up, down and
// level, short, long and endless segments (downward rays end at the
// ground), lights high, low and grazing.
std::vector<Ray> ray_table()
{
    const struct {
        const char *name;
        air_vector d;
    } dirs[] = {
        {"up", unit(0, 1, 0)},    {"steep up", unit(0.6, 0.8, 0)},       {"shallow up", unit(0.995, 0.0998749, 0)},
        {"level", unit(0, 0, 1)}, {"shallow down", unit(0.98, -0.2, 0)}, {"steep down", unit(0.6, -0.8, 0)},
    };
    const air_vector lights[] = {unit(0.3, -0.9, 0.2), unit(-0.9, -0.3, 0.1), unit(0.0, -0.05, -1.0)};
    std::vector<Ray> rays;
    int n = 0;
    for (double y : {1.0, 250.0, 4000.0, 15000.0}) {
        for (const auto &dir : dirs) {
            for (double S : {3.0, 700.0, 40000.0, endless}) {
                double length = S;
                // Cuts downward rays at the ground. Steep down from 250 m reaches it after 250 /
                // 0.8 = 312.5 m, so the 700 m, 40000 m and endless entries all become 312.5 m
                // while 3 m stays. No downward ray is left endless, and level rays never get to
                // the division by d.y.
                if (dir.d.y < 0.0 && (S == endless || S > y / -dir.d.y))
                    length = y / -dir.d.y;  // to the ground
                // The lights are dealt out in turn. With four lengths per direction and three
                // lights, a given length moves on to the next light at each new direction, so the
                // pairings vary without a further loop.
                Ray r{std::string(dir.name) + " from " + std::to_string((int)y) + " m over " +
                          (length == endless ? std::string("endless") : std::to_string(length)) + " m",
                      y, dir.d, length, lights[n++ % 3]};
                rays.push_back(r);
            }
        }
    }
    // Looking up exactly at the light's slant, where the closed form's
    // 1/m goes to 0/0 (molecular and aerosol slant offsets).
    const double sy = 0.5;
    // The light's sine is 0.5, and the views look up at 0.5001 and 0.501. The tests add 0.0001 to
    // the light's slant for molecules and 0.001 for aerosol, so each of these rays makes the
    // difference of view and light slant vanish, up to rounding, for one species.
    for (double offset : {0.0001, 0.001}) {
        const double dy = sy + offset;
        rays.push_back({"at the light's slant +" + std::to_string(offset), 300.0,
                        unit(std::sqrt(1.0 - dy * dy), dy, 0.0), 5000.0, unit(std::sqrt(1.0 - sy * sy), -sy, 0.0)});
    }
    return rays;
}

// Light per band, different in each so that swapped bands are noticed. The tests divide it out
// again, which leaves the scattered fraction that the reference returns.
const double E[3] = {15.0, 30.0, 7.5};

::testing::AssertionResult near(double got, double expected, double rel, double abs)
{
    // The absolute part decides when the expected value is zero or tiny, where a relative bound
    // would demand an almost exact match. A nan on either side makes the comparison false and so
    // fails.
    if (std::fabs(got - expected) <= abs + rel * std::fabs(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << got << " against " << expected << " (relative error " << (got - expected) / expected << ")";
}

// An endless level view is taken as 99999999 scale heights long when
// scattering (it would otherwise never end): the reference uses the same.
airref::Result scatter_reference(const airref::Layer &layer, const Ray &ray, double s)
{
    // Only the exactly level endless ray gets the substitute length. Endless upward rays leave the
    // layer and keep the endless marker.
    const bool level_endless = ray.S == endless && ray.d.y == 0.0;
    return airref::integrate(layer, ray.y, ray.d.y, level_endless ? 99999999.0 * layer.h : ray.S, s);
}

// The closed forms' series fall back to first order below 0.001, so they
// carry up to 0.05 % there; elsewhere they are exact.
const double scatter_rel = 6e-4;

}  // namespace

TEST(AirIntegrals, MoleculesMatchBruteForce)
{
    // Without aerosol, only the molecular layer may dim or scatter, and the aerosol integrals must
    // be exactly zero.
    const air_instance r = make_record(false);
    for (const Ray &ray : ray_table()) {
        const air_vector p = {0.0, ray.y, 0.0};
        // The offset keeps the slant above zero for a sun near the horizon and has to equal the
        // one used inside inscatter_integrals. For the grazing light of the table -L.y is about
        // 0.0499, giving s of about 0.0500.
        const double s = -ray.L.y + 0.0001;
        // Two references, because an endless level view is treated in two ways: its path is
        // infinite for transmittance but 99999999 scale heights for scattering. T is compared over
        // the ray's own length, the light over the substitute.
        const airref::Result ref = airref::integrate(molecules(r), ray.y, ray.d.y, ray.S, s);
        const airref::Result lit = scatter_reference(molecules(r), ray, s);

        double T[3];
        transmittance(&r, &p, &ray.d, ray.S, T);
        air_integrals in;
        inscatter_integrals(&r, &ray.L, E, &p, &ray.d, ray.S, &in);
        for (int b = 0; b < 3; ++b) {
            EXPECT_TRUE(near(T[b], ref.T[b], 1e-6, 1e-9)) << ray.what << " band " << b;
            // M is scaled so that tau/H (the coefficient) times it is the light.
            const double light = in.molecular[b] * r.molecular_depth[b] / r.molecular_height / E[b];
            EXPECT_TRUE(near(light, lit.scatter[b], scatter_rel, 1e-14)) << ray.what << " band " << b;
            EXPECT_EQ(in.aerosol[b], 0.0) << ray.what;
        }
    }
}

TEST(AirIntegrals, AerosolMatchesBruteForce)
{
    // White, one colour with green and blue at zero, and one with a band above 1, so that the
    // bands cover a wide spread of aerosol colours.
    for (const miColor &colour : {miColor{1, 1, 1, 1}, miColor{1, 0, 0, 1}, miColor{0.3f, 0.6f, 2.0f, 1}}) {
        const air_instance r = make_record(true, colour);
        for (const Ray &ray : ray_table()) {
            const air_vector p = {0.0, ray.y, 0.0};
            // The aerosol's slant offset is ten times the molecular one; using 0.0001 here would
            // give the reference a different light path.
            const double s = -ray.L.y + 0.001;
            // The reference holds the aerosol layer alone. An aerosol record without the haze
            // option leaves molecules out of the transmittance, so T would miss this value if they
            // began to dim.
            const airref::Result ref = airref::integrate(aerosol(r), ray.y, ray.d.y, ray.S, s);
            const airref::Result lit = scatter_reference(aerosol(r), ray, s);

            double T[3];
            transmittance(&r, &p, &ray.d, ray.S, T);
            air_integrals in;
            inscatter_integrals(&r, &ray.L, E, &p, &ray.d, ray.S, &in);
            for (int b = 0; b < 3; ++b) {
                EXPECT_TRUE(near(T[b], ref.T[b], 1e-6, 1e-9)) << ray.what << " band " << b << ": aerosol alone";
                const double light = in.aerosol[b] * r.aerosol_depth[b] / r.aerosol_height / E[b];
                EXPECT_TRUE(near(light, lit.scatter[b], scatter_rel, 1e-14)) << ray.what << " band " << b;
            }
        }
    }
}

TEST(AirIntegrals, AerosolRecordsSeeMoleculesOnlyOverEndlessUpwardViews)
{
    // Taken as a whole column seen from the ground, a little steeper than the
    // view and with the light a little higher, dimmed by the aerosol.
    const air_instance r = make_record(true);
    // Counts the rays that get as far as the molecular check, so the test cannot pass merely
    // because the table no longer holds any.
    int endless_up = 0;
    for (const Ray &ray : ray_table()) {
        const air_vector p = {0.0, ray.y, 0.0};
        air_integrals in;
        inscatter_integrals(&r, &ray.L, E, &p, &ray.d, ray.S, &in);
        if (!(ray.S == endless && ray.d.y > 0.0)) {
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ(in.molecular[b], 0.0) << ray.what;
            continue;
        }
        ++endless_up;
        // The column starts at height 0 whatever the ray's own height, and both sines are raised
        // by 0.01. For the steep upward view 0.8 becomes 0.81, and a light with -L.y of 0.928 is
        // taken at 0.938.
        const airref::Result column = airref::integrate(molecules(r), 0.0, ray.d.y + 0.01, endless, -ray.L.y + 0.01);
        // Only T is read from this result, so the 1.0 merely fills the argument for the light's
        // slant. Unlike the column, the haze starts at the ray's real height.
        const airref::Result haze = airref::integrate(aerosol(r), ray.y, ray.d.y, endless, 1.0);
        for (int b = 0; b < 3; ++b) {
            const double light = in.molecular[b] * r.molecular_depth[b] / r.molecular_height / E[b];
            EXPECT_TRUE(near(light, haze.T[b] * column.scatter[b], scatter_rel, 1e-14)) << ray.what << " band " << b;
            EXPECT_GT(light, 0.0) << ray.what;
        }
    }
    // Four heights times the three upward directions, each with one endless length. The two rays
    // at the light's slant also look up but are 5000 m long, so they do not count.
    EXPECT_EQ(endless_up, 4 * 3) << "the table must hold endless upward views";
}

TEST(AirIntegrals, NothingFromLightsAtOrBelowTheHorizonNorWithTheAirOff)
{
    air_instance off = make_record(true);
    // The flag is set on the finished record, so the depths are still those of a working
    // atmosphere and zero light can come only from the functions checking air_off.
    off.air_off = 1;
    const struct {
        const char *what;
        air_instance record;
        air_vector L;
    } cases[] = {
        {"light travelling upward", make_record(false), unit(0.3, 0.5, 0)},
        {"light travelling level", make_record(true), unit(1, 0, 0)},
        {"aerosol, light upward", make_record(true), unit(0, 1, 0)},
        {"air off, light high", off, unit(0.1, -1, 0)},
    };
    for (const auto &c : cases) {
        for (const air_vector d : {unit(0, 1, 0), unit(1, 0.1, 0), unit(1, -0.1, 0)}) {
            const air_vector p = {0, 100, 0};
            air_integrals in;
            // Garbage first, to show every band is written.
            for (int b = 0; b < 3; ++b)
                in.molecular[b] = in.aerosol[b] = -1.0;
            inscatter_integrals(&c.record, &c.L, E, &p, &d, 500.0, &in);
            for (int b = 0; b < 3; ++b) {
                EXPECT_EQ(in.molecular[b], 0.0) << c.what;
                EXPECT_EQ(in.aerosol[b], 0.0) << c.what;
            }
        }
    }
    // T starts at 0, so a 1 at the end proves that the function wrote it. The ray goes straight
    // down for 1000 km, which would be strongly dimmed if the air counted.
    double T[3] = {0, 0, 0};
    const air_vector p = {0, 1, 0}, down = unit(0, -1, 0);
    transmittance(&off, &p, &down, 1e6, T);
    for (double t : T)
        EXPECT_EQ(t, 1.0) << "no attenuation with the air off";
}

TEST(AirIntegrals, EndlessSegmentsWhateverTheirMarker)
{
    // 0, a negative length and anything from 99999999 m on are all endless.
    for (bool with_aerosol : {false, true}) {
        const air_instance r = make_record(with_aerosol);
        const air_vector p = {0, 40, 0}, d = unit(0.2, 0.7, 0.1), L = unit(0.4, -0.6, 0);
        // The result for marker 0 is the baseline. The other markers must equal it bit for bit, so
        // the length passed may not enter the arithmetic once a segment counts as endless.
        double T0[3];
        air_integrals in0;
        transmittance(&r, &p, &d, 0.0, T0);
        inscatter_integrals(&r, &L, E, &p, &d, 0.0, &in0);
        for (double S : {-1.0, 1e8, 99999999.0}) {
            double T[3];
            air_integrals in;
            transmittance(&r, &p, &d, S, T);
            inscatter_integrals(&r, &L, E, &p, &d, S, &in);
            for (int b = 0; b < 3; ++b) {
                EXPECT_EQ(T[b], T0[b]) << S;
                EXPECT_EQ(in.molecular[b], in0.molecular[b]) << S;
                EXPECT_EQ(in.aerosol[b], in0.aerosol[b]) << S;
            }
        }
    }
}

TEST(AirIntegrals, PathIntegralAgainstQuadratureAndAcrossItsSeriesThreshold)
{
    // Simpson's rule over an even number of steps: weight 1 at both ends, 4 at odd and 2 at even
    // points. The result is a path length in scale heights. For a level ray the weights add up to
    // 3n, so 1000 m with h = 8000 gives 0.125.
    const auto quadrature = [](double S, double dy, double h) {
        const int n = 20000;
        const double step = S / n;
        double sum = 1.0 + std::exp(-dy * S / h);
        for (int i = 1; i < n; ++i)
            sum += std::exp(-dy * i * step / h) * (i % 2 ? 4.0 : 2.0);
        return sum * step / 3.0 / h;
    };
    // With this height x = dy * S / h passes the series threshold at easy lengths: 0.5 * 16 / 8000
    // is exactly 0.001, and 15.99 and 16.01 fall on either side. The first-order series drops a
    // term of x * x / 6, at most 1.7e-7 there, which fits within the tolerance of 2e-7.
    const double h = 8000.0;
    const struct {
        double S, dy;
    } finite[] = {
        {10.0, 0.5},  {5000.0, 0.5}, {5000.0, -0.5}, {30000.0, 0.02}, {1000.0, 0.0}, {16.0, 0.5},  // x exactly 0.001
        {15.99, 0.5},  // just below: series
        {16.01, 0.5},  // just above: closed form
        {16.0, -0.5}, {7.0, 1.0},
    };
    // Both variants must agree on finite segments; they differ only in how they treat endless
    // ones.
    for (const auto v : {AIR_PATH_TRANSMITTANCE, AIR_PATH_SCATTERING})
        for (const auto &c : finite)
            EXPECT_TRUE(near(path_integral(c.S, c.dy, h, v), quadrature(c.S, c.dy, h), 2e-7, 0.0))
                << "S " << c.S << " dy " << c.dy << " variant " << v;

    // Looking up, an exponential layer holds 1 / dy scale heights of path, here 1 / 0.25 = 4. For
    // level and downward rays that sum has no finite limit, so fixed values stand in: infinity
    // makes the level transmittance exactly zero, while scattering keeps a finite number to
    // calculate with.
    const struct {
        air_path_variant variant;
        double dy, expected;
    } endless_cases[] = {
        {AIR_PATH_TRANSMITTANCE, 0.25, 4.0},    {AIR_PATH_TRANSMITTANCE, 0.0, HUGE_VAL},
        {AIR_PATH_TRANSMITTANCE, -0.25, 1e8},   {AIR_PATH_SCATTERING, 0.25, 4.0},
        {AIR_PATH_SCATTERING, 0.0, 99999999.0}, {AIR_PATH_SCATTERING, -0.25, 99999999.0},
    };
    for (const auto &c : endless_cases)
        for (double S : {99999999.0, 1e8, 1e12})
            EXPECT_EQ(path_integral(S, c.dy, h, c.variant), c.expected) << "dy " << c.dy << " S " << S;
}

TEST(AirIntegrals, GroundDistance)
{
    // A result of -1 means that the ray never meets the ground. From a point on or below it the
    // distance is 0 even when looking up. The oblique case is 100 / 0.8 = 125, and the nonzero x
    // and z of the point must not matter.
    air_instance r = make_record(false);
    const struct {
        const char *what;
        double y;
        air_vector d;
        double expected;
    } cases[] = {
        {"straight down", 100, unit(0, -1, 0), 100},
        {"oblique down", 100, unit(0.6, -0.8, 0), 125},
        {"level", 100, unit(1, 0, 0), -1},
        {"up", 100, unit(0, 1, 0), -1},
        {"on the ground, looking up", 0, unit(0, 1, 0), 0},
        {"below the ground", -5, unit(0, 1, 0), 0},
    };
    for (const auto &c : cases) {
        const air_vector p = {3, c.y, -2};
        EXPECT_FLOAT_EQ(ground_distance(&r, &p, &c.d), (float)c.expected) << c.what;
    }
    // Switched off only after the first loop. Now even the points on or below the ground, which
    // gave 0 before, must give -1.
    r.air_off = 1;
    for (const auto &c : cases) {
        const air_vector p = {3, c.y, -2};
        EXPECT_EQ(ground_distance(&r, &p, &c.d), -1.0f) << c.what << ": no ground with the air off";
    }
}

TEST(AirIntegrals, ColourAppliesCoefficientsPhasesAndTheBow)
{
    const air_vector L = unit(0.2, -0.7, -0.3);
    // Made-up integrals, all different primes, since only the weighting is tested here: using the
    // wrong band or species changes the outcome.
    const air_integrals in = {{2.0, 3.0, 5.0}, {7.0, 11.0, 13.0}};
    // A view on the red bow ring, and one far from every ring.
    struct View {
        const char *what;
        air_vector d;
        bool on_ring;
    };
    for (bool with_aerosol : {false, true}) {
        air_instance r = make_record(with_aerosol);
        // The bow arrays are filled straight into the record, so the test does not depend on how
        // air_setup turns parameters into a bow. They stay in place for all modes; bow_mode alone
        // decides whether they act.
        bow_setup(42.0, 3.0, 10.0, r.bow_amplitude, r.bow_centre, r.bow_width);
        const double theta = 42.0 * ZEL_PI / 180.0;
        // Rotate the anti-light direction (= L) by theta about an axis normal to it.
        const air_vector axis = unit(L.y, -L.x, 0);
        const air_vector cross = {axis.y * L.z - axis.z * L.y, axis.z * L.x - axis.x * L.z,
                                  axis.x * L.y - axis.y * L.x};
        const View views[] = {
            {"on the red ring",
             {L.x * std::cos(theta) + cross.x * std::sin(theta), L.y * std::cos(theta) + cross.y * std::sin(theta),
              L.z * std::cos(theta) + cross.z * std::sin(theta)},
             true},
            {"toward the light", {-L.x, -L.y, -L.z}, false},
        };
        for (const View &v : views) {
            // Cosine of the angle between the view and the direction to the light. It is 1 looking
            // toward the light and -cos 42 degrees, about -0.743, on the ring.
            const double mu = -(v.d.x * L.x + v.d.y * L.y + v.d.z * L.z);
            double plain[3];
            // The colour without a bow is both checked by itself and kept as the baseline, so the
            // bow can be tested as the difference of two calls.
            r.bow_mode = 0;
            inscatter_colour(&r, &v.d, &L, &in, plain);
            for (int b = 0; b < 3; ++b) {
                double expected = in.molecular[b] * r.molecular_depth[b] / r.molecular_height * rayleigh_phase(mu);
                if (with_aerosol)
                    expected += in.aerosol[b] * r.aerosol_depth[b] / r.aerosol_height *
                                henyey_greenstein(r.aerosol_g[b], mu);
                EXPECT_TRUE(near(plain[b], expected, 1e-12, 0.0)) << v.what << " band " << b;
            }
            for (int mode : {1, 2}) {
                r.bow_mode = mode;
                double bow[3];
                inscatter_colour(&r, &v.d, &L, &in, bow);
                for (int b = 0; b < 3; ++b) {
                    const double f = bow_lobe(r.bow_amplitude[b], r.bow_centre[b], r.bow_width[b], mu);
                    // The molecular bow takes red's coefficient in every band.
                    double added = 0.0;
                    // Mode 2 adds to the molecular light whether or not there is aerosol. Mode 1
                    // adds to the aerosol light only, so in a record without aerosol the expected
                    // difference stays 0.
                    if (mode == 2)
                        added = in.molecular[b] * r.molecular_depth[0] / r.molecular_height * f;
                    else if (with_aerosol)
                        added = in.aerosol[b] * r.aerosol_depth[b] / r.aerosol_height * f;
                    // Looser than the 1e-12 above because subtracting two close colours loses
                    // digits. The absolute part covers the cases where nothing is added.
                    EXPECT_TRUE(near(bow[b] - plain[b], added, 1e-9, 1e-15))
                        << v.what << " bow mode " << mode << " band " << b;
                }
                // Guards against a bow that is zero everywhere, which would satisfy the comparison
                // above if bow_lobe returned zero too.
                if (v.on_ring && (mode == 2 || with_aerosol)) {
                    EXPECT_GT(bow[0] - plain[0], 0.0) << "the red ring shows in red";
                }
            }
        }
    }
}

namespace {

// Like make_record with aerosol, but with the haze option on and the aerosol height left to the
// caller, so that the aerosol can be set thinner or thicker than the molecular layer.
air_instance with_molecules(const miColor &colour, double aerosol_height)
{
    air_params p{};
    p.aerosol_on = miTRUE;
    p.molecules_with_haze = miTRUE;
    p.aerosol_distance = 10000.0f;
    p.aerosol_height = (float)aerosol_height;
    p.aerosol_color = colour;
    p.aerosol_peaking = 0.2f;
    p.scatter_exponent = 4.1f;
    p.units_per_metre = 1.0f;
    p.sun_max = 100.0f;
    p.sun_size = 1.0f;
    air_instance r{};
    air_setup(&p, &r);
    return r;
}

// Elevation is in degrees but azimuth in radians. The result is the direction of travel, hence the
// minus: a sun 2 degrees up gives y of about -0.035.
air_vector sun_at(double degrees, double azimuth)
{
    const double e = degrees * ZEL_PI / 180.0;
    return unit(std::cos(e) * std::cos(azimuth), -std::sin(e), std::cos(e) * std::sin(azimuth));
}

}  // namespace

// Both species on every segment: molecules and aerosol scatter and dim
// together, against quadrature of the two layers, for every ray of the
// table under suns from 2 degrees up, three aerosol colours and aerosol
// thinner than, equal to and thicker than the molecular layer.
TEST(AirIntegrals, MoleculesWithHazeMatchBruteForce)
{
    const struct {
        miColor colour;
        double height;
    } hazes[] = {
        {{0.6f, 0.85f, 1.0f, 1}, 1200.0},
        {{1, 1, 1, 1}, 400.0},
        {{1, 0, 0, 1}, 8000.0},
        {{0.3f, 0.6f, 2.0f, 1}, 3000.0},
    };
    const air_vector suns[] = {sun_at(2.0, 0.3), sun_at(10.0, 2.0), sun_at(35.0, -1.0), sun_at(80.0, 0.5)};
    double worst = 0.0;
    for (const auto &haze : hazes) {
        const air_instance r = with_molecules(haze.colour, haze.height);
        // Molecules first, aerosol second. The slants in s, the rows of ref.scatter and the pair
        // in light follow the same order, so a change here must be made in all of them.
        const airref::Layer layers[2] = {molecules(r), aerosol(r)};
        int n = 0;
        for (const Ray &ray : ray_table()) {
            // The suns replace the table's own ray.L in this test and are dealt out in turn,
            // starting again for each haze.
            const air_vector &L = suns[n++ % 4];
            const air_vector p = {0.0, ray.y, 0.0};
            const double s[2] = {-L.y + 0.0001, -L.y + 0.001};
            const airref::Mixed ref = airref::integrate_mixed(layers, s, ray.y, ray.d.y, ray.S);

            double T[3];
            transmittance(&r, &p, &ray.d, ray.S, T);
            air_integrals in;
            inscatter_integrals(&r, &L, E, &p, &ray.d, ray.S, &in);
            for (int b = 0; b < 3; ++b) {
                EXPECT_TRUE(near(T[b], ref.T[b], 1e-6, 1e-9)) << ray.what << " band " << b << ": both species";
                const double light[2] = {in.molecular[b] * r.molecular_depth[b] / r.molecular_height / E[b],
                                         in.aerosol[b] * r.aerosol_depth[b] / r.aerosol_height / E[b]};
                for (int j = 0; j < 2; ++j) {
                    EXPECT_TRUE(near(light[j], ref.scatter[j][b], 1e-3, 1e-13))
                        << ray.what << " band " << b << (j ? " aerosol" : " molecules") << ", haze height "
                        << haze.height << ", sun " << -L.y;
                    // Faint light is left out of the statistic, where a relative error says little
                    // and a zero reference would divide by zero. fmax also passes over a nan, so
                    // the printed figure cannot show one; the check above does.
                    if (ref.scatter[j][b] > 1e-10)
                        worst = std::fmax(worst, std::fabs(light[j] / ref.scatter[j][b] - 1.0));
                }
            }
        }
    }
    // For information only; nothing is asserted on this figure.
    std::printf("worst relative error of the two-species integrals: %.2e\n", worst);
}

// The option changes nothing without aerosol, and without the option an
// aerosol record keeps its own behaviour.
TEST(AirIntegrals, MoleculesWithHazeOnlyActsOnAerosolRecords)
{
    for (const bool aerosol_on : {false, true}) {
        air_params p{};
        p.aerosol_on = aerosol_on;
        p.aerosol_distance = 10000.0f;
        p.aerosol_height = 1200.0f;
        p.aerosol_color = {1, 1, 1, 1};
        p.scatter_exponent = 4.1f;
        p.units_per_metre = 1.0f;
        air_instance plain{}, flagged{};
        // The same block is set up twice with one flag changed in between, so any difference
        // between the two records comes from that flag.
        air_setup(&p, &plain);
        p.molecules_with_haze = miTRUE;
        air_setup(&p, &flagged);
        EXPECT_EQ(flagged.molecules_with_haze, 1);
        int differs = 0;
        for (const Ray &ray : ray_table()) {
            const air_vector p0 = {0.0, ray.y, 0.0};
            double Ta[3], Tb[3];
            air_integrals a, b;
            transmittance(&plain, &p0, &ray.d, ray.S, Ta);
            transmittance(&flagged, &p0, &ray.d, ray.S, Tb);
            inscatter_integrals(&plain, &ray.L, E, &p0, &ray.d, ray.S, &a);
            inscatter_integrals(&flagged, &ray.L, E, &p0, &ray.d, ray.S, &b);
            for (int k = 0; k < 3; ++k) {
                if (!aerosol_on) {
                    EXPECT_EQ(Ta[k], Tb[k]) << ray.what;
                    EXPECT_EQ(a.molecular[k], b.molecular[k]) << ray.what;
                }
                // Adds 1 for each band whose transmittance changed. The count is only tested with
                // aerosol on; without it the equality checks already demand no change at all.
                differs += Ta[k] != Tb[k];
            }
        }
        if (aerosol_on) {
            EXPECT_GT(differs, 0) << "with aerosol the option dims by the molecules too";
        }
    }
}

// A sun a hair above the horizon: the light's slant depth and the
// segment's growth overflow separately (e^-z for z beyond -709) but their
// product, what reaches the eye, is finite; it must stay so in every
// record, as must the limit of the integrals as the sun sinks.
TEST(AirIntegrals, GrazingSunsGiveFiniteLight)
{
    // Molecules alone, aerosol alone, and both together, since the three kinds of record weigh the
    // light's path differently.
    const air_instance records[] = {make_record(false), make_record(true), with_molecules({1, 1, 1, 1}, 1200.0)};
    for (const air_instance &r : records) {
        // At 1e-6 rad the molecular slant is little more than its offset, about 0.000101, so the
        // light crosses some 9900 times the vertical depth. The larger angles lead back toward
        // ordinary slants.
        for (const double elevation_rad : {1e-6, 2e-5, 8.7e-5, 1.5e-4, 1e-3}) {
            const air_vector L = unit(std::cos(elevation_rad), -std::sin(elevation_rad), 0.0);
            for (const air_vector d : {unit(0, 1, 0), unit(0.3, 0.9, 0.1), unit(1, 0.02, 0), unit(1, -0.3, 0)}) {
                for (const double y : {0.5, 300.0, 9000.0}) {
                    const air_vector p = {0.0, y, 0.0};
                    // Downward views end at the ground: from 300 m with d.y of about -0.287 that
                    // is some 1044 m. The others get 0, the endless marker.
                    const double S = d.y < 0.0 ? y / -d.y : 0.0;
                    air_integrals in;
                    inscatter_integrals(&r, &L, E, &p, &d, S, &in);
                    for (int b = 0; b < 3; ++b) {
                        // Zero is accepted, since the light may fade out altogether; nan, infinity
                        // and negative values are not.
                        EXPECT_TRUE(std::isfinite(in.molecular[b]) && in.molecular[b] >= 0.0)
                            << "mode " << r.mode << " sun " << elevation_rad << " rad, view " << d.y << " from " << y
                            << " m: " << in.molecular[b];
                        EXPECT_TRUE(std::isfinite(in.aerosol[b]) && in.aerosol[b] >= 0.0)
                            << "mode " << r.mode << " sun " << elevation_rad << " rad, view " << d.y << " from " << y
                            << " m: " << in.aerosol[b];
                    }
                }
            }
        }
    }
}
