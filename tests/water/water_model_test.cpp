// Jerlov attenuation and water-body reflectance per colour band, and the
// table interpolation with its progress messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/host_test.h"
#include "water/water_model.h"

namespace {

enum { RED, GREEN, BLUE };

using Texts = std::vector<std::string>;

// "to float precision": a few float ulps relative to the value.
void expect_close(double got, double expected, const std::string &what)
{
    // The 1e-9 term keeps the tolerance above zero when the expected value is 0, where the
    // relative term vanishes.
    EXPECT_NEAR(got, expected, 1e-6 * std::fabs(expected) + 1e-9) << what;
}

}  // namespace

class WaterModel : public HostTest {};

TEST_F(WaterModel, AttenuationPerBandWithItsMessages)
{
    // Each interpolation reports its weight first and its index second, and the tests compare
    // whole ordered lists, so a change of order or of number format fails here.
    const Texts green = {" frac = 0.600000\n", " index = 7\n"};
    const Texts blue = {" frac = 0.080000\n", " index = 4\n"};
    // Types 11 to 19 average two rows. Both rows are looked up at the same wavelength, so the same
    // pair of messages appears twice.
    const Texts green_twice = {green[0], green[1], green[0], green[1]};
    const Texts blue_twice = {blue[0], blue[1], blue[0], blue[1]};
    const struct {
        int type;
        int band;
        double kd;
        Texts info;
    } cases[] = {
        // Red (0.701) lies past 700 nm: clamped, so nothing is reported.
        {1, RED, 0.56, {}},
        {1, GREEN, 0.051, green},
        {1, BLUE, 0.01808, blue},
        // Between oceanic III and coastal 1.
        {11, RED, 0.655, {}},
        {11, GREEN, 0.1218, green_twice},
        {11, BLUE, 0.14696, blue_twice},
        // Coastal 2: the mean of coastal 1 and coastal 3.
        {12, RED, 0.68, {}},
        {12, GREEN, 0.161, green_twice},
        {12, BLUE, 0.2372, blue_twice},
        {13, RED, 0.68, {}},
        {13, GREEN, 0.161, green_twice},
        {13, BLUE, 0.2372, blue_twice},
    };
    for (const auto &c : cases) {
        // Without this, the messages of the earlier cases would still be in the list compared
        // below.
        testhost::clear_messages();
        const std::string what = "type " + std::to_string(c.type) + " band " + std::to_string(c.band);
        expect_close(water_attenuation(c.type, band_wavelengths[c.band]), c.kd, what);
        EXPECT_EQ(testhost::texts("info"), c.info) << what;
        EXPECT_TRUE(testhost::texts("error").empty()) << what;
    }
}

TEST_F(WaterModel, EveryTypeTakesItsOwnRowAtTheRedBand)
{
    // The 700 nm column of each class, and the means between neighbours:
    // a row off by one shows here.
    const double expected[20] = {0,   0.56,  0.57, 0.58, 0.61,  0.66,  0.65, 0.71, 0.8,  0.92,
                                 1.1, 0.655, 0.68, 0.68, 0.755, 0.755, 0.86, 0.86, 1.01, 1.01};
    // Entry 0 is a filler that lets the type itself be the index. Type 11 expects (0.66 + 0.65) /
    // 2 = 0.655, from types 5 and 6; type 14 expects (0.71 + 0.8) / 2 = 0.755, from types 7 and 8.
    for (int type = 1; type <= 19; ++type)
        expect_close(water_attenuation(type, band_wavelengths[RED]), expected[type], "type " + std::to_string(type));
}

TEST_F(WaterModel, OddTypesPastTenMatchTheEvenTypeBelow)
{
    // Visits 13, 15, 17 and 19. Type 11 is left out because it has a mean of its own: 0.655 in
    // red, against 1.1 for type 10. The comparison is exact, not within a tolerance.
    for (int type = 13; type <= 19; type += 2)
        for (int band = RED; band <= BLUE; ++band)
            EXPECT_EQ(water_attenuation(type, band_wavelengths[band]),
                      water_attenuation(type - 1, band_wavelengths[band]))
                << "type " << type << " band " << band;
}

