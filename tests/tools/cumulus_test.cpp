// The procedural cumulus: determinism, bounds, the flat base, coverage.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/cumulus.h"

using namespace zel::tools;

namespace {

// Checks make_cumulus through the grids it returns: equal parameters must give equal values, and
// the cloud must keep to its box, its range and its shape. The tests start from one small 48 x 40
// x 32 parameter set, change a field or two, and measure the returned values directly or by the
// share of cells above zero. Bad parameters must end in a ToolError.
CumulusParams small(std::uint64_t seed)
{
    CumulusParams p;
    p.nx = 48, p.ny = 40, p.nz = 32;
    p.seed = seed;
    p.lwc_max = 0.8;
    return p;
}

// The divisor is the whole grid, empty margins included, so two fractions compare fairly only for
// grids of the same size. A grid without values would give 0 / 0.
double nonzero_fraction(const DensityGrid &g)
{
    return double(std::count_if(g.values.begin(), g.values.end(), [](float v) { return v > 0; })) /
           double(g.values.size());
}

}  // namespace

TEST(Cumulus, SameSeedSameCloudOtherSeedOtherCloud)
{
    const DensityGrid a = make_cumulus(small(3));
    EXPECT_EQ(a.values, make_cumulus(small(3)).values);
    EXPECT_NE(a.values, make_cumulus(small(4)).values);
    CumulusParams later = small(3);
    later.frame = 10;
    // The seed is still 3 here, so the difference can only come from the frame number.
    EXPECT_NE(a.values, make_cumulus(later).values);
}

TEST(Cumulus, StaysInsideItsBoxAndItsRange)
{
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        const CumulusParams p = small(seed);
        const DensityGrid g = make_cumulus(p);
        // Stops on a wrong size, because the extremes and the at() calls below count on 48 * 40 *
        // 32 = 61440 values.
        ASSERT_EQ(g.values.size(), std::size_t(p.nx) * p.ny * p.nz);
        const auto [lo, hi] = std::minmax_element(g.values.begin(), g.values.end());
        EXPECT_GE(*lo, 0.0f) << seed;
        EXPECT_FLOAT_EQ(*hi, float(p.lwc_max)) << seed;
        // Nothing on the faces of the box, where the shader's box would cut the cloud.
        for (int i = 0; i < p.nx; ++i)
            for (int j = 0; j < p.ny; ++j)
                for (int k = 0; k < p.nz; ++k)
                    if (i == 0 || j == 0 || k == 0 || i == p.nx - 1 || j == p.ny - 1 || k == p.nz - 1) {
                        ASSERT_EQ(g.at(i, j, k), 0.0f) << seed << " at " << i << " " << j << " " << k;
                    }
        // A single interior cell at lwc_max would pass the checks above; this one asks for at
        // least 615 of the 61440 cells.
        EXPECT_GT(nonzero_fraction(g), 0.01) << seed;
    }
}

TEST(Cumulus, HasAFlatBaseAndRisesAlongAxisTwo)
{
    const CumulusParams p = small(7);
    const DensityGrid g = make_cumulus(p);
    std::vector<int> area(std::size_t(p.nz), 0);
    for (int i = 0; i < p.nx; ++i)
        for (int j = 0; j < p.ny; ++j)
            for (int k = 0; k < p.nz; ++k)
                area[std::size_t(k)] += g.at(i, j, k) > 0;
    const int base = int(std::find_if(area.begin(), area.end(), [](int a) { return a > 0; }) - area.begin());
    const int widest = *std::max_element(area.begin(), area.end());
    // A flat base: the cloud is already broad in the lowest layer it occupies.
    EXPECT_GT(area[std::size_t(base)], widest / 3) << "base layer " << base;
    EXPECT_GT(base, 0);
    // With nz = 32 the two bounds allow base layers 1 to 7.
    EXPECT_LT(base, p.nz / 4);
    // Taller than it is deep below its widest layer: the heap grows upwards.
    int top = p.nz - 1;
    while (top > 0 && area[std::size_t(top)] == 0)
        --top;
    EXPECT_GT(top - base, p.nz / 3);
}

TEST(Cumulus, MoreCoverageMoreCloud)
{
    double previous = 0;
    for (double coverage : {0.3, 0.6, 1.0}) {
        CumulusParams p = small(2);
        // previous starts at 0 and the comparison is strict, so even a coverage of 0.3 has to
        // leave some cloud.
        p.coverage = coverage;
        const double f = nonzero_fraction(make_cumulus(p));
        EXPECT_GT(f, previous) << coverage;
        previous = f;
    }
}

TEST(Cumulus, RefusesBadParameters)
{
    struct Case {
        const char *name;
        void (*spoil)(CumulusParams &);
    };
    const Case cases[] = {
        {"tiny", [](CumulusParams &p) { p.nx = 4; }},
        {"huge", [](CumulusParams &p) { p.nz = 2000; }},
        {"negative", [](CumulusParams &p) { p.ny = -8; }},
        {"no coverage", [](CumulusParams &p) { p.coverage = 0; }},
        {"over coverage", [](CumulusParams &p) { p.coverage = 1.5; }},
        {"no water", [](CumulusParams &p) { p.lwc_max = 0; }},
    };
    for (const Case &c : cases) {
        CumulusParams p = small(1);
        c.spoil(p);
        EXPECT_THROW(make_cumulus(p), ToolError) << c.name;
    }
}
