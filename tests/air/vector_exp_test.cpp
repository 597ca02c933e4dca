// The four-lane exp the atmosphere's closed forms use: within an ulp of
// std::exp over the arguments the shader makes (and exact where std::exp
// takes over), and the same bits whether built for 256-bit registers or not.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "air/vector_exp.h"

namespace {

// Built once for the baseline processor and once for 256-bit registers.
void exp_plain(const double *x, double *y, int n) { air_exp_n(x, y, n); }
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void exp_wide(const double *x, double *y, int n) { air_exp_n(x, y, n); }
bool wide_available() { return __builtin_cpu_supports("avx2"); }
#else
void exp_wide(const double *x, double *y, int n) { air_exp_n(x, y, n); }
bool wide_available() { return true; }
#endif

// One at a time and three bands with a copy of the first, each built both
// ways (the vectors stay inside the inlined body: no vector crosses a call
// between the two builds).
__attribute__((always_inline)) inline void exp3_n(const double *x, double *y, int n)
{
    for (int i = 0; i < n; i += 3) {
        const air_v4d v = air_exp3v(air_v4d{x[i], x[i + 1], x[i + 2], x[i]});
        std::memcpy(y + i / 3 * 4, &v, sizeof v);
    }
}
void exp1_plain(const double *x, double *y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] = air_exp1(x[i]);
}
void exp3_plain(const double *x, double *y, int n) { exp3_n(x, y, n); }
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void exp1_wide(const double *x, double *y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] = air_exp1(x[i]);
}
__attribute__((target("avx2"))) void exp3_wide(const double *x, double *y, int n) { exp3_n(x, y, n); }
#else
void exp1_wide(const double *x, double *y, int n) { exp1_plain(x, y, n); }
void exp3_wide(const double *x, double *y, int n) { exp3_plain(x, y, n); }
#endif

int64_t ordered(double v)
{
    int64_t i;
    std::memcpy(&i, &v, sizeof i);
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
}

// Distance in representable doubles; both finite and of one sign here.
double ulps(double a, double b) { return std::fabs((double)(ordered(a) - ordered(b))); }

// Arguments over [lo, hi]: evenly spread, random, and the ends.
std::vector<double> arguments(double lo, double hi, int n, unsigned seed)
{
    std::vector<double> x;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    for (int i = 0; i < n; ++i)
        x.push_back(lo + (hi - lo) * i / (n - 1));
    for (int i = 0; i < n; ++i)
        x.push_back(u(rng));
    x.push_back(lo);
    x.push_back(hi);
    while (x.size() % 4 != 0)
        x.push_back(0.5 * (lo + hi));
    return x;
}

}  // namespace

TEST(VectorExp, WithinAnUlpOfTheLibrary)
{
    // The shader's optical depths and slants, the moments' small arguments,
    // and the whole fast range.
    const struct {
        double lo, hi;
    } ranges[] = {{-1e-6, 1e-6}, {-0.01, 0.01}, {-3.0, 0.0}, {-50.0, 0.0}, {-699.9, 708.9}, {-1.0, 1.0}};
    unsigned seed = 1;
    for (const auto &range : ranges) {
        const std::vector<double> x = arguments(range.lo, range.hi, 200000, seed++);
        std::vector<double> y(x.size());
        exp_plain(x.data(), y.data(), (int)x.size());
        double worst = 0.0, worst_true = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            worst = std::fmax(worst, ulps(y[i], std::exp(x[i])));
            // Against the exp of long double, in units of the double's ulp.
            const long double t = std::exp((long double)x[i]);
            const double ulp = std::nextafter((double)t, INFINITY) - (double)t;
            worst_true = std::fmax(worst_true, (double)(std::fabs((long double)y[i] - t) / ulp));
        }
        EXPECT_LE(worst, 1.0) << "[" << range.lo << ", " << range.hi << "]";
        EXPECT_LT(worst_true, 0.52) << "[" << range.lo << ", " << range.hi << "]";
    }
}

TEST(VectorExp, EdgesAsTheLibraryGivesThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Beyond the fast range each lane is std::exp's own result; mixed with
    // lanes inside it, those stay on the fast path.
    std::vector<double> x = {0.0,    -0.0,   -708.0, 709.0,  -708.5, 709.5,  -745.0,  -745.2,   710.0,  -1e7,
                             1e300,  -1e300, inf,    -inf,   nan,    -0.3,   DBL_MIN, -DBL_MIN, 1e-300, -1e-300,
                             -699.9, 708.9,  -5.0,   -750.0, -700.0, -703.0, -707.2,  -1.0};
    std::vector<double> y(x.size());
    exp_plain(x.data(), y.data(), (int)x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = std::exp(x[i]);
        if (std::isnan(e)) {
            EXPECT_TRUE(std::isnan(y[i])) << x[i];
        } else if (!(x[i] > -700.0 && x[i] < 709.0)) {
            EXPECT_EQ(y[i], e) << x[i];
        } else {
            EXPECT_LE(ulps(y[i], e), 1.0) << x[i];
        }
    }
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 1.0);
}

