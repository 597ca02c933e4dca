// The ray march against exact integrals of simple clouds, its step rules,
// stopping, refinement, and the grid and phase lookups it is built on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "air/phase_functions.h"
#include "cloud/cloud_march.h"
#include "cloud_test_support.h"
#include "support/host_test.h"

using cloudtest::GridCloud;

namespace {

// The library's value of 1 / (4 pi), as its phase functions use it.
const double kIsotropic = 0.07957746910384868;

struct Colour {
    double c[3];
};

// A slab of constant density filling a long grid; rays run along axis 0
// well inside it.
struct Slab : GridCloud {
    double rho;
    explicit Slab(double density) : GridCloud(40, 5, 5, 1, 1, 1), rho(density)
    {
        fill([=](double, double, double) { return density; });
        set_extinction(1.0, 0.5, 2.0);
        rec.ambient_color = miColor{0.3f, 0.2f, 0.1f, 1};
        rec.scatter_color = miColor{1.0f, 0.9f, 0.8f, 1};
    }
    double sigma(int c) const { return rec.extinction[c]; }
    double ambient(int c) const
    {
        return c == 0 ? rec.ambient_color.r : c == 1 ? rec.ambient_color.g : rec.ambient_color.b;
    }
    double scatter(int c) const
    {
        return c == 0 ? rec.scatter_color.r : c == 1 ? rec.scatter_color.g : rec.scatter_color.b;
    }

    Colour march(double d, int n = 0, const double *col = nullptr, const double *mu = nullptr) const
    {
        const double p0[3] = {2.0, 2.0, 2.0}, dir[3] = {1, 0, 0}, behind[3] = {0.2, 0.5, 0.9};
        Colour out;
        march_cloud(&rec, p0, dir, behind, n, col, mu, d, out.c);
        return out;
    }
    // Ambient only, exactly: K A (1 - e^(-s rho d)) + B e^(-s rho d).
    Colour exact_ambient(double d) const
    {
        const double behind[3] = {0.2, 0.5, 0.9};
        Colour out;
        for (int c = 0; c < 3; ++c) {
            const double t = std::exp(-sigma(c) * rho * d);
            out.c[c] = scatter(c) * ambient(c) * (1 - t) + behind[c] * t;
        }
        return out;
    }
};

double worst_relative(const Colour &a, const Colour &b)
{
    double worst = 0;
    for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::fabs(a.c[c] - b.c[c]) / std::fabs(b.c[c]));
    return worst;
}

}  // namespace

class CloudMarch : public HostTest {};

