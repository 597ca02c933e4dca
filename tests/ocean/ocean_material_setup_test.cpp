// The ocean material's set-up: Fresnel table and lookup, slope statistics,
// water-body factors, mode codes, refused lengths and the shared record's
// lifecycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/constants.h"
#include "ocean/fresnel_table.h"
#include "ocean_material_fixture.h"

namespace {

// Unpolarised reflectance from the cosines of incidence and refraction.
double textbook_fresnel(double cos_i, double n1, double n2)
{
    // Snell's law gives the sine of the refracted angle. The max keeps the square root real when
    // rounding puts cos_i slightly above 1.
    const double sin_t = n1 / n2 * std::sqrt(std::max(0.0, 1.0 - cos_i * cos_i));
    // Total reflection, as from water to air at a flat angle. It has to return here, because past
    // a sine of 1 the root for cos_t would take a negative number.
    if (sin_t >= 1.0)
        return 1.0;
    const double cos_t = std::sqrt(1.0 - sin_t * sin_t);
    // The amplitude ratios for the two polarisations; the result is the mean of their squares.
    // Head on, cos_i and cos_t are both 1 and each ratio becomes (n1 - n2) / (n1 + n2), which
    // agrees with normal_reflectance.
    const double rs = (n1 * cos_i - n2 * cos_t) / (n1 * cos_i + n2 * cos_t);
    const double rp = (n1 * cos_t - n2 * cos_i) / (n1 * cos_t + n2 * cos_i);
    return 0.5 * (rs * rs + rp * rp);
}

// For n = 1.333 this is (0.333 / 2.333) squared, about 0.020373. Putting 1/n for n gives the same
// value, so it serves rays from either side of the surface.
double normal_reflectance(double n) { return ((n - 1) / (n + 1)) * ((n - 1) / (n + 1)); }

}  // namespace

using OceanSetup = OceanTest;

// Entry i stands for the signed cosine -1 + 0.01 * i. Entries below 100 are rays coming from the
// air, entry 100 is the grazing ray and entries above 100 are rays coming from the water, so both
// ends of the table are head-on hits.
TEST_F(OceanSetup, FresnelTableEntriesForWater)
{
    auto r = setup_record(sea_params());
    const double n = 1.333;
    EXPECT_EQ(r->fresnel_count, 201.0f);
    EXPECT_EQ(r->fresnel_start, -1.0f);
    EXPECT_EQ(r->fresnel_step, 0.01f);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        EXPECT_NEAR(r->fresnel[b][0], normal_reflectance(n), 1e-7);
        EXPECT_NEAR(r->fresnel[b][200], normal_reflectance(n), 1e-7);
        // The same quantity as a plain number, so that a slip in normal_reflectance cannot hide
        // one in the table.
        EXPECT_NEAR(r->fresnel[b][0], 0.020373, 1e-6);
        EXPECT_NEAR(r->fresnel[b][100], 1.0, 1e-6);
        // Entry 170 is the cosine 0.7 from the water side, just short of total reflection and so
        // on the steep part of the curve. Entry 50 is the cosine 0.5 from the air, 60 degrees from
        // the normal.
        EXPECT_NEAR(r->fresnel[b][170], 0.1626, 1e-4);
        EXPECT_NEAR(r->fresnel[b][50], 0.05969, 1e-5);
        // The critical angle for 1.333 has the cosine sqrt(1 - 1 / 1.333^2), about 0.661. The
        // cosines 0.01 to 0.66 therefore reflect totally, and 0.67 at entry 167 is the first to
        // let light out.
        for (int i = 101; i <= 166; ++i)
            EXPECT_EQ(r->fresnel[b][i], 1.0f) << "entry " << i;
        EXPECT_LT(r->fresnel[b][167], 1.0f);
    }
}

