// Extinction fields: sweep weights, the sweeps against sums and line
// integrals computed directly, and the plane samplers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/extinction_field.h"
#include "cloud_test_support.h"
#include "framework/constants.h"
#include "extinction_reference.h"
#include "support/host_test.h"

using cloudtest::GridCloud;

class ExtinctionField : public HostTest {};

TEST_F(ExtinctionField, SweepWeights)
{
    const struct {
        const char *what;
        double cell[3];
        double v[3];
        double weights[3];
    } cases[] = {
        {"straight up", {1, 1, 1}, {0, 0, 1}, {0, 0, 1}},
        {"straight down", {1, 1, 1}, {0, 0, -1}, {0, 0, 1}},
        {"diagonal, equal cells", {1, 1, 1}, {1, 1, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        {"0.6 / 0.4 in cells", {1, 1, 1}, {0.6, -0.4, 0}, {0.75, 0.25, 0}},
        {"cells count, not length", {2, 1, 1}, {1.2, 0.4, 0}, {0.75, 0.25, 0}},
        {"one axis above 0.7", {1, 1, 1}, {0.8, 0.1, 0.1}, {1, 0, 0}},
        {"second axis above 0.7", {1, 1, 1}, {0.1, -0.75, 0.15}, {0, 1, 0}},
        // w0 is exactly 0.7, so the blended branch runs; the remaining
        // 1 - 0.7 drops out exactly rather than leaving a stray sweep.
        {"w0 exactly 0.7", {1, 1, 1}, {0.7, 0.30000000000000004, 0}, {1, 0, 0}},
        {"zero direction", {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        GridCloud cloud(3, 3, 3, c.cell[0], c.cell[1], c.cell[2]);
        double w[3];
        extinction_sweep_weights(&cloud.rec, c.v, w);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(w[a], c.weights[a], 1e-12) << c.what << " axis " << a;
        for (int a = 0; a < 3; ++a)
            if (c.weights[a] == 0.0) {
                EXPECT_EQ(w[a], 0.0) << c.what << ": no sweep at all on axis " << a;
            }
    }
}

TEST_F(ExtinctionField, LightAlongTheUpAxisSumsTheColumnByTrapezoids)
{
    // Densities vary along every axis; the threshold removes some of them
    // from the far end of each step only.
    GridCloud cloud(3, 4, 9, 0.5, 0.7, 0.4);
    cloud.fill([](double x, double y, double z) { return 0.2 + std::fabs(std::sin(3 * x + 2 * y + 5 * z)); });
    cloud.rec.density_threshold = 0.6f;
    const auto thresholded = [&](float rho) { return rho < 0.6f ? 0.0 : (double)rho; };
    const int n2 = 9;
    const double h2 = 0.4;
    for (int up : {1, -1}) {
        const double v[3] = {0, 0, (double)up};
        auto field = cloud.empty_field();
        ASSERT_EQ(build_extinction_field(&cloud.rec, v, field.data()), 1);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) {
                double expected = 0.0;
                if (up > 0) {
                    // Top plane 0; below it each step to the next node up.
                    for (int k = n2 - 1; k >= 0; --k) {
                        if (k < n2 - 1)
                            expected += 0.5 * h2 * (cloud.at(i, j, k) + thresholded(cloud.at(i, j, k + 1)));
                        EXPECT_NEAR(field[cloud.index(i, j, k)], expected, 1e-5) << "up " << i << j << k;
                    }
                } else {
                    for (int k = 0; k < n2; ++k) {
                        if (k > 0)
                            expected += 0.5 * h2 * (cloud.at(i, j, k) + thresholded(cloud.at(i, j, k - 1)));
                        EXPECT_NEAR(field[cloud.index(i, j, k)], expected, 1e-5) << "down " << i << j << k;
                    }
                }
            }
    }
}

TEST_F(ExtinctionField, BlendedSweepsAddUpByTheirWeights)
{
    // The field is the weighted sum of the single sweeps.
    const struct {
        double v[3];
        double weights[3];
    } cases[] = {{{1, 1, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
                 {{0.6, 0.4, 0}, {0.75, 0.25, 0}},
                 {{-0.6, 0, 0.4}, {0.75, 0, 0.25}}};
    for (const auto &c : cases) {
        GridCloud cloud(6, 5, 7, 1, 1, 1);
        cloud.fill([](double x, double y, double z) { return 1.0 + 0.1 * x - 0.05 * y + 0.02 * x * z; });
        double len = std::sqrt(c.v[0] * c.v[0] + c.v[1] * c.v[1] + c.v[2] * c.v[2]);
        const double v[3] = {c.v[0] / len, c.v[1] / len, c.v[2] / len};
        auto blended = cloud.empty_field();
        ASSERT_EQ(build_extinction_field(&cloud.rec, v, blended.data()), 1);
        std::vector<std::vector<float>> single(3, std::vector<float>(cloud.density.size(), 0.0f));
        for (int a = 0; a < 3; ++a)
            if (c.weights[a] > 0) {
                ASSERT_EQ(sweep_extinction(&cloud.rec, v, a, 1.0, single[a].data()), 1);
            }
        double largest = 0;
        for (size_t i = 0; i < blended.size(); ++i) {
            const double expected = c.weights[0] * single[0][i] + c.weights[1] * single[1][i] +
                                    c.weights[2] * single[2][i];
            EXPECT_NEAR(blended[i], expected, 1e-4) << i;
            largest = std::max(largest, expected);
        }
        EXPECT_GT(largest, 1.0) << "the fixture has something to shadow";
    }
}

TEST_F(ExtinctionField, APathThroughASideFaceGetsAPartialValue)
{
    // Light mostly along +axis 0, tilted up: nodes near the top face see
    // their path leave through it.
    GridCloud cloud(12, 3, 6, 1, 1, 1);
    cloud.fill([](double, double, double) { return 1.0; });
    const double len = std::sqrt(1.0 + 0.09);
    const double v[3] = {1 / len, 0, 0.3 / len};
    double w[3];
    extinction_sweep_weights(&cloud.rec, v, w);
    ASSERT_EQ(w[0], 1.0);
    auto field = cloud.empty_field();
    ASSERT_EQ(build_extinction_field(&cloud.rec, v, field.data()), 1);
    const double step = len;  // path length per plane
    for (int i = 0; i < 12; ++i) {
        // Low nodes whose whole path stays inside: exact for constant density.
        const double full = (11 - i) * step;
        // (Interpolation spreads each path by a node per plane, so only
        // paths of at most four planes never touch the top nodes.)
        if (11 - i <= 4) {
            EXPECT_NEAR(field[cloud.index(i, 1, 0)], full, 1e-4) << i;
        }
        if (i < 11) {
            const double top = field[cloud.index(i, 1, 5)];
            EXPECT_GT(top, 0.0) << i;
            EXPECT_LT(top, full - 0.1) << "node " << i << " at the top face loses the part beyond it";
        }
    }
}

TEST_F(ExtinctionField, AZeroDirectionLeavesTheFieldZero)
{
    GridCloud cloud(4, 4, 4, 1, 1, 1);
    cloud.fill([](double, double, double) { return 2.0; });
    const double v[3] = {0, 0, 0};
    auto field = cloud.empty_field();
    const long before = testhost::allocations();
    ASSERT_EQ(build_extinction_field(&cloud.rec, v, field.data()), 1);
    for (float f : field)
        ASSERT_EQ(f, 0.0f);
    EXPECT_EQ(testhost::allocations(), before) << "no sweep ran";
}

TEST_F(ExtinctionField, FailedPlaneBuffersFailTheBuild)
{
    // Every allocation a build makes, failed in turn, for one sweep, three
    // together, and one with offsets beyond the padded margin.
    GridCloud cloud(4, 5, 6, 1, 1, 1);
    const struct {
        double v[3];
        int axis;  // -1: the whole field
    } cases[] = {{{0, 0, 1}, -1}, {{0.57735, 0.57735, 0.57735}, -1}, {{0.1, 0.99, 0.1}, 2}};
    for (const auto &c : cases) {
        auto field = cloud.empty_field();
        const auto build = [&] {
            return c.axis < 0 ? build_extinction_field(&cloud.rec, c.v, field.data())
                              : sweep_extinction(&cloud.rec, c.v, c.axis, 1.0, field.data());
        };
        const long before = testhost::allocations();
        ASSERT_EQ(build(), 1);
        const long made = testhost::allocations() - before;
        ASSERT_GE(made, 1) << c.v[0];
        for (long n = 1; n <= made; ++n) {
            testhost::fail_allocation(n);
            EXPECT_EQ(build(), 0) << c.v[0] << ", allocation " << n;
            EXPECT_EQ(testhost::live_blocks(), 0);
        }
    }
}

TEST_F(ExtinctionField, PlaneSamplersSkipTapsOutsideAndThresholdTheDensity)
{
    GridCloud cloud(3, 4, 5, 1, 2, 0.5);
    cloud.fill([](double x, double y, double z) { return 1 + x + 0.5 * y + 2 * z; });  // linear: exact inside
    // Plane buffers hold a linear function of the in-plane position.
    std::vector<float> bx(4 * 5), by(3 * 5), bz(3 * 4);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 5; ++k)
            bx[j * 5 + k] = (float)(10 + 2 * j + k);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 5; ++k)
            by[i * 5 + k] = (float)(20 + i + 3 * k);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            bz[i * 4 + j] = (float)(30 + 4 * i + j);

    // Inside: x plane 1, at y = 3 (node 1.5), z = 1.25 (node 2.5).
    plane_sample s = sample_plane_x(&cloud.rec, 1, 3.0, 1.25, bx.data());
    EXPECT_NEAR(s.density, 1 + 1 + 1.5 + 2.5, 1e-9);
    EXPECT_NEAR(s.value, 10 + 3 + 2.5, 1e-9);
    s = sample_plane_y(&cloud.rec, 0.5, 2, 0.75, by.data());
    EXPECT_NEAR(s.density, 1 + 0.5 + 2 + 1.5, 1e-9);
    EXPECT_NEAR(s.value, 20 + 0.5 + 4.5, 1e-9);
    s = sample_plane_z(&cloud.rec, 1.5, 5.0, 4, bz.data());
    EXPECT_NEAR(s.density, 1 + 1.5 + 2.5 + 4, 1e-9);
    EXPECT_NEAR(s.value, 30 + 6 + 2.5, 1e-9);

    // Half a cell beyond the z face (z = 2.25): half the weight is lost,
    // not renormalised.
    s = sample_plane_x(&cloud.rec, 0, 0.0, 2.25, bx.data());
    EXPECT_NEAR(s.density, 0.5 * (1 + 0 + 0 + 2 * 2.0), 1e-9);
    EXPECT_NEAR(s.value, 0.5 * (10 + 4), 1e-9);
    // A whole cell outside: nothing.
    s = sample_plane_z(&cloud.rec, -1.0, 0.0, 0, bz.data());
    EXPECT_EQ(s.density, 0.0);
    EXPECT_EQ(s.value, 0.0);

    // Below the threshold the density is 0 but the buffer value stays.
    cloud.rec.density_threshold = 7.0f;
    s = sample_plane_x(&cloud.rec, 1, 3.0, 1.25, bx.data());
    EXPECT_EQ(s.density, 0.0);
    EXPECT_NEAR(s.value, 15.5, 1e-9);
}

namespace {

// Gaussian blob exp(-|x - c|^2 / (2 s^2)) and its exact integral along the
// ray x + t v, t from 0 to infinity (v unit).
struct Blob {
    double c[3];
    double s;
    double density(double x, double y, double z) const
    {
        const double d2 = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2]);
        return std::exp(-d2 / (2 * s * s));
    }
    double integral(const double x[3], const double v[3]) const
    {
        double r[3], rv = 0, r2 = 0;
        for (int a = 0; a < 3; ++a) {
            r[a] = x[a] - c[a];
            rv += r[a] * v[a];
            r2 += r[a] * r[a];
        }
        return std::exp(-(r2 - rv * rv) / (2 * s * s)) * s * std::sqrt(ZEL_PI / 2) *
               std::erfc(rv / (s * std::sqrt(2.0)));
    }
};

}  // namespace

TEST_F(ExtinctionField, ConvergesToTheLineIntegralAsTheGridIsRefined)
{
    // A blob well inside the box. At the nodes of a fixed coarse lattice the
    // error must fall as the grid gets finer: by about half per halving of
    // the cell for an oblique light (the plane interpolation diffuses), and
    // by about a quarter for a diagonal whose steps land on nodes.
    const Blob blob{{1.0, 0.9, 1.1}, 0.16};
    const struct {
        const char *what;
        double v[3];
        double ratio;   // largest error ratio per halving
        double finest;  // largest error at 64 cells, relative to the peak
    } cases[] = {{"oblique", {0.45, 0.25, 0.85}, 0.65, 0.13}, {"diagonal", {-1, 0, 1}, 0.35, 0.003}};
    for (const auto &c : cases) {
        const double len = std::sqrt(c.v[0] * c.v[0] + c.v[1] * c.v[1] + c.v[2] * c.v[2]);
        const double v[3] = {c.v[0] / len, c.v[1] / len, c.v[2] / len};
        double previous = 1e9, peak = 0;
        for (int cells : {16, 32, 64}) {
            const double h = 2.0 / cells;
            GridCloud cloud(cells + 1, cells + 1, cells + 1, h, h, h);
            cloud.fill([&](double x, double y, double z) { return blob.density(x, y, z); });
            auto field = cloud.empty_field();
            ASSERT_EQ(build_extinction_field(&cloud.rec, v, field.data()), 1);
            double worst = 0;
            const int stride = cells / 8;
            for (int i = 2; i <= 6; ++i)
                for (int j = 2; j <= 6; ++j)
                    for (int k = 2; k <= 6; ++k) {
                        const double x[3] = {i * 0.25, j * 0.25, k * 0.25};
                        const double exact = blob.integral(x, v);
                        peak = std::max(peak, exact);
                        worst = std::max(worst,
                                         std::fabs(field[cloud.index(i * stride, j * stride, k * stride)] - exact));
                    }
            EXPECT_LT(worst, c.ratio * previous) << c.what << ", " << cells << " cells";
            previous = worst;
        }
        EXPECT_GT(peak, 0.2) << "the lattice sees the blob";
        EXPECT_LT(previous, c.finest * peak) << c.what;
    }
}

TEST_F(ExtinctionField, PaddedSweepsGiveTheNodeByNodeSweepsField)
{
    // Grids with uneven cells and thin axes, lit from directions that take
    // one, two or three sweeps, straight along an axis and at offsets
    // that reach the padded planes' margins; single sweeps with offsets
    // beyond the margin take the node-by-node path and must agree too.
    const struct {
        int n[3];
        double h[3];
        float threshold;
    } grids[] = {{{17, 13, 11}, {1, 1, 1}, 0.05f},
                 {{9, 24, 2}, {0.5, 1.5, 0.8}, 0.0f},
                 {{2, 7, 30}, {2, 1, 0.3}, 0.2f},
                 // An axis of one node: its sweep has only the boundary.
                 {{1, 12, 20}, {1, 1, 1}, 0.05f},
                 {{14, 1, 9}, {1, 1, 1}, 0.05f}};
    const double dirs[][3] = {{0, 0, 1},           {0, 0, -1},       {1, 0, 0},        {0, -1, 0},
                              {0.36, 0.27, 0.89},  {-0.6, 0.5, 0.3}, {0.5, -0.5, 0.5}, {0.7, 0.69, -0.2},
                              {-0.3, 0.01, -0.95}, {0.2, -0.9, 0.05}};
    const struct {
        int axis;
        double v[3];
    } singles[] = {{0, {0.3, 0.6, -0.742}},
                   {1, {-0.9, 0.2, 0.387}},
                   {2, {0.1, 0.99, 0.1}},
                   {2, {-0.95, 0.0, 0.312}},
                   // Taps two and three slabs of axis 0 away.
                   {1, {0.5, 0.3, -0.4}},
                   {2, {0.6, -0.2, 0.25}},
                   {2, {-0.55, 0.3, -0.25}}};
    for (const auto &g : grids) {
        GridCloud cloud(g.n[0], g.n[1], g.n[2], g.h[0], g.h[1], g.h[2]);
        cloud.fill([](double x, double y, double z) {
            return std::max(0.0, std::sin(1.3 * x) * std::cos(0.7 * y) + 0.5 * std::sin(2.1 * z + 0.4 * x));
        });
        cloud.rec.density_threshold = g.threshold;
        // A sweep along an axis of one node has nothing but its boundary.
        auto compare = [&](const std::vector<float> &got, const std::vector<float> &want, bool shadow,
                           const std::string &what) {
            double peak = 0, worst = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                peak = std::max(peak, (double)std::fabs(want[i]));
                worst = std::max(worst, (double)std::fabs(got[i] - want[i]));
            }
            if (shadow) {
                EXPECT_GT(peak, 0.1) << what;
            }
            EXPECT_LE(worst, 1e-5 * peak) << what;
        };
        for (const auto &d : dirs) {
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double v[3] = {d[0] / len, d[1] / len, d[2] / len};
            std::vector<float> fast(cloud.density.size()), plain(cloud.density.size());
            ASSERT_EQ(build_extinction_field(&cloud.rec, v, fast.data()), 1);
            cloudref::reference_field(&cloud.rec, v, plain.data());
            double w[3];
            extinction_sweep_weights(&cloud.rec, v, w);
            bool shadow = false;
            for (int a = 0; a < 3; ++a)
                shadow = shadow || (w[a] > 0 && g.n[a] > 1);
            compare(fast, plain, shadow,
                    "grid " + std::to_string(g.n[0]) + " light " + std::to_string(v[0]) + "," + std::to_string(v[1]));
        }
        for (const auto &c : singles) {
            const double len = std::sqrt(c.v[0] * c.v[0] + c.v[1] * c.v[1] + c.v[2] * c.v[2]);
            const double v[3] = {c.v[0] / len, c.v[1] / len, c.v[2] / len};
            std::vector<float> fast(cloud.density.size(), 0.0f), plain(cloud.density.size(), 0.0f);
            ASSERT_EQ(sweep_extinction(&cloud.rec, v, c.axis, 0.5, fast.data()), 1);
            cloudref::reference_sweep(&cloud.rec, v, c.axis, 0.5, plain.data());
            compare(fast, plain, g.n[c.axis] > 1, "single sweep along " + std::to_string(c.axis));
        }
    }
}

