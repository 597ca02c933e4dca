// Density files: byte layout, quantisation, and the reader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "support/host_test.h"
#include "tools/lwc_format.h"

using namespace zel::tools;

namespace {

// Checks the density codec in both directions: quantise maps a grid to 16-bit codes across its
// range, encode_lwc writes them big-endian behind a 20-byte header, and parse_lwc and decode undo
// this. The header holds three 32-bit counts, then the minimum and maximum as float bit patterns.
// Two helpers build such bytes by hand, so the reader can be given counts and ranges that no valid
// grid would produce. Refusals must come as a ToolError whose message tells the reason.
Bytes header(std::int32_t nx, std::int32_t ny, std::int32_t nz, std::uint32_t lo_bits = 0x00000000 /* 0.0 */,
             std::uint32_t hi_bits = 0x3F800000 /* 1.0 */)
{
    Bytes b;
    for (auto n : {nx, ny, nz})
        put_be32(b, std::uint32_t(n));
    put_be32(b, lo_bits);
    put_be32(b, hi_bits);
    return b;
}

// A whole 2 x 2 x 2 file with the given range bits.
Bytes with_range(std::uint32_t lo_bits, std::uint32_t hi_bits)
{
    Bytes b = header(2, 2, 2, lo_bits, hi_bits);
    // Eight samples of two bytes complete the file, so only the range can be the reason for a
    // refusal.
    b.resize(b.size() + 16, 0);
    return b;
}

}  // namespace

TEST(LwcFormat, BytesAreBigEndianInAxisTwoFastestOrder)
{
    DensityGrid g(2, 1, 3);
    g.at(0, 0, 0) = 0.0f;  // code -32768
    g.at(0, 0, 1) = 2.0f;  // the maximum: code 32767
    g.at(1, 0, 2) = 1.0f;
    const Bytes b = encode_lwc(quantise(g));
    // Six samples follow the header. Sample (1, 0, 2) is number 1 * 1 * 3 + 0 * 3 + 2 = 5, the
    // last one.
    ASSERT_EQ(b.size(), 20u + 2 * 6);
    // The header's last four bytes, 40 00 00 00, are 2.0 as a float: the range's top is the
    // largest value in the grid.
    const Bytes head{0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0x40, 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), head);
    // Sample (i, j, k) is the (i*ny*nz + j*nz + k)-th.
    EXPECT_EQ(b[20], 0x80);
    EXPECT_EQ(b[21], 0x00);
    EXPECT_EQ(b[22], 0x7F);
    EXPECT_EQ(b[23], 0xFF);
    // Half the maximum is 32767.5 steps above the bottom, rounded up to code 0.
    EXPECT_EQ(load_be16(&b[20 + 2 * 5]), 0x0000);
}

TEST(LwcFormat, RoundTripKeepsEmptySpaceZeroAndValuesWithinHalfAStep)
{
    DensityGrid g(5, 4, 3);
    for (std::size_t n = 0; n < g.values.size(); ++n)
        g.values[n] = (n % 3 == 0) ? 0.0f : 0.37f * float(n % 7);
    const Bytes b = encode_lwc(quantise(g));
    const LwcFile f = parse_lwc(b.data(), b.size(), "t");
    ASSERT_EQ(f.codes.size(), g.values.size());
    const DensityGrid back = decode(f);
    const double step = f.lwc_max / 65535.0;
    for (std::size_t n = 0; n < g.values.size(); ++n) {
        // Zero must come back exactly, not just within half a step, or empty cells would count as
        // cloud in nonzero_fraction.
        if (g.values[n] == 0.0f) {
            EXPECT_EQ(back.values[n], 0.0f) << n;
        }
        EXPECT_NEAR(back.values[n], g.values[n], 0.5 * step + 1e-7) << n;
    }
    EXPECT_EQ(f.trailing_bytes, 0u);
}

TEST(LwcFormat, DecodesTheFixedPoints)
{
    LwcFile f;
    f.lwc_min = 0.25f;
    f.lwc_max = 4.0f;
    EXPECT_EQ(decode(f, -32768), 0.25);
    EXPECT_FLOAT_EQ(float(decode(f, 32767)), 4.0f);
    // Code 0 is 32768 steps above the bottom, just over half of the 65535, so it decodes to about
    // 2.12503 and not to the midpoint 2.125.
    EXPECT_FLOAT_EQ(float(decode(f, 0)), float(0.25 + 3.75 * 32768.0 / 65535.0));
    // An inverted range simply inverts the mapping.
    std::swap(f.lwc_min, f.lwc_max);
    EXPECT_EQ(decode(f, -32768), 4.0);
}

TEST(LwcFormat, AllZeroGridStaysZero)
{
    DensityGrid g(3, 3, 3);
    // The range has no width here, so there is no step to divide by; the result still has to be
    // zero and not NaN.
    const LwcFile f = quantise(g);
    EXPECT_EQ(f.lwc_max, 0.0f);
    const LwcStats s = decoded_stats(f);
    EXPECT_EQ(s.max, 0.0);
    EXPECT_EQ(s.nonzero_fraction, 0.0);
}

