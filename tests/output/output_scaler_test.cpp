// The output scaler end to end through its exported entry points and the
// test host's frame buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "output/output_scaler.h"
#include "support/host_test.h"

namespace {

// Builds a block for the scaler, with an exponent that defaults to 1 so that cases without power
// can omit it. Both spare fields hold nonzero values, so each expectation below has to hold
// whatever they contain.
output_params params(bool log_scale, bool power_scale, float lo, float hi, float power = 1.0f)
{
    output_params p{};
    p.spare_a = 12345;
    p.log_scale = log_scale;
    p.power_scale = power_scale;
    p.spare_b = -1;
    p.range_min = lo;
    p.range_max = hi;
    p.power = power;
    return p;
}

}  // namespace

class OutputScaler : public HostTest {
protected:
    // Scales one row of pixels and returns them.
    std::vector<miColor> scale(output_params p, const std::vector<miColor> &in)
    {
        // The scaler works in place: the same one-row image is filled, handed over in the output
        // state and read back.
        miImg_image *img = testhost::make_image((int)in.size(), 1);
        for (int x = 0; x < (int)in.size(); ++x)
            testhost::set_pixel(img, x, 0, in[x]);
        miOutstate out{(int)in.size(), 1, img};
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(zel_output_scaler(&out, &p), miTRUE);
        std::vector<miColor> got;
        for (int x = 0; x < (int)in.size(); ++x)
            got.push_back(testhost::pixel(img, x, 0));
        return got;
    }
};

TEST_F(OutputScaler, DeclarationMatchesTheParameterBlock)
{
    EXPECT_TRUE(declared_layout_matches("zel_output_scaler",
                                        {ZEL_FIELD(output_params, spare_a), ZEL_FIELD(output_params, log_scale),
                                         ZEL_FIELD(output_params, power_scale), ZEL_FIELD(output_params, spare_b),
                                         ZEL_FIELD(output_params, range_min), ZEL_FIELD(output_params, range_max),
                                         ZEL_FIELD(output_params, power)},
                                        sizeof(output_params)));
}

TEST_F(OutputScaler, MapsTheRangeLinearlyThroughLogAndPower)
{
    // The order is log10, then power, then range. For "log then power", 100 gives 2, squared 4,
    // and (4 - 0) / (4 - 0) = 1; applying the range before the power would give (2 / 4)^2 = 0.25.
    // Nothing is clamped: over 0 to 2, an input of 4 gives 2 and -1 gives -0.5. The power cut-off
    // lies between 0.04, which must give 0 and not 0.0016, and 0.045, which passes.
    const struct {
        const char *what;
        output_params p;
        float in, expected;
    } cases[] = {
        {"linear", params(false, false, 0, 2), 1.0f, 0.5f},
        {"linear above range", params(false, false, 0, 2), 4.0f, 2.0f},
        {"linear negative", params(false, false, 0, 2), -1.0f, -0.5f},
        {"log of 1000", params(true, false, 0, 3), 1000.0f, 1.0f},
        {"log of 1 is below threshold", params(true, false, 0, 3), 1.0f, 0.0f},
        {"log of 0", params(true, false, 0, 3), 0.0f, 0.0f},
        {"log of negative", params(true, false, 0, 3), -5.0f, 0.0f},
        {"log just above threshold", params(true, false, 0, 3), 1.02f, (float)(std::log10(1.02) / 3.0)},
        {"power of 0.5", params(false, true, 0, 1, 2), 0.5f, 0.25f},
        {"power below threshold", params(false, true, 0, 1, 2), 0.04f, 0.0f},
        {"power just above threshold", params(false, true, 0, 1, 2), 0.045f, 0.045f * 0.045f},
        {"log then power", params(true, true, 0, 4, 2), 100.0f, 1.0f},
        {"offset range", params(false, false, 1, 3), 2.0f, 0.5f},
    };
    for (const auto &c : cases) {
        // The three bands get the same input and must agree exactly. Alpha differs from what
        // scaling would make of it: over 0 to 2, 0.25 would become 0.125.
        const auto got = scale(c.p, {{c.in, c.in, c.in, 0.25f}});
        EXPECT_NEAR(got[0].r, c.expected, 1e-6) << c.what;
        EXPECT_EQ(got[0].r, got[0].g) << c.what;
        EXPECT_EQ(got[0].r, got[0].b) << c.what;
        EXPECT_EQ(got[0].a, 0.25f) << c.what << ": alpha must stay";
    }
}