TEST_F(WaterModel, AttenuationOutsideTheValidTypesReadsNoRow)
{
    // 0 and 20 sit just outside the valid range of 1 to 19; -3 and 1000 lie further out.
    for (int type : {0, -3, 20, 1000})
        EXPECT_EQ(water_attenuation(type, 0.535), 0.0) << "type " << type;
}

TEST_F(WaterModel, ReflectanceOfTheOceanicTypes)
{
    const struct {
        int type;
        double wavelength;
        double r;
        const char *what;
    } cases[] = {
        {1, 0.701, 0.0002, "red band takes the 0.700 column"},
        {1, 0.4, 0.097, "exactly at the first column"},
        {1, 0.35, 0.097, "below the table"},
        {5, 0.7, 0.0004, "exactly at the last column"},
        {5, 0.9, 0.0004, "above the table"},
        {3, 0.4375, 0.049, "half-way between 0.425 and 0.450"},
        {2, 0.535, 0.6 * 0.016 + 0.4 * 0.011, "green band"},
        {4, 0.473, 0.08 * 0.034 + 0.92 * 0.03, "blue band"},
        {6, 0.535, 0.0, "coastal water has no reflectance row"},
        {0, 0.535, 0.0, "type 0"},
        {-1, 0.535, 0.0, "negative type"},
        {19, 0.535, 0.0, "type 19"},
        {1, std::numeric_limits<double>::quiet_NaN(), 0.097, "not a number takes the first value"},
    };
    for (const auto &c : cases) {
        // No expected value is negative, so an output that the call leaves unwritten fails the
        // comparison.
        double r = -1.0;
        water_reflectance(&c.type, &c.wavelength, &r);
        expect_close(r, c.r, c.what);
    }
    // Checked once after the loop with no clearing in between, so a message from any of the cases
    // fails the test.
    EXPECT_TRUE(testhost::messages().empty()) << "the reflectance lookup reports nothing";
}

TEST_F(WaterModel, InterpolateTableClampsAndInterpolates)
{
    // The intervals have different widths, so the weight must be divided by the width of its own
    // interval. For x = 7 the lower weight is (8 - 7) / 4 = 0.25, and the result is 0.25 * 40 +
    // 0.75 * 80 = 70.
    const float xs[] = {1, 2, 4, 8};
    const float ys[] = {10, 20, 40, 80};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float x;
        double y;
        Texts info;
        const char *what;
    } cases[] = {
        {0.5f, 10, {}, "below the first abscissa"},
        {1.0f, 10, {}, "at the first abscissa"},
        {nan, 10, {}, "not a number"},
        {8.0f, 80, {}, "at the last abscissa"},
        {9.0f, 80, {}, "above the last abscissa"},
        {4.0f, 40, {" frac = 0.000000\n", " index = 1\n"}, "interior abscissa returns its ordinate"},
        {2.0f, 20, {" frac = 0.000000\n", " index = 0\n"}, "first interior abscissa"},
        {3.0f, 30, {" frac = 0.500000\n", " index = 1\n"}, "half-way"},
        {7.0f, 70, {" frac = 0.250000\n", " index = 2\n"}, "last interval"},
    };
    for (const auto &c : cases) {
        testhost::clear_messages();
        // An interior abscissa counts as the upper end of the interval below it: x = 4 reports
        // index 1 with weight 0, not index 2 with weight 1.
        EXPECT_DOUBLE_EQ(interpolate_table(c.x, xs, ys, 4), c.y) << c.what;
        EXPECT_EQ(testhost::texts("info"), c.info) << c.what;
    }
}

TEST_F(WaterModel, InterpolationWeightIsRoundedToFloat)
{
    // w = 1/3 is not a float: the result uses the rounded weight.
    const float xs[] = {0, 3};
    // The lower ordinate is 0, so only the upper weight, 1 - w, reaches the result.
    const float ys[] = {0, 3};
    // The lower weight is (3 - 1) / 3. Rounded to float it moves the result about 6e-8 below 1,
    // which the exact comparison tells apart from a weight kept in double.
    const float w = (float)(2.0 / 3.0);
    EXPECT_EQ(interpolate_table(1.0f, xs, ys, 2), (1.0 - w) * 3.0);
}