TEST_F(CloudMarch, DepthBlendedPhase)
{
    const double phi = 0.5;
    const struct {
        double x, phase, expected;
    } cases[] = {
        {0, phi, phi},
        {30, phi, phi},  // t = 2: unchanged
        {45, phi, phi * std::exp(-0.1) + (1 - std::exp(-0.1)) * kIsotropic},
        {60, phi, phi * std::exp(-0.2) + (1 - std::exp(-0.2)) * kIsotropic},
        {1e6, phi, kIsotropic},
        {45, 0.0, 0.0},
        {45, -0.25, -0.25},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(depth_blended_phase(c.x, c.phase), c.expected, 1e-12) << c.x << " " << c.phase;
}

TEST_F(CloudMarch, PhaseColourIsHenyeyGreensteinPlusTheBowPerChannel)
{
    GridCloud cloud(2, 2, 2, 1, 1, 1);
    float phase[3];
    cloud_phase_color(&cloud.rec, 0.7, phase);
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(phase[c], (float)kIsotropic);

    cloud.rec.phase_g = 0.9;
    cloud_phase_color(&cloud.rec, 1.0, phase);
    EXPECT_FLOAT_EQ(phase[0], (float)((1 - 0.81) / std::pow(0.01, 1.5) * kIsotropic));

    // Lobes centred on -0.5, 0 and 0.5, narrow: at mu = 0 only green's adds.
    cloud.rec.phase_g = 0.0;
    cloud.rec.bow_enabled = 1;
    const double centres[3] = {-0.5, 0.0, 0.5};
    for (int c = 0; c < 3; ++c) {
        cloud.rec.bow_centre[c] = centres[c];
        cloud.rec.bow_width[c] = 0.1;
        cloud.rec.bow_amplitude[c] = 0.2;
    }
    cloud_phase_color(&cloud.rec, 0.0, phase);
    EXPECT_FLOAT_EQ(phase[0], (float)kIsotropic);
    EXPECT_FLOAT_EQ(phase[1], (float)(kIsotropic + 0.2));
    EXPECT_FLOAT_EQ(phase[2], (float)kIsotropic);
    cloud_phase_color(&cloud.rec, 0.55, phase);
    EXPECT_FLOAT_EQ(phase[2], (float)(kIsotropic + 0.2 * std::exp(-0.125)));
}

TEST_F(CloudMarch, GridSamplesInterpolateAndSkipTapsOutside)
{
    // Linear density and fields are reproduced exactly wherever all taps
    // lie inside, on the fast interior path and next to the faces alike.
    GridCloud cloud(5, 4, 6, 0.5, 1.0, 2.0);
    cloud.fill([](double x, double y, double z) { return 1 + 2 * x + y + 0.25 * z; });
    cloud.set_fields(2, [](int l, double x, double y, double z) { return l == 0 ? 3 + x - y : 0.5 * z; });
    const struct {
        double p[3];
    } cases[] = {
        {{1.1, 1.3, 5.5}},   // interior
        {{0.2, 0.5, 0.3}},   // base tap on the lower faces
        {{1.9, 2.7, 9.9}},   // in the last cell of every axis
        {{2.0, 3.0, 10.0}},  // the far corner node itself
        {{2.0, 1.5, 5.0}},   // on one far face: its upper taps lie outside
        {{1.0, 3.0, 5.0}},  {{1.0, 1.5, 10.0}},
    };
    for (const auto &c : cases) {
        double t[2];
        const double rho = sample_cloud_grid(&cloud.rec, c.p, 2, t);
        EXPECT_NEAR(rho, 1 + 2 * c.p[0] + c.p[1] + 0.25 * c.p[2], 1e-9);
        EXPECT_NEAR(t[0], 3 + c.p[0] - c.p[1], 1e-6);
        EXPECT_NEAR(t[1], 0.5 * c.p[2], 1e-6);
    }

    // Constant density 1: half a cell outside keeps half the weight, a
    // corner half outside on all three axes an eighth, a cell out nothing.
    cloud.fill([](double, double, double) { return 1.0; });
    const struct {
        double p[3];
        double expected;
    } outside[] = {{{-0.25, 1.5, 5.0}, 0.5}, {{2.25, 1.5, 5.0}, 0.5},     {{-0.25, -0.5, -1.0}, 0.125},
                   {{-0.5, 1.5, 5.0}, 0.0},  {{1.0, 1.5, 12.0}, 0.0},     {{1e300, 1.0, 1.0}, 0.0},
                   {{NAN, 1.0, 1.0}, 0.0},   {{1.0, -INFINITY, 1.0}, 0.0}};
    for (const auto &c : outside) {
        double t[2] = {-1, -1};
        EXPECT_NEAR(sample_cloud_grid(&cloud.rec, c.p, 2, t), c.expected, 1e-12)
            << c.p[0] << "," << c.p[1] << "," << c.p[2];
        if (c.expected == 0.0) {
            EXPECT_EQ(t[0], 0.0);
        }
    }

    // Below the threshold the density counts as 0, the shadowing stays;
    // without self-shadowing there is none.
    const double p[3] = {1.0, 1.5, 5.0};
    double t[2];
    cloud.rec.density_threshold = 1.5f;
    EXPECT_EQ(sample_cloud_grid(&cloud.rec, p, 2, t), 0.0);
    EXPECT_NEAR(t[1], 2.5, 1e-6);
    cloud.rec.self_shadow = miFALSE;
    cloud.rec.density_threshold = 0.0f;
    EXPECT_NEAR(sample_cloud_grid(&cloud.rec, p, 2, t), 1.0, 1e-12);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], 0.0);
}

