// The test-only Monte Carlo reference for a homogeneous slab, checked
// against closed forms before anything is compared with it.
#include <gtest/gtest.h>

#include <cmath>

#include "slab_reference.h"

using namespace slabref;

namespace {


int paths(int n) { return (int)(n * kPathScale); }

const double kCloudG = 0.8415;  // phase_peaking 0.2

}  // namespace

TEST(SlabReference, HFunctionMeetsItsMomentIdentity)
{
    // int_0^1 H = 2 (1 - sqrt(1 - w)) / w holds for the exact H; a wrong
    // kernel or quadrature misses it.
    for (double w : {1.0, 0.99, 0.9, 0.5}) {
        const HFunction H(w);
        EXPECT_NEAR(H.moment0(), 2 * (1 - std::sqrt(1 - w)) / w, 1e-6) << w;
        EXPECT_GT(H(1.0), H(0.1)) << "H grows with mu";
    }
}

TEST(SlabReference, FirstBounceIsSingleScattering)
{
    // The first event's estimate against the closed form, on both faces, for
    // every sun direction relative to the viewer and both albedos.
    const Vec sun = direction(60, 0);
    const struct {
        double depth, albedo, azimuth;
        bool top;
    } cases[] = {
        {0.5, 1.0, 0, true},  {0.5, 1.0, 90, true},   {0.5, 0.99, 180, true},
        {0.5, 1.0, 0, false}, {0.5, 0.99, 90, false}, {0.5, 1.0, 180, false},
        {10, 1.0, 0, true},   {10, 0.99, 90, true},   {10, 1.0, 180, true},
    };
    for (const auto &c : cases) {
        const Slab slab{c.depth, c.albedo, Phase{kCloudG, 0, 0}, sun};
        const Vec out = direction(c.top ? 30 : 150, c.azimuth);
        const Estimate e = trace(slab, out, 40000, 17, 1);  // one event per path: cheap
        const double exact = single_scattering(slab, out);
        EXPECT_NEAR(e.first, exact, 4 * e.first_error + 1e-3 * exact)
            << "depth " << c.depth << " azimuth " << c.azimuth << (c.top ? " top" : " bottom");
        EXPECT_LT(e.first_error, 0.01 * exact) << "enough paths to tell";
    }
}

TEST(SlabReference, ThinSlabIsSingleScattering)
{
    // At optical depth 0.01 the second and later bounces add about 1%.
    const Slab slab{0.01, 1.0, Phase{kCloudG, 0, 0}, direction(60, 0)};
    for (double azimuth : {0.0, 90.0, 180.0}) {
        const Vec out = direction(30, azimuth);
        const Estimate e = trace(slab, out, paths(40000), 23);
        const double exact = single_scattering(slab, out);
        EXPECT_NEAR(e.total, exact, 0.02 * exact + 4 * e.total_error) << azimuth;
        EXPECT_GE(e.total, e.first);
    }
}

TEST(SlabReference, SemiInfiniteIsotropicReflectionIsChandrasekhars)
{
    const struct {
        double albedo, sun_zenith, view_zenith;
    } cases[] = {{0.99, 60, 0}, {0.99, 30, 70}, {0.9, 0, 45}, {0.5, 75, 20}};
    for (const auto &c : cases) {
        const Slab slab{1e9, c.albedo, Phase{0, 0, 0}, direction(c.sun_zenith, 0)};
        const Vec out = direction(c.view_zenith, 135);
        const Estimate e = trace(slab, out, paths(30000), 31);
        const double exact = semi_infinite_isotropic(c.albedo, slab.to_sun.z, out.z);
        EXPECT_NEAR(e.total, exact, 0.005 * exact + 4 * e.total_error) << c.albedo << " " << c.sun_zenith;
        EXPECT_LT(e.total_error, 0.01 * exact / std::sqrt(kPathScale));
        // Multiple scattering is most of it.
        EXPECT_GT(e.total, 1.3 * e.first) << c.albedo;
    }
}

TEST(SlabReference, TwoLobesSampleAsTheyWeigh)
{
    // A second lobe changes the answer as its weight says: the first bounce
    // follows the mixed phase function exactly.
    const Vec sun = direction(60, 0), out = direction(30, 180);
    const Slab one{0.5, 1.0, Phase{0.8, 0, 0}, sun};
    const Slab two{0.5, 1.0, Phase{0.8, -0.4, 0.3}, sun};
    const Estimate e1 = trace(one, out, paths(40000), 5), e2 = trace(two, out, paths(40000), 5);
    EXPECT_NEAR(e2.first, single_scattering(two, out), 4 * e2.first_error);
    EXPECT_GT(std::fabs(e2.total - e1.total), 4 * (e1.total_error + e2.total_error)) << "the lobe is felt";
}

TEST(SlabReference, DeflectionsHaveTheLobesMeanCosine)
{
    // The asymmetry g is the mean cosine of a lobe's deflection; the turned
    // direction stays unit and keeps that cosine with the old one.
    Rng rng(3);
    for (double g : {-0.4, 0.0, 0.5, kCloudG}) {
        const Vec d = direction(37, 21);
        double sum = 0, sum2 = 0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) {
            const Vec e = deflect(d, sample_hg(g, rng.next()), 2 * kPi * rng.next());
            ASSERT_NEAR(dot(e, e), 1.0, 1e-9);
            const double c = dot(d, e);
            sum += c, sum2 += c * c;
        }
        const double mean = sum / n, error = std::sqrt((sum2 / n - mean * mean) / n);
        EXPECT_NEAR(mean, g, 4 * error + 1e-4) << g;
    }
}