// Three different indices show that each band's column is computed from its own index. With equal
// indices a mix-up of bands would go unnoticed.
TEST_F(OceanSetup, FresnelTableFollowsSnellPerBand)
{
    ocean_params p = sea_params();
    p.ior = {1.31f, 1.34f, 1.5f, 0.0f};
    auto r = setup_record(p);
    // Initialised from the same float literals as p.ior, so the rounding to float is in both
    // results and does not use up the tolerance.
    const double n[3] = {1.31f, 1.34f, 1.5f};
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 201; ++i) {
            const double mu = -1.0 + 0.01 * i;
            // The sign of the cosine picks the order of the media: negative goes from air into
            // water, zero or positive from water into air. textbook_fresnel wants a positive
            // cosine, hence -mu in the first case.
            const double expected = mu < 0 ? textbook_fresnel(-mu, 1.0, n[b]) : textbook_fresnel(mu, n[b], 1.0);
            EXPECT_NEAR(r->fresnel[b][i], expected, 1e-5) << "band " << b << " entry " << i;
        }
    }
}

TEST_F(OceanSetup, FresnelLookupInterpolatesAndClamps)
{
    ocean_params p = sea_params();
    p.ior = {1.31f, 1.34f, 1.5f, 0.0f};
    auto r = setup_record(p);
    // The table position is (cosine + 1) / 0.01. For 0.2525 that is 125.25, which mixes entries
    // 125 and 126 with a weight of 0.25 on the upper one. Cosines outside -1 to 1 must take the
    // end entry and neither extrapolate nor read past the table.
    const struct {
        double cosine;
        int lower, upper;
        double upper_weight;
    } cases[] = {
        {-1.0, 0, 0, 0.0},    {-1.5, 0, 0, 0.0},     {-7.0, 0, 0, 0.0},        {1.0, 200, 200, 0.0},
        {1.7, 200, 200, 0.0}, {-0.495, 50, 51, 0.5}, {0.2525, 125, 126, 0.25}, {-0.5, 50, 51, 0.0},
    };
    for (const auto &c : cases) {
        double out[3];
        fresnel_lookup(c.cosine, out, r.get());
        for (int b = 0; b < 3; ++b) {
            const double expected = (1 - c.upper_weight) * r->fresnel[b][c.lower] +
                                    c.upper_weight * r->fresnel[b][c.upper];
            EXPECT_NEAR(out[b], expected, 1e-6) << "cosine " << c.cosine << " band " << b;
        }
    }
}

TEST_F(OceanSetup, FresnelReflectanceAtNormalAndTotalReflection)
{
    // The first argument is an angle in radians and the second the index of the far medium over
    // that of the near one. An angle of pi has the cosine -1 and must count as head on too.
    EXPECT_NEAR(fresnel_reflectance(0.0f, 1.333f), normal_reflectance(1.333), 1e-7);
    EXPECT_NEAR(fresnel_reflectance((float)ZEL_PI, 1.333f), normal_reflectance(1.333), 1e-7);
    // From the water side beyond the critical angle.
    EXPECT_EQ(fresnel_reflectance(1.0f, 1.0f / 1.333f), 1.0f);
    // The critical angle from the water is asin(1 / 1.333), about 0.848 radians, so 0.5 is still
    // partly transmitted while the 1.0 above is not.
    EXPECT_NEAR(fresnel_reflectance(0.5f, 1.0f / 1.333f), textbook_fresnel(std::cos(0.5), 1.333, 1.0), 1e-6);
}