TEST(LwcFormat, StatsOfAKnownGrid)
{
    DensityGrid g(2, 2, 1);
    g.values = {0.0f, 1.0f, 0.0f, 3.0f};
    const LwcStats s = decoded_stats(quantise(g));
    EXPECT_EQ(s.min, 0.0);
    EXPECT_FLOAT_EQ(float(s.max), 3.0f);
    // The mean is (0 + 1 + 0 + 3) / 4 = 1. The value 1 is a third of the range and falls on a
    // whole step, 65535 / 3 = 21845, so the tolerance is ample.
    EXPECT_NEAR(s.mean, 1.0, 1e-4);
    EXPECT_EQ(s.nonzero_fraction, 0.5);
}

TEST(LwcFormat, QuantiseRefusesWhatIsNotADensity)
{
    // NaN compares false with everything, so a test for values below zero would not catch it; it
    // needs a check of its own.
    for (float bad : {-0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        DensityGrid g(2, 2, 2);
        g.at(1, 1, 1) = bad;
        EXPECT_THROW(quantise(g), ToolError) << bad;
    }
}

TEST(LwcFormat, TrailingBytesAreCountedAndIgnored)
{
    Bytes b = header(1, 1, 2);
    put_be16(b, 0x8000);
    put_be16(b, 0x7FFF);
    b.push_back(0xAB);
    b.push_back(0xCD);
    const LwcFile f = parse_lwc(b.data(), b.size(), "t");
    EXPECT_EQ(f.trailing_bytes, 2u);
    EXPECT_EQ(f.codes, (std::vector<std::int16_t>{-32768, 32767}));
}

TEST(LwcFormat, ReaderRefusesBadInput)
{
    struct Case {
        const char *name;
        Bytes bytes;
        const char *message;
    };
    Bytes one_short = header(2, 2, 2);
    // Eight samples need 16 bytes, so 15 leaves the last one without its low byte.
    one_short.resize(one_short.size() + 15, 0);
    const Case cases[] = {
        {"empty", {}, "truncated"},
        {"half header", Bytes{0, 0, 0, 1, 0, 0}, "truncated"},
        {"samples cut short", one_short, "truncated"},
        {"negative count", header(-1, 2, 2), "not all positive"},
        {"zero count", header(4, 0, 4), "not all positive"},
        {"most negative count", header(std::numeric_limits<std::int32_t>::min(), 1, 1), "not all positive"},
        {"oversized", header(2048, 2048, 2048), "more than"},
        {"huge counts, no samples", header(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF), "more than"},
        {"NaN minimum", with_range(0x7FC00000, 0x3F800000), "field lwc_min is nan, not a finite number"},
        {"infinite maximum", with_range(0x00000000, 0x7F800000), "field lwc_max is inf, not a finite number"},
        {"negative infinite minimum", with_range(0xFF800000, 0x3F800000), "field lwc_min is -inf"},
        {"NaN maximum with a payload", with_range(0x3F800000, 0xFFC00001), "field lwc_max is"},
    };
    for (const Case &c : cases) {
        try {
            parse_lwc(c.bytes.data(), c.bytes.size(), "cloud.lwc");
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const ToolError &e) {
            // The two oversized cases carry a header and no samples, yet must be refused for their
            // size and not as truncated. The largest counts multiply to about 2^93, more than 64
            // bits hold, so a wrapped product must not let them through.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("cloud.lwc"), std::string::npos) << c.name;
        }
    }
}

TEST(LwcFormat, AFolderIsReportedAsAFolder)
{
    const std::string folder = temp_path("clouds.lwc");
    // The folder carries a density file's extension, so its name alone does not give it away.
    std::filesystem::create_directories(folder);
    try {
        read_lwc(folder);
        ADD_FAILURE() << "a folder was read";
    } catch (const ToolError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(folder), std::string::npos) << what;
        EXPECT_NE(what.find("is a directory"), std::string::npos) << what;
        // A folder must not be mistaken for an empty file, which the reader would call truncated.
        EXPECT_EQ(what.find("truncated"), std::string::npos) << what;
    }
}

TEST(LwcFormat, FileRoundTripThroughDisk)
{
    // Three different sizes, with the only non-zero cell in the far corner, so swapped axes would
    // show up in the counts or in the value.
    DensityGrid g(3, 2, 4);
    g.at(2, 1, 3) = 0.8f;
    const std::string path = temp_path("a.lwc");
    write_lwc(path, g);
    const LwcFile f = read_lwc(path);
    EXPECT_EQ(f.nx, 3);
    EXPECT_EQ(f.ny, 2);
    EXPECT_EQ(f.nz, 4);
    EXPECT_FLOAT_EQ(decode(f).at(2, 1, 3), 0.8f);
    EXPECT_EQ(decode(f).at(0, 0, 0), 0.0f);
}