TEST_F(ExtinctionField, TheWiderVectorsGiveTheSameBits)
{
    // Fields built with the plain code and with the wider vectors must be
    // the same to the bit: sizes off the vectors' width (the transposes'
    // and rows' tails), one, two and three sweeps, lights from either side.
    const struct {
        int n[3];
        double h[3];
    } grids[] = {{{13, 21, 19}, {1, 1, 1}}, {{9, 24, 17}, {0.5, 1.5, 0.8}}, {{33, 10, 40}, {1, 0.7, 0.3}}};
    const double dirs[][3] = {{0.36, 0.27, 0.89}, {-0.9, 0.2, -0.1}, {0.7, -0.69, 0.1}, {-0.5, -0.5, 0.5}};
    for (const auto &g : grids) {
        GridCloud cloud(g.n[0], g.n[1], g.n[2], g.h[0], g.h[1], g.h[2]);
        cloud.fill([](double x, double y, double z) {
            return std::max(0.0, std::sin(1.3 * x) * std::cos(0.7 * y) + 0.5 * std::sin(2.1 * z + 0.4 * x));
        });
        cloud.rec.density_threshold = 0.05f;
        for (const auto &d : dirs) {
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double v[3] = {d[0] / len, d[1] / len, d[2] / len};
            std::vector<float> plain(cloud.density.size(), -1.0f), wide(cloud.density.size(), -2.0f);
            ASSERT_EQ(build_extinction_field_with(&cloud.rec, v, plain.data(), 0), 1);
            ASSERT_EQ(build_extinction_field_with(&cloud.rec, v, wide.data(), 1), 1);
            size_t differ = 0;
            float peak = 0;
            for (size_t i = 0; i < plain.size(); ++i) {
                differ += std::memcmp(&plain[i], &wide[i], sizeof(float)) != 0;
                peak = std::max(peak, plain[i]);
            }
            EXPECT_EQ(differ, 0u) << "grid " << g.n[0] << "x" << g.n[1] << "x" << g.n[2] << ", light " << d[0] << ","
                                  << d[1] << "," << d[2];
            EXPECT_GT(peak, 0.5f) << "the fixture casts a shadow";
        }
    }
}