// The slope variance is split at twice the grid spacing: longer waves go to sigma_resolved,
// shorter ones down to min_wavelength to sigma_subgrid. For a 1 m grid the share is ln(0.5 /
// 0.02554) / ln(100 / 0.02554), about 0.3595. Of 0.035512 that leaves 0.012768 resolved, sigma
// 0.1130, and half the rest per sub-grid sigma, 0.011372, sigma 0.10664.
TEST_F(OceanSetup, SlopeStatistics)
{
    // The fixed sigmas, about 0.0387 and 0.0548, expected where nothing can be split: both of them
    // for a calm sea, the sub-grid one also when the shortest wave is no shorter than twice the
    // grid spacing.
    const double share_fallback = std::sqrt(0.0015), resolved_fallback = std::sqrt(0.003);
    // The mean-square slope of W = 6.4 m/s shared by log ranges, for a
    // spectrum cut at 2.5 m (above the grid's 2 m): resolved waves only.
    const double m = 0.003 + 0.00508 * 6.4, f_peak = 0.67 * 9.81 / (6.4 * 6.4 * 2 * ZEL_PI);
    // 0.5 and 0.4 are the reciprocals of 2 m and 2.5 m. With f_peak about 0.0255 the logarithms
    // are 2.974 and 2.751, which gives a sigma of about 0.196.
    const double resolved_only = std::sqrt(m * std::log(0.5 / f_peak) / std::log(0.4 / f_peak));
    // The centimetre rows describe the same seas as the metre rows with lengths 100 times larger,
    // so they must give the same sigmas. min_wavelength stays at 0.01 in both, because it is given
    // in metres whatever the scene unit is.
    const struct {
        const char *what;
        float grid_spacing, wave_height, min_wavelength, units_per_metre;
        double wind, sigma_subgrid, sigma_resolved;
    } cases[] = {
        {"example", 1.0f, 0.25f, 0.01f, 1.0f, 6.4, 0.10664, 0.11300},
        {"example in centimetres", 100.0f, 25.0f, 0.01f, 100.0f, 6.4, 0.10664, 0.11300},
        {"calm", 1.0f, 0.0f, 0.01f, 1.0f, 0.0, share_fallback, resolved_fallback},
        {"calm in centimetres", 100.0f, 0.0f, 0.01f, 100.0f, 0.0, share_fallback, resolved_fallback},
        {"shortest wave at twice the grid", 1.0f, 0.25f, 2.0f, 1.0f, 6.4, share_fallback, std::sqrt(m)},
        {"shortest wave beyond twice the grid", 1.0f, 0.25f, 2.5f, 1.0f, 6.4, share_fallback, resolved_only},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ocean_params p = sea_params();
        p.grid_spacing = c.grid_spacing;
        p.wave_height = c.wave_height;
        p.min_wavelength = c.min_wavelength;
        p.units_per_metre = c.units_per_metre;
        auto r = setup_record(p);
        EXPECT_NEAR(r->wind_speed, c.wind, 1e-5);
        EXPECT_NEAR(r->grid_spacing_m, c.grid_spacing / c.units_per_metre, 1e-7);
        EXPECT_EQ(r->min_wavelength, c.min_wavelength);
        EXPECT_NEAR(r->sigma_subgrid, c.sigma_subgrid, 5e-6);
        EXPECT_NEAR(r->sigma_resolved, c.sigma_resolved, 5e-6);
    }
}

TEST_F(OceanSetup, SlopeVarianceIsSharedBetweenResolvedAndSubgrid)
{
    // Whatever the grid, the two shares add up to the Cox-Munk total.
    for (float spacing : {0.05f, 0.3f, 1.0f, 4.0f}) {
        ocean_params p = sea_params();
        p.grid_spacing = spacing;
        auto r = setup_record(p);
        // The sub-grid variance counts twice because its sigma holds half of that share. On a 1 m
        // grid the sum is 2 * 0.011372 + 0.012768 = 0.035512.
        const double total = 2.0 * r->sigma_subgrid * r->sigma_subgrid + r->sigma_resolved * r->sigma_resolved;
        EXPECT_NEAR(total, 0.003 + 0.00508 * 6.4, 1e-6) << spacing;
    }
}