TEST_F(OutputScaler, BandsScaleIndependentlyAndAlphaStays)
{
    const auto got = scale(params(false, false, 0, 2), {{1, 2, 4, 0.5f}});
    EXPECT_FLOAT_EQ(got[0].r, 0.5f);
    EXPECT_FLOAT_EQ(got[0].g, 1.0f);
    EXPECT_FLOAT_EQ(got[0].b, 2.0f);
    EXPECT_FLOAT_EQ(got[0].a, 0.5f);

    // An alpha of -3 would come out as 0 if it went through the log path like the colour bands.
    const auto logged = scale(params(true, false, 0, 3), {{1000, 0, 10, -3}});
    EXPECT_FLOAT_EQ(logged[0].r, 1.0f);
    EXPECT_FLOAT_EQ(logged[0].g, 0.0f);
    EXPECT_NEAR(logged[0].b, 1.0 / 3.0, 1e-6);
    EXPECT_FLOAT_EQ(logged[0].a, -3.0f) << "alpha is written back even when out of range";
}

TEST_F(OutputScaler, EveryPixelOfAWholeImageIsVisitedOnceWithTheSameThresholds)
{
    const int w = 5, h = 3;
    miImg_image *img = testhost::make_image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            testhost::set_pixel(img, x, y, {1.0136f, 7.0f, 0.0f, 1.0f});
    miOutstate out{w, h, img};
    output_params p = params(true, false, 0, 3);
    EXPECT_EQ(zel_output_scaler(&out, &p), miTRUE);
    // Checked before the pixels are read back below. Exactly 15 reads and 15 writes are expected
    // for 5 x 3 pixels, so filling the image above must not count.
    EXPECT_EQ(testhost::image_reads(), w * h);
    EXPECT_EQ(testhost::image_writes(), w * h);
    // Red, barely above 1, has no expected value here; it only has to come out identical in the
    // first and last pixel.
    const miColor first = testhost::pixel(img, 0, 0), last = testhost::pixel(img, w - 1, h - 1);
    EXPECT_EQ(first.r, last.r);
    EXPECT_EQ(first.g, last.g);
    EXPECT_NEAR(first.g, std::log10(7.0) / 3.0, 1e-6);
}

TEST_F(OutputScaler, EmptyImagesAndEmptyRangesAreLeftAlone)
{
    miImg_image *img = testhost::make_image(0, 4);
    miOutstate empty{0, 4, img};
    output_params p = params(false, false, 0, 1);
    EXPECT_EQ(zel_output_scaler(&empty, &p), miTRUE);
    // Reuses the image made for the zero-width case; here the height in the output state is what
    // leaves nothing to do.
    miOutstate no_rows{4, 0, img};
    EXPECT_EQ(zel_output_scaler(&no_rows, &p), miTRUE);
    EXPECT_EQ(testhost::image_reads(), 0);

    // A range of nothing would divide by zero over the whole frame.
    for (const output_params &bad : {params(false, false, 1, 1), params(true, false, 0, 0),
                                     params(false, false, 0, INFINITY), params(false, false, NAN, 1)}) {
        // Each bad range must warn exactly once, so messages from the previous round have to go
        // first. The pixels must come back untouched, even with the log switch on.
        testhost::clear_messages();
        const auto got = scale(bad, {{2, 1, 0, 1}});
        EXPECT_EQ(got[0].r, 2.0f);
        EXPECT_EQ(got[0].g, 1.0f);
        EXPECT_EQ(got[0].b, 0.0f);
        // Fatal on purpose: the next line indexes the first warning, which must exist.
        ASSERT_EQ(testhost::texts("warning").size(), 1u);
        EXPECT_NE(testhost::texts("warning")[0].find("no range"), std::string::npos);
    }
}

TEST_F(OutputScaler, DeclaredDefaultsScaleNothingAway)
{
    // A block with only the switches given: the identity range and power, not a division by zero.
    const std::vector<unsigned char> block = declared_block("zel_output_scaler");
    output_params p{};
    // The copy below reads sizeof p bytes from the block, so a size mismatch has to stop the test
    // here.
    ASSERT_EQ(block.size(), sizeof p);
    std::memcpy(&p, block.data(), sizeof p);
    // With power on, the declared exponent has to be 1: over an identity range, an exponent of 0
    // would turn 0.5 into 1.
    p.power_scale = miTRUE;
    const auto got = scale(p, {{0.5f, 0.25f, 2.0f, 1}});
    EXPECT_FLOAT_EQ(got[0].r, 0.5f);
    EXPECT_FLOAT_EQ(got[0].g, 0.25f);
    EXPECT_FLOAT_EQ(got[0].b, 2.0f);
}

TEST_F(OutputScaler, InitAsksForInstancesAndAllocatesNothing)
{
    // Starts false, so a true afterwards can only come from the init call.
    miBoolean request = miFALSE;
    zel_output_scaler_init(nullptr, nullptr, &request);
    EXPECT_EQ(request, miTRUE);
    output_params p = params(false, false, 0, 1);
    testhost::State s;
    // This time a parameter block is passed, as for the init of one instance; that must not
    // allocate either.
    zel_output_scaler_init(s.get(), &p, &request);
    EXPECT_EQ(testhost::allocations(), 0);
    EXPECT_EQ(testhost::live_blocks(), 0);
}