TEST_F(CloudMarch, SampleCountAndStep)
{
    const double s = std::sqrt(0.5);
    const struct {
        double cell[3];
        double dir[3];
        double d;
        int count;
        double step;
    } cases[] = {
        {{1, 1, 1}, {1, 0, 0}, 10.5, 12, 10.5 / 11},
        {{1, 1, 1}, {0.6, 0, -0.8}, 10.5, 12, 10.5 / 11},  // cubic cells: any direction
        {{0.5, 0.5, 0.5}, {0, 1, 0}, 5.25, 12, 5.25 / 11},
        {{1, 2, 4}, {0, 0, 1}, 42.0, 12, 42.0 / 11},
        {{1, 2, 4}, {s, s, 0}, 12.6, 12, 12.6 / 11},  // cell step (0.5 + 0.25) / 0.625 = 1.2
        {{1, 1, 1}, {1, 0, 0}, 2497.0, 2499, 2497.0 / 2498},
        {{1, 1, 1}, {1, 0, 0}, 2498.0, 2499, 1.0},
        {{1, 1, 1}, {1, 0, 0}, 1e6, 2499, 1e6 / 2498},
        {{1, 1, 1}, {1, 0, 0}, 0.0, 2, 0.0},
        {{1, 1, 1}, {1, 0, 0}, -3.0, 2, 0.0},  // a negative length is an empty segment
        {{1, 1, 1}, {0, 0, 0}, 5.0, 2, 5.0},   // no direction: one cell step of 99999999
    };
    for (const auto &c : cases) {
        GridCloud cloud(3, 3, 3, c.cell[0], c.cell[1], c.cell[2]);
        int count = -1;
        double step = -1;
        march_steps(&cloud.rec, c.dir, c.d, &count, &step);
        EXPECT_EQ(count, c.count) << c.d;
        EXPECT_NEAR(step, c.step, 1e-12 * (1 + c.step)) << c.d;
    }
}

TEST_F(CloudMarch, NothingToMarchReturnsTheBackground)
{
    const double col[3] = {5, 5, 5}, mu[1] = {0.5};
    const double behind[3] = {0.2, 0.5, 0.9};
    Slab dense(2.0);
    Slab empty(0.0);
    Slab faint(0.5);
    faint.rec.density_threshold = 0.6f;  // every sample below it
    const struct {
        const char *what;
        const Slab &slab;
        double d;
    } cases[] = {{"zero length", dense, 0.0},
                 {"negative length", dense, -4.0},
                 {"empty grid", empty, 10.0},
                 {"below threshold", faint, 10.0}};
    for (const auto &c : cases) {
        const Colour out = c.slab.march(c.d, 1, col, mu);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(out.c[k], behind[k]) << c.what;
    }
}

TEST_F(CloudMarch, PlainSumWithoutRefinement)
{
    // refine_step 1: the in-scattered light is the plain sum of the N = 12
    // samples h * rho * sigma * A * e^(-sigma rho j h), h = d / 11.
    Slab slab(0.5);
    const double d = 10.5, h = d / 11;
    const Colour out = slab.march(d);
    const double behind[3] = {0.2, 0.5, 0.9};
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = 0; j < 12; ++j)
            sum += h * slab.rho * slab.sigma(c) * slab.ambient(c) * std::exp(-slab.sigma(c) * slab.rho * j * h);
        const double expected = slab.scatter(c) * sum + behind[c] * std::exp(-slab.sigma(c) * slab.rho * d);
        EXPECT_NEAR(out.c[c], expected, 1e-12) << c;
    }
    EXPECT_GT(worst_relative(out, slab.exact_ambient(d)), 0.05) << "the plain sum is a coarse estimate";
}

TEST_F(CloudMarch, RefinementConvergesOnTheExactSlab)
{
    // Threshold 1 refines nothing: the composite trapezoid, i.e. the plain
    // sum less half of each end sample. Threshold 0 refines every interval
    // into M + 1 pieces, cutting the trapezoid error by about (M + 1)^2.
    const double d = 10.5, h = d / 11;
    const double behind[3] = {0.2, 0.5, 0.9};
    Slab plain(0.5);
    const Colour sum = plain.march(d);
    for (float step : {0.5f, 0.3f, 0.25f}) {
        const int pieces = step == 0.5f ? 2 : step == 0.3f ? 3 : 4;
        Slab slab(0.5);
        slab.rec.refine_step = step;
        slab.rec.refine_threshold = 1.0f;
        const Colour coarse = slab.march(d);
        for (int c = 0; c < 3; ++c) {
            const double first = h * slab.rho * slab.sigma(c) * slab.ambient(c);
            const double last = first * std::exp(-slab.sigma(c) * slab.rho * d);
            EXPECT_NEAR(coarse.c[c], sum.c[c] - slab.scatter(c) * 0.5 * (first + last), 1e-12) << step;
        }
        slab.rec.refine_threshold = 0.0f;
        const Colour fine = slab.march(d);
        const Colour exact = slab.exact_ambient(d);
        for (int c = 0; c < 3; ++c) {
            const double ratio = (fine.c[c] - exact.c[c]) / (coarse.c[c] - exact.c[c]);
            EXPECT_NEAR(ratio * pieces * pieces, 1.0, 0.15) << "refine_step " << step << " channel " << c;
            // Constant density: the coarse optical depth is exact, so the
            // background is attenuated the same either way.
            EXPECT_NEAR(fine.c[c] - slab.scatter(c) * slab.ambient(c) * (1 - std::exp(-slab.sigma(c) * 0.5 * d)),
                        behind[c] * std::exp(-slab.sigma(c) * 0.5 * d), 0.01);
        }
    }
}

