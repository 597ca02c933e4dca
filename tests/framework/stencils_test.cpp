/*
 * Checks the functions that turn a coordinate into grid indices and interpolation weights. A
 * coordinate is multiplied by its axis scale, floor_index gives the lower node, and what is left
 * over is the weight of the upper one; the two-, four- and eight-tap stencils multiply such
 * weights per axis. Fixed cases cover the order of the taps and the edges, and random input covers
 * the rule that weights are never negative and sum to one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "framework/stencils.h"

TEST(FloorIndex, NegativeValuesGetOneLessThanTheirTruncation)
{
    // Negative input is truncated and then lowered by one, so a whole number drops too: -2.0 gives
    // -3, where a true floor gives -2. Negative zero counts as zero. The saturated ends lie one
    // inside the int range, and NaN takes the lower one.
    const struct {
        double x;
        int expected;
    } cases[] = {
        {3.7, 3},
        {0.0, 0},
        {-0.0, 0},
        {-0.2, -1},
        {-2.0, -3},
        {-2.5, -3},
        {5.0, 5},
        {0.999, 0},
        {2147483000.5, 2147483000},
        {-2147483000.5, -2147483001},
        // Out of the int range: saturated, so the conversion never overflows
        // and a stencil's i + 1 tap stays representable.
        {1e300, 2147483646},
        {-1e300, -2147483647},
        {std::nan(""), -2147483647},
    };
    for (const auto &c : cases)
        EXPECT_EQ(floor_index(c.x), c.expected) << c.x;
}

TEST(Stencils, TapsAndWeightsOfTheTabledCases)
{
    int n, ix[8], iy[8], iz[8];
    double w[8];

    // 2.5 * 2.0 = 5.0 lies exactly on node 5, so the upper tap 6 is still listed but weighs
    // nothing.
    linear_stencil(2.5, 2.0, &n, ix, w);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ix[0], 5);
    EXPECT_EQ(ix[1], 6);
    EXPECT_DOUBLE_EQ(w[0], 1.0);
    EXPECT_DOUBLE_EQ(w[1], 0.0);

    // A whole negative coordinate lands fully on its own node.
    linear_stencil(-2.0, 1.0, &n, ix, w);
    EXPECT_EQ(ix[0], -3);
    EXPECT_EQ(ix[1], -2);
    EXPECT_DOUBLE_EQ(w[0], 0.0);
    EXPECT_DOUBLE_EQ(w[1], 1.0);

    // The point scales to (3, 4 * 0.5) = (3, 2), a node, so the first tap takes all the weight.
    // Among the taps y changes fastest.
    const double s2[2] = {1.0, 0.5};
    bilinear_stencil(3.0, 4.0, s2, &n, ix, iy, w);
    EXPECT_EQ(n, 4);
    const int bx[4] = {3, 3, 4, 4}, by[4] = {2, 3, 2, 3};
    const double bw[4] = {1, 0, 0, 0};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(ix[t], bx[t]);
        EXPECT_EQ(iy[t], by[t]);
        EXPECT_DOUBLE_EQ(w[t], bw[t]);
    }

    const double s3[3] = {1.0, 1.0, 1.0};
    // Each coordinate lies halfway between two nodes, so every tap weighs 0.5 * 0.5 * 0.5 = 0.125;
    // -0.5 lies between nodes -1 and 0.
    const double centre[3] = {1.5, -0.5, 7.5};
    trilinear_stencil(centre, s3, &n, ix, iy, iz, w);
    EXPECT_EQ(n, 8);
    for (int t = 0; t < 8; ++t) {
        EXPECT_DOUBLE_EQ(w[t], 0.125);
        // The tap number read in binary is the corner: bit 2 steps x, bit 1 steps y and bit 0
        // steps z.
        EXPECT_EQ(ix[t], 1 + ((t >> 2) & 1));
        EXPECT_EQ(iy[t], -1 + ((t >> 1) & 1));
        EXPECT_EQ(iz[t], 7 + (t & 1));
    }
}

TEST(Stencils, TrilinearWeightsFollowTheLastAxisFastest)
{
    int n, ix[8], iy[8], iz[8];
    double w[8];
    const double s3[3] = {1, 1, 1};
    // Three different fractions, so that exchanged axes show: tap 1 must weigh 0.75 * 0.5 * 0.75 =
    // 0.28125 and tap 4 only 0.25 * 0.5 * 0.25 = 0.03125.
    const double p[3] = {0.25, 0.5, 0.75};
    trilinear_stencil(p, s3, &n, ix, iy, iz, w);
    const double fx = 0.25, fy = 0.5, fz = 0.75;
    const double expected[8] = {
        (1 - fx) * (1 - fy) * (1 - fz), (1 - fx) * (1 - fy) * fz, (1 - fx) * fy * (1 - fz), (1 - fx) * fy * fz,
        fx * (1 - fy) * (1 - fz),       fx * (1 - fy) * fz,       fx * fy * (1 - fz),       fx * fy * fz,
    };
    for (int t = 0; t < 8; ++t)
        EXPECT_DOUBLE_EQ(w[t], expected[t]) << t;
}

TEST(Stencils, PlaneStencilsCopyTheFixedIndexAndIgnoreItsScale)
{
    int n, ix[4], iy[4], iz[4];
    double w[4];
    const double s[3] = {2.0, 1e9, 4.0};  // the y scale must not matter to the xz plane
    plane_stencil_xz(0.3, 17, 0.1, s, &n, ix, iy, iz, w);
    EXPECT_EQ(n, 4);
    const int ex[4] = {0, 0, 1, 1}, ez[4] = {0, 1, 0, 1};
    // The fractions left by 0.3 * 2.0 and 0.1 * 4.0, both with lower node 0.
    const double fx = 0.6, fz = 0.4;
    const double ew[4] = {(1 - fx) * (1 - fz), (1 - fx) * fz, fx * (1 - fz), fx * fz};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(iy[t], 17);
        EXPECT_EQ(ix[t], ex[t]);
        EXPECT_EQ(iz[t], ez[t]);
        EXPECT_NEAR(w[t], ew[t], 1e-15);
    }

    const double sy[3] = {1e9, 1.0, 1.0};
    plane_stencil_yz(-4, 2.25, 3.5, sy, &n, ix, iy, iz, w);
    const int ey[4] = {2, 2, 3, 3}, ezz[4] = {3, 4, 3, 4};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(ix[t], -4);
        EXPECT_EQ(iy[t], ey[t]);
        EXPECT_EQ(iz[t], ezz[t]);
    }
    // Tap 1 is the lower y node and the upper z node: y = 2.25 leaves 0.75 for the lower, z = 3.5
    // leaves 0.5 for the upper.
    EXPECT_DOUBLE_EQ(w[1], 0.75 * 0.5);

    const double sz[3] = {1.0, 1.0, 1e9};
    plane_stencil_xy(1.0, 0.5, 9, sz, &n, ix, iy, iz, w);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(iz[t], 9);
    // x lies on node 1 and y halfway between 0 and 1, so the two taps at the lower x share the
    // weight.
    EXPECT_DOUBLE_EQ(w[0], 0.5);
    EXPECT_DOUBLE_EQ(w[1], 0.5);
    EXPECT_DOUBLE_EQ(w[2], 0.0);
}

TEST(Stencils, WeightsAreNonNegativeAndSumToOneForAnyInput)
{
    // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    // Scaled coordinates stay within about 1e6, far from the int limits where floor_index
    // saturates and the fraction loses its meaning.
    std::uniform_real_distribution<double> coord(-1e4, 1e4), scale(1e-3, 1e2);
    int n, ix[8], iy[8], iz[8];
    double w[8];
    for (int trial = 0; trial < 2000; ++trial) {
        const double p[3] = {coord(rng), coord(rng), coord(rng)};
        const double s[3] = {scale(rng), scale(rng), scale(rng)};
        // Captures n and w by reference and so judges whichever stencil was filled last; it has to
        // be called straight after each one.
        auto check = [&](const char *which) {
            double sum = 0;
            for (int t = 0; t < n; ++t) {
                EXPECT_GE(w[t], 0.0) << which;
                sum += w[t];
            }
            EXPECT_NEAR(sum, 1.0, 1e-12) << which << " at " << p[0] << "," << p[1] << "," << p[2];
        };
        linear_stencil(p[0], s[0], &n, ix, w);
        check("linear");
        bilinear_stencil(p[0], p[1], s, &n, ix, iy, w);
        check("bilinear");
        trilinear_stencil(p, s, &n, ix, iy, iz, w);
        check("trilinear");
        plane_stencil_yz(3, p[1], p[2], s, &n, ix, iy, iz, w);
        check("yz");
        plane_stencil_xz(p[0], 3, p[2], s, &n, ix, iy, iz, w);
        check("xz");
        plane_stencil_xy(p[0], p[1], 3, s, &n, ix, iy, iz, w);
        check("xy");
    }
}