TEST_F(OceanSetup, WaterBodyFactors)
{
    // Reflectance rows at 0.450, 0.475 (blue lies between), 0.525, 0.550
    // (green) and 0.700 (red takes it).
    const double rows[5][5] = {
        {0.074, 0.053, 0.015, 0.0105, 0.0002}, {0.059, 0.045, 0.016, 0.011, 0.0002},
        {0.046, 0.04, 0.017, 0.0125, 0.0003},  {0.034, 0.03, 0.018, 0.013, 0.0003},
        {0.022, 0.024, 0.019, 0.017, 0.0004},
    };
    // The indices differ per band so that dividing by the square of another band's index would
    // show.
    ocean_params p = sea_params();
    p.ior = {1.33f, 1.34f, 1.35f, 0.0f};
    const double n[3] = {1.33f, 1.34f, 1.35f};
    for (int type = 1; type <= 5; ++type) {
        p.water_type = type;
        auto r = setup_record(p);
        const double *row = rows[type - 1];
        // The weights interpolate linearly between neighbouring rows: green at 0.535 is 0.4 of the
        // way from 0.525 to 0.550, blue at 0.473 is 0.92 of the way from 0.450 to 0.475. For type
        // 1 that makes green 0.6 * 0.015 + 0.4 * 0.0105 = 0.0132 and blue 0.05468.
        const double reflectance[3] = {row[4], 0.6 * row[2] + 0.4 * row[3], 0.08 * row[0] + 0.92 * row[1]};
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(r->water_leaving[b], reflectance[b] / (n[b] * n[b] * ZEL_PI), 1e-8)
                << "type " << type << " band " << b;
    }
    // These types are accepted but give a water body that sends back no light. The shading tests
    // use type 6 to get black water.
    for (int type = 6; type <= 19; ++type) {
        p.water_type = type;
        auto r = setup_record(p);
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(r->water_leaving[b], 0.0) << "type " << type;
    }
    // At type 0 or below the factor is 0.05 times water_color, so 0.2 becomes 0.01. The indices
    // set above are still in force, and the expected values show that they play no part here.
    const struct {
        int type;
        miColor colour;
        double expected[3];
    } own_colour[] = {
        {0, {1, 1, 1, 0}, {0.05, 0.05, 0.05}},
        {0, {0.2f, 0.4f, 0.6f, 0}, {0.01, 0.02, 0.03}},
        {-4, {0.2f, 0.4f, 0.6f, 0}, {0.01, 0.02, 0.03}},
    };
    for (const auto &c : own_colour) {
        p.water_type = c.type;
        p.water_color = c.colour;
        auto r = setup_record(p);
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(r->water_leaving[b], c.expected[b], 1e-8) << "type " << c.type;
    }
}

TEST_F(OceanSetup, GlitterAndTraceCodes)
{
    // The shadow switch counts only while glitter is on; by itself it must not start light
    // tracing.
    const struct {
        bool glitter, shadows;
        int mode;
    } glitter[] = {{false, false, GLITTER_NONE},
                   {false, true, GLITTER_NONE},
                   {true, false, GLITTER_DIRECT},
                   {true, true, GLITTER_TRACED}};
    for (const auto &c : glitter) {
        ocean_params p = sea_params();
        p.glitter = c.glitter;
        p.glitter_shadows = c.shadows;
        EXPECT_EQ(setup_record(p)->glitter_mode, c.mode) << c.glitter << c.shadows;
    }
    // Zero stands for the default limit of 1. Other values pass unchanged, whether below or above
    // 1.
    const struct {
        float given, limit;
    } limits[] = {{0.0f, 1.0f}, {0.25f, 0.25f}, {40.0f, 40.0f}};
    for (const auto &c : limits) {
        ocean_params p = sea_params();
        p.glitter_max = c.given;
        EXPECT_EQ(setup_record(p)->glitter_max, c.limit) << c.given;
    }
    // trace_both overrides the two single switches, and trace_up beats trace_down when both are
    // set. With tracing off the code is TRACE_UP even though the row asks for other directions,
    // and with tracing on but no switch set it is 0.
    const struct {
        bool trace, up, down, both;
        int trace_flag, dirs;
    } trace[] = {
        {false, false, true, true, 0, TRACE_UP}, {true, false, false, true, 1, TRACE_BOTH},
        {true, true, true, true, 1, TRACE_BOTH}, {true, true, true, false, 1, TRACE_UP},
        {true, true, false, false, 1, TRACE_UP}, {true, false, true, false, 1, TRACE_DOWN},
        {true, false, false, false, 1, 0},
    };
    for (const auto &c : trace) {
        ocean_params p = sea_params();
        p.trace = c.trace;
        p.trace_up = c.up;
        p.trace_down = c.down;
        p.trace_both = c.both;
        auto r = setup_record(p);
        EXPECT_EQ(r->trace, c.trace_flag);
        EXPECT_EQ(r->trace_dirs, c.dirs) << c.trace << c.up << c.down << c.both;
    }
}