TEST_F(CloudMarch, RefinementChangesOnlyTheIntervalsAboveTheThreshold)
{
    // The source falls along the ray, so a middling threshold refines the
    // first intervals only: the result lies strictly between none and all.
    const double d = 10.5;
    Slab slab(0.5);
    slab.rec.refine_step = 0.25f;
    const Colour exact = slab.exact_ambient(d);
    double errors[3];
    const float thresholds[3] = {1.0f, 0.06f, 0.0f};
    for (int t = 0; t < 3; ++t) {
        slab.rec.refine_threshold = thresholds[t];
        errors[t] = slab.march(d).c[0] - exact.c[0];
    }
    EXPECT_GT(errors[0], errors[1]);
    EXPECT_GT(errors[1], errors[2]);
    EXPECT_GT(errors[2], 0.0) << "the trapezoid overestimates a falling exponential";
    EXPECT_GT(errors[1] - errors[2], 0.05 * (errors[0] - errors[2])) << "some intervals stayed coarse";
}

TEST_F(CloudMarch, RefiningEveryIntervalEqualsTheTrapezoidAtTheSubStep)
{
    // Density piecewise linear along axis 0 with kinks at the nodes of a
    // coarse grid (cell 1), and the same function on a grid four times
    // finer. Over d = 19.8 the coarse march takes 21 samples and, with
    // refine_step 0.25, splits every interval in four: the points of the
    // fine grid's 81 samples. Refining everything must therefore give the
    // fine grid's plain trapezoid exactly; that holds only if each refined
    // interval's optical depth carries over to all later samples.
    const auto node_value = [](int i) { return 0.1 + 2.9 * ((i * 7) % 5) / 4.0; };
    const auto profile = [&](double x) {
        const int i = (int)x;
        return node_value(i) + (x - i) * (node_value(i + 1) - node_value(i));
    };
    GridCloud coarse(30, 3, 3, 1, 1, 1);
    coarse.fill([&](double x, double, double) { return node_value((int)std::lround(x)); });
    GridCloud fine(117, 3, 3, 0.25, 1, 1);
    fine.fill([&](double x, double, double) { return profile(x); });
    for (GridCloud *c : {&coarse, &fine}) {
        c->set_extinction(0.3, 0.15, 0.6);
        c->rec.ambient_color = miColor{1.0f, 0.5f, 0.25f, 1};
    }
    coarse.rec.refine_step = 0.25f;
    coarse.rec.refine_threshold = 0.0f;  // every interval
    fine.rec.refine_step = 0.5f;
    fine.rec.refine_threshold = 10.0f;  // none: the plain trapezoid

    const double p0[3] = {0.3, 1, 1}, dir[3] = {1, 0, 0}, behind[3] = {0, 0, 0}, d = 19.8;
    int n_coarse, n_fine;
    double h_coarse, h_fine;
    march_steps(&coarse.rec, dir, d, &n_coarse, &h_coarse);
    march_steps(&fine.rec, dir, d, &n_fine, &h_fine);
    ASSERT_EQ(n_coarse, 21);
    ASSERT_EQ(n_fine, 81);

    double refined[3], trapezoid[3], unrefined[3];
    march_cloud(&coarse.rec, p0, dir, behind, 0, nullptr, nullptr, d, refined);
    march_cloud(&fine.rec, p0, dir, behind, 0, nullptr, nullptr, d, trapezoid);
    coarse.rec.refine_threshold = 10.0f;
    march_cloud(&coarse.rec, p0, dir, behind, 0, nullptr, nullptr, d, unrefined);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(refined[c], trapezoid[c], 1e-6 * trapezoid[c]) << c;
        EXPECT_GT(std::fabs(unrefined[c] - trapezoid[c]), 1e-3 * trapezoid[c]) << "the fixture needs refining";
    }
}