TEST(VectorExp, SameBitsOnEveryProcessor)
{
    if (!wide_available())
        GTEST_SKIP() << "no 256-bit registers here";
    std::vector<double> x = arguments(-720.0, 715.0, 100000, 7);
    const std::vector<double> small = arguments(-0.002, 0.002, 20000, 8);
    x.insert(x.end(), small.begin(), small.end());
    std::vector<double> a(x.size()), b(x.size());
    exp_plain(x.data(), a.data(), (int)x.size());
    exp_wide(x.data(), b.data(), (int)x.size());
    size_t differ = 0;
    for (size_t i = 0; i < x.size(); ++i)
        differ += std::memcmp(&a[i], &b[i], sizeof(double)) != 0;
    EXPECT_EQ(differ, 0u);
}

// The one-lane exp and the three-band one are the four-lane exp's lanes to
// the bit, on both builds: over the fast range, its edges, beyond it (where
// the unsigned index arithmetic must not overflow) and at NaN.
TEST(VectorExp, OneLaneAndThreeBandsAreTheFourLanesBits)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> x = arguments(-720.0, 715.0, 30000, 11);
    const std::vector<double> small = arguments(-0.002, 0.002, 3000, 12);
    x.insert(x.end(), small.begin(), small.end());
    for (double e : {0.0, -0.0, -700.0, 709.0, -699.99999999999989, 708.99999999999989, -745.2, 710.0, -5e13, -4e13,
                     -7e13, 3e13, -1e300, 1e300, inf, -inf, nan, DBL_MIN, -DBL_MIN})
        x.push_back(e);
    while (x.size() % 12 != 0)
        x.push_back(-1.0);
    std::vector<double> four(x.size());
    exp_plain(x.data(), four.data(), (int)x.size());
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const struct {
        const char *build;
        void (*one)(const double *, double *, int);
        void (*three)(const double *, double *, int);
    } builds[] = {{"plain", exp1_plain, exp3_plain}, {"wide", exp1_wide, exp3_wide}};
    for (const auto &b : builds) {
        if (b.one == exp1_wide && !wide_available())
            continue;
        std::vector<double> one(x.size()), three(x.size() / 3 * 4);
        b.one(x.data(), one.data(), (int)x.size());
        b.three(x.data(), three.data(), (int)x.size());
        size_t differ_one = 0, differ_three = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            differ_one += !same(one[i], four[i]);
            differ_three += !same(three[i / 3 * 4 + i % 3], four[i]);
            if (i % 3 == 0)
                differ_three += !same(three[i / 3 * 4 + 3], four[i]);
        }
        EXPECT_EQ(differ_one, 0u) << b.build;
        EXPECT_EQ(differ_three, 0u) << b.build;
    }
}

// The unchecked forms: the flag is raised exactly when a lane leaves the
// fast range (or is NaN), and lanes inside it are the checked form's bits.
TEST(VectorExp, UncheckedFormsFlagEveryLaneOutsideTheFastRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x[3];
        bool outside;
    } cases[] = {
        {{-1.0, -0.5, 0.0}, false},      {{-699.9, 708.9, -3.0}, false}, {{-700.0, -1.0, -2.0}, true},
        {{-1.0, 709.0, -2.0}, true},     {{-1.0, -2.0, -1e300}, true},   {{nan, -1.0, -2.0}, true},
        {{-1.0, -2.0, -INFINITY}, true}, {{-5e13, -1.0, -2.0}, true},    {{-0.0, 1e-300, -1e-300}, false},
    };
    for (const auto &c : cases) {
        bool outside = false;
        const air_v4d x = {c.x[0], c.x[1], c.x[2], c.x[0]};
        double fast[4], checked[4];
        const air_v4d fast_lanes = air_exp3v_inside(x, &outside), checked_lanes = air_exp3v(x);
        std::memcpy(fast, &fast_lanes, sizeof fast);
        std::memcpy(checked, &checked_lanes, sizeof checked);
        EXPECT_EQ(outside, c.outside) << c.x[0] << " " << c.x[1] << " " << c.x[2];
        for (int l = 0; l < 3; ++l) {
            bool one_outside = false;
            const double one = air_exp1(c.x[l], &one_outside);
            const bool inside = c.x[l] > -700.0 && c.x[l] < 709.0;
            EXPECT_EQ(one_outside, !inside) << c.x[l];
            if (inside) {
                EXPECT_EQ(std::memcmp(&fast[l], &checked[l], sizeof(double)), 0) << c.x[l];
                EXPECT_EQ(std::memcmp(&one, &checked[l], sizeof(double)), 0) << c.x[l];
            }
        }
    }
}