TEST_F(OceanSetup, RefusesLengthsItCannotUse)
{
    // The member pointer lets one loop spoil a different field per row. NaN rows are needed
    // because a plain test such as value <= 0 is false for NaN, and infinity because it passes a
    // test for being positive. Zero is refused for the first three lengths but is valid for
    // wave_height and glitter_max.
    const struct {
        const char *name;
        float value;
        float ocean_params::*field;
    } cases[] = {
        {"units_per_metre", 0.0f, &ocean_params::units_per_metre},
        {"units_per_metre", -1.0f, &ocean_params::units_per_metre},
        {"grid_spacing", 0.0f, &ocean_params::grid_spacing},
        {"grid_spacing", -2.0f, &ocean_params::grid_spacing},
        {"min_wavelength", 0.0f, &ocean_params::min_wavelength},
        {"min_wavelength", -0.5f, &ocean_params::min_wavelength},
        {"wave_height", -0.25f, &ocean_params::wave_height},
        {"glitter_max", -3.0f, &ocean_params::glitter_max},
        {"glitter_max", std::nanf(""), &ocean_params::glitter_max},
        {"grid_spacing", HUGE_VALF, &ocean_params::grid_spacing},
        {"wave_height", std::nanf(""), &ocean_params::wave_height},
        {"wave_height", HUGE_VALF, &ocean_params::wave_height},
        {"units_per_metre", -HUGE_VALF, &ocean_params::units_per_metre},
    };
    for (const auto &c : cases) {
        ocean_params p = sea_params();
        p.*c.field = c.value;
        char value[32];
        // %g writes the number in the short form the pattern expects, such as -0.25, and turns the
        // special values into nan, inf and -inf.
        std::snprintf(value, sizeof value, "%g", (double)c.value);
        const std::string pattern = std::string("\\[error\\] zel_ocean: ") + c.name + " is " + value +
                                    ".*unable to initilialize ocean instance values";
        // The statement runs in a child process, so neither the variable nor the exit reaches this
        // test. The pattern is matched against the child's stderr, which is why the host has to be
        // verbose there.
        EXPECT_EXIT(
            {
                setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
                zel_ocean_shader_init(nullptr, &p, nullptr);
            },
            ::testing::ExitedWithCode(1), pattern)
            << c.name << " " << c.value;
    }
}

TEST_F(OceanSetup, WaterTypesPastTheTableAreRefused)
{
    // 20 is the first type past the table, and 2147483647 is the largest 32-bit int, where adding
    // to the type before checking it would overflow.
    const int refused[] = {20, 99, 2147483647};
    for (int type : refused) {
        ocean_params p = sea_params();
        p.water_type = type;
        const std::string pattern = "\\[error\\] zel_ocean water_type " + std::to_string(type) +
                                    " is out of range: use 1 to 19, or 0 or less for water_color"
                                    ".*unable to initilialize ocean instance values";
        EXPECT_EXIT(
            {
                setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
                zel_ocean_shader_init(nullptr, &p, nullptr);
            },
            ::testing::ExitedWithCode(1), pattern)
            << type;
    }
    // The last Jerlov type, the coastal ones and the colour fallback all pass.
    for (int type : {19, 6, 1, 0, -5}) {
        ocean_params p = sea_params();
        p.water_type = type;
        // ocean_setup is called directly on a local record, so accepted types can be tried one
        // after another without a shared record to release.
        ocean_record r{};
        EXPECT_EQ(ocean_setup(&p, &r), 1) << type;
    }
    // The refusals above were logged in child processes, so this process's log must still be empty
    // after the accepted types.
    EXPECT_TRUE(testhost::texts("error").empty());
}

TEST_F(OceanSetup, AllocationFailureEndsTheProcess)
{
    ocean_params p = sea_params();
    // The failure is armed inside the child, so it cannot spoil an allocation of a later test.
    EXPECT_EXIT(
        {
            setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
            testhost::fail_allocation(1);
            zel_ocean_shader_init(nullptr, &p, nullptr);
        },
        ::testing::ExitedWithCode(1), "zel_ocean instance creation failed \n.*unable to allocate ocean instance\n");
}