TEST_F(CloudMarch, LightsAreScatteredAndShadowedByTheirFields)
{
    // One light of colour col, cosine mu. Over a constant slab the source is
    // rho (sigma A + Phi col e^(-sigma T)) e^(-sigma rho s); integrated:
    // (A + Phi col e^(-sigma T) / sigma) (1 - e^(-sigma rho d)).
    const double d = 10.5, col[3] = {2.0, 1.0, 0.5}, mu[1] = {0.3};
    const double behind[3] = {0.2, 0.5, 0.9};
    for (double field : {0.0, 2.0}) {
        Slab slab(0.5);
        slab.set_fields(1, [=](int, double, double, double) { return field; });
        slab.rec.refine_step = 1.0f / 16;
        const Colour out = slab.march(d, 1, col, mu);
        for (int c = 0; c < 3; ++c) {
            const double sg = slab.sigma(c), t = std::exp(-sg * slab.rho * d);
            const double expected =
                slab.scatter(c) * (slab.ambient(c) + kIsotropic * col[c] * std::exp(-sg * field) / sg) * (1 - t) +
                behind[c] * t;
            EXPECT_NEAR(out.c[c], expected, 2e-3 * expected) << "field " << field << " channel " << c;
        }
    }

    // A long path to the light blends the phase towards isotropic:
    // K (T + tau) / 15 above 2 all along, so the blend factor is
    // C e^(-alpha s) with C = e^(-0.1 (K T / 15 - 2)), alpha = 0.1 K rho / 15.
    Slab slab(0.5);
    const double T = 40.0;
    slab.set_fields(1, [=](int, double, double, double) { return T; });
    slab.rec.phase_g = 0.5;
    slab.rec.refine_step = 1.0f / 16;
    slab.rec.ambient_color = miColor{0, 0, 0, 1};
    const Colour out = slab.march(d, 1, col, mu);
    const double phi = (float)henyey_greenstein(0.5, mu[0]);
    for (int c = 0; c < 3; ++c) {
        const double sg = slab.sigma(c), K = slab.scatter(c), rho = slab.rho;
        const double C = std::exp(-0.1 * (K * T / 15 - 2)), alpha = 0.1 * K * rho / 15;
        const auto integral = [&](double beta) { return (1 - std::exp(-beta * d)) / beta; };
        const double L = col[c] * std::exp(-sg * T) * rho *
                         (kIsotropic * integral(sg * rho) + (phi - kIsotropic) * C * integral(sg * rho + alpha));
        const double expected = K * L + behind[c] * std::exp(-sg * rho * d);
        EXPECT_NEAR(out.c[c], expected, 2e-3 * std::fabs(K * L) + 1e-12) << "channel " << c;
    }
}

TEST_F(CloudMarch, StopsAtTheCutoffOnlyOnSamplesWithDensity)
{
    // Nodes 3-6 and 11-13 of axis 0 hold density 1, the rest 0; samples at
    // 0.3 + 0.95 j (d = 19, N = 21). With threshold 0.25 the samples with
    // density are j = 3..6 (1 each), 11 (0.75), 12, 13 (1) and 14 (0.4):
    // tau runs 0.475, 1.425, 2.375, 3.325, then 3.8 from j = 7 on (zero
    // density), 4.15625 at j = 11, and 6.7925 at the end.
    const struct {
        float tau_cut;
        double tau_end;
    } cases[] = {{0.0f, 0.475}, {3.5f, 4.15625}, {1e8f, 6.7925}};
    for (const auto &c : cases) {
        GridCloud cloud(30, 3, 3, 1, 1, 1);
        cloud.fill([](double x, double, double) { return (x >= 3 && x <= 6) || (x >= 11 && x <= 13) ? 1.0 : 0.0; });
        cloud.rec.density_threshold = 0.25f;
        cloud.set_extinction(1.0, 2.0, 0.5);
        cloud.rec.tau_cut = c.tau_cut;
        const double p0[3] = {0.3, 1, 1}, dir[3] = {1, 0, 0}, behind[3] = {1, 1, 1};
        double out[3];
        march_cloud(&cloud.rec, p0, dir, behind, 0, nullptr, nullptr, 19.0, out);
        EXPECT_NEAR(out[0], std::exp(-c.tau_end), 1e-9) << c.tau_cut;
        EXPECT_NEAR(out[1], std::exp(-2 * c.tau_end), 1e-9) << "all channels stop with red";
        EXPECT_NEAR(out[2], std::exp(-0.5 * c.tau_end), 1e-9);
    }
}

TEST_F(CloudMarch, AsksMemoryOnlyForLongRefinedMarchesAndAFailureReturnsTheBackground)
{
    // Unrefined marches keep one sample at a time and short refined ones
    // fit the stack, with the usual few lights and with forty; a refined
    // march of hundreds of samples needs storage from the renderer, and
    // without it gives the background.
    const struct {
        const char *what;
        float refine_step;
        double d;
        int lights;
        bool asks;
    } cases[] = {
        {"unrefined, long", 1.0f, 2000.0, 1, false}, {"unrefined, long, forty lights", 1.0f, 2000.0, 40, false},
        {"refined, short", 0.25f, 10.0, 1, false},   {"refined, short, forty lights", 0.25f, 10.0, 40, false},
        {"refined, long", 0.25f, 300.0, 1, true},
    };
    std::vector<double> col(3 * 40, 1.0), mu(40, 0.0);
    for (const auto &c : cases) {
        Slab slab(2.0);
        slab.rec.refine_step = c.refine_step;
        slab.rec.refine_threshold = 0.01f;
        const long before = testhost::allocations();
        const Colour lit = slab.march(c.d, c.lights, col.data(), mu.data());
        EXPECT_EQ(testhost::allocations() - before, c.asks ? 1 : 0) << c.what;
        EXPECT_NE(lit.c[0], 0.2) << c.what << ": the fixture shades";
        EXPECT_EQ(testhost::live_blocks(), 0) << c.what << ": the march keeps nothing";
        testhost::fail_allocation(1);
        const Colour out = slab.march(c.d, c.lights, col.data(), mu.data());
        testhost::fail_allocation(0);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(out.c[k], c.asks ? (k == 0 ? 0.2 : k == 1 ? 0.5 : 0.9) : lit.c[k]) << c.what << " " << k;
        EXPECT_EQ(testhost::live_blocks(), 0) << c.what;
    }
}

TEST_F(CloudMarch, FourExpsAtOnceMatchTheLibraryExp)
{
    // The ends of the range and the reduction's seams, then a sweep.
    const struct {
        double x;
        double expected;  // NaN: std::exp's value
    } cases[] = {
        {0.0, 1.0},
        {-0.0, 1.0},
        {1e-300, NAN},
        {-1e-300, NAN},
        {0.34657359027997264, NAN},  // ln2 / 2: where k changes
        {-0.34657359027997264, NAN},
        {1.0, NAN},
        {-36.7, NAN},
        {700.0, NAN},
        {709.78, NAN},
        {-707.9, NAN},
        {-708.5, 0.0},  // std::exp: a denormal under 2.3e-308
        {-745.2, 0.0},
        {-1e4, 0.0},
        {709.8, HUGE_VAL},
        {1e4, HUGE_VAL},
        {HUGE_VAL, HUGE_VAL},
        {-HUGE_VAL, 0.0},
    };
    for (const auto &c : cases) {
        const double x[4] = {c.x, c.x, 0.0, c.x};
        double e[4];
        march_exps(x, e);
        const double want = std::isnan(c.expected) ? std::exp(c.x) : c.expected;
        for (int q : {0, 1, 3}) {
            if (want == 0.0 || std::isinf(want))
                EXPECT_EQ(e[q], want) << c.x;
            else
                EXPECT_NEAR(e[q], want, 4.5e-16 * want) << c.x;
        }
        EXPECT_EQ(e[2], 1.0);
    }
    double x[4] = {NAN, 1.0, NAN, -2.0}, e[4];
    march_exps(x, e);
    EXPECT_TRUE(std::isnan(e[0]) && std::isnan(e[2]));
    EXPECT_NEAR(e[1], std::exp(1.0), 4.5e-16 * std::exp(1.0));

    // Every lane on its own: the march's depths, from 0 to far past opaque.
    double worst = 0;
    for (int i = 0; i < 200000; ++i) {
        for (int q = 0; q < 4; ++q)
            x[q] = -705.0 * std::pow((4 * i + q) / 800000.0, 3) + (q == 3 ? 1.5 : 0.0);
        march_exps(x, e);
        for (int q = 0; q < 4; ++q)
            worst = std::max(worst, std::fabs(e[q] - std::exp(x[q])) / std::exp(x[q]));
    }
    EXPECT_LE(worst, 4.5e-16);
}