TEST_F(OceanSetup, SharedRecordLifecycle)
{
    // A call with null parameters and a request pointer is the module's own init: it asks for an
    // init per instance and must not allocate the record yet.
    miBoolean request = miFALSE;
    zel_ocean_shader_init(nullptr, nullptr, &request);
    EXPECT_EQ(request, miTRUE);
    EXPECT_EQ(testhost::live_blocks(), 0);
    EXPECT_EQ(ocean_shared_record(), nullptr);

    // Tracing with no direction relies on the record starting cleared (the
    // test host hands out garbage-filled blocks).
    ocean_params first = sea_params();
    first.trace_both = miFALSE;
    zel_ocean_shader_init(nullptr, &first, nullptr);
    EXPECT_EQ(first.instance_index, 1);
    const ocean_record *r = ocean_shared_record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->trace_dirs, 0);
    EXPECT_EQ(r->tilt_axis.count, 0);
    EXPECT_EQ(r->rough_reflectance[ROUGH_TABLE_SIZE - 1], 0.0f);
    // A copy by value, since r points at the live record and comparing that with itself would
    // prove nothing.
    const auto copy = std::make_unique<ocean_record>(*r);

    // The first instance fixes the record for everyone after it. The second differs in several
    // values and even holds a refused length, yet it must neither exit, allocate a block nor
    // change a byte of the record.
    ocean_params second = sea_params();
    second.ior = {1.5f, 1.5f, 1.5f, 0};
    second.wave_height = 4.0f;
    second.rough_table = miTRUE;
    second.units_per_metre = -1.0f;  // not even looked at
    zel_ocean_shader_init(nullptr, &second, nullptr);
    EXPECT_EQ(second.instance_index, 1);
    EXPECT_EQ(ocean_shared_record(), r);
    EXPECT_EQ(std::memcmp(copy.get(), r, sizeof(ocean_record)), 0);
    EXPECT_EQ(testhost::live_blocks(), 1);

    // Exit with parameters ends one instance and must keep the record, which others may still be
    // using. Exit with null parameters ends the module and frees it.
    zel_ocean_shader_exit(nullptr, &first);
    EXPECT_EQ(ocean_shared_record(), r);
    EXPECT_EQ(testhost::live_blocks(), 1);

    zel_ocean_shader_exit(nullptr, nullptr);
    EXPECT_EQ(ocean_shared_record(), nullptr);
    EXPECT_EQ(testhost::live_blocks(), 0);
    EXPECT_EQ(testhost::bad_releases(), 0);

    // A fresh cycle sets up again from its own first instance.
    second.units_per_metre = 1.0f;
    // units_per_metre had to be repaired first, because now this instance does the set-up and its
    // lengths are checked. Its index of 1.5 and its rough table switch prove that nothing was
    // carried over from the first cycle.
    zel_ocean_shader_init(nullptr, &second, nullptr);
    ASSERT_NE(ocean_shared_record(), nullptr);
    EXPECT_EQ(ocean_shared_record()->ior[1], 1.5f);
    EXPECT_EQ(ocean_shared_record()->rough_table, 1);
}

TEST_F(OceanSetup, DeclarationMatchesTheParameterBlock)
{
    // A parameter added, moved or retyped in ocean_params needs the same change in the declaration
    // and in this list, reserved fields included, or values would be read from the wrong place.
    EXPECT_TRUE(
        declared_layout_matches("zel_ocean_shader",
                                {ZEL_FIELD(ocean_params, reserved),        ZEL_FIELD(ocean_params, ior),
                                 ZEL_FIELD(ocean_params, grid_spacing),    ZEL_FIELD(ocean_params, wave_height),
                                 ZEL_FIELD(ocean_params, glitter),         ZEL_FIELD(ocean_params, reserved_b),
                                 ZEL_FIELD(ocean_params, glitter_shadows), ZEL_FIELD(ocean_params, trace),
                                 ZEL_FIELD(ocean_params, trace_up),        ZEL_FIELD(ocean_params, trace_down),
                                 ZEL_FIELD(ocean_params, trace_both),      ZEL_FIELD(ocean_params, reserved_c),
                                 ZEL_FIELD(ocean_params, rough_table),     ZEL_FIELD(ocean_params, water_type),
                                 ZEL_FIELD(ocean_params, water_color),     ZEL_FIELD(ocean_params, i_lights),
                                 ZEL_FIELD(ocean_params, n_lights),        ZEL_FIELD(ocean_params, lights),
                                 ZEL_FIELD(ocean_params, min_wavelength),  ZEL_FIELD(ocean_params, instance_index),
                                 ZEL_FIELD(ocean_params, units_per_metre), ZEL_FIELD(ocean_params, glitter_max)},
                                sizeof(ocean_params)));
}
