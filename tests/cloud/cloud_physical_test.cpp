// The physical mode of the march on a homogeneous slab, against the Monte
// Carlo reference and the closed forms of slab_reference.h: single
// scattering, the octave sum, the fitted defaults, energy, albedo, the
// second lobe, the sky light and the units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "air/phase_functions.h"
#include "cloud/cloud_light.h"
#include "cloud/cloud_march.h"
#include "cloud/extinction_field.h"
#include "cloud_test_support.h"
#include "framework/constants.h"
#include "slab_reference.h"
#include "support/host_test.h"

using cloudtest::GridCloud;
using slabref::direction;
using slabref::Vec;

namespace {


const double kCloudG = 0.8415;  // phase_peaking 0.2
const Vec kSun = direction(60, 0);
const int kFitted = 8;  // the octave count the defaults were fitted for

// A slab of density 1 and thickness H along grid axis 2 (up), six times as
// wide (every path to the sun leaves through the top), lit by one sun of irradiance 1 (colour 1/15), with the extinction
// field built by the set-up's sweeps. Grid x, y, z are the slab's.
struct PhysicalSlab : GridCloud {
    static constexpr double H = 1.0;
    double depth;
    PhysicalSlab(double optical_depth, double albedo, int octaves)
        : GridCloud(31, 31, 161, 0.2, 0.2, H / 160), depth(optical_depth)
    {
        fill([](double, double, double) { return 1.0; });
        set_extinction(depth / H, depth / H, depth / H);
        rec.scatter_color = miColor{(float)albedo, (float)albedo, (float)albedo, 1};
        rec.physical = miTRUE;
        rec.octaves = octaves;
        rec.octave_a = CLOUD_DEFAULT_OCTAVE_EXTINCTION;
        rec.octave_b = CLOUD_DEFAULT_OCTAVE_CONTRIBUTION;
        rec.octave_c = CLOUD_DEFAULT_OCTAVE_ECCENTRICITY;
        rec.phase_g = kCloudG;
        rec.refine_step = 0.25f;
        rec.refine_threshold = 0.0f;  // every interval: the trapezoid at a quarter step
        fields.assign(1, std::vector<float>(density.size(), 0.0f));
        field_pointers.assign(1, fields[0].data());
        const double v[3] = {kSun.x, kSun.y, kSun.z};
        build_extinction_field(&rec, v, fields[0].data());
        rec.n_lights = 1;
        rec.self_shadow = miTRUE;
        rec.extinction_fields = field_pointers.data();
    }
    slabref::Slab reference() const
    {
        const double albedo = rec.scatter_color.r;
        return slabref::Slab{depth, albedo, slabref::Phase{rec.phase_g, rec.lobe2_g, rec.lobe2_weight}, kSun};
    }
    // Radiance leaving the face that `out` points away from, at the middle.
    double leaving(const Vec &out) const
    {
        const double d[3] = {-out.x, -out.y, -out.z};
        const double length = H / std::fabs(out.z);
        const double z0 = out.z > 0 ? H : 0.0;
        const double p0[3] = {3.0 + 0.5 * length * out.x, 3.0 + 0.5 * length * out.y, z0};
        const double col[3] = {1 / ZEL_LIGHT_SCALE, 1 / ZEL_LIGHT_SCALE, 1 / ZEL_LIGHT_SCALE};
        const double mu[1] = {kSun.x * d[0] + kSun.y * d[1] + kSun.z * d[2]};
        const double behind[3] = {0, 0, 0};
        double result[3];
        march_cloud(&rec, p0, d, behind, 1, col, mu, length, result);
        return result[0];
    }
};

// One slab per depth for the whole program (building its field is most of
// the cost), set up afresh for each use: albedo, octaves at their defaults
// unless changed, one lobe, no sky.
PhysicalSlab &slab_for(double depth, double albedo, int octaves)
{
    static std::vector<std::unique_ptr<PhysicalSlab>> slabs;
    PhysicalSlab *found = nullptr;
    for (auto &s : slabs)
        if (s->depth == depth)
            found = s.get();
    if (found == nullptr) {
        slabs.push_back(std::make_unique<PhysicalSlab>(depth, 1.0, 1));
        found = slabs.back().get();
    }
    cloud_instance &r = found->rec;
    r.scatter_color = miColor{(float)albedo, (float)albedo, (float)albedo, 1};
    r.octaves = octaves;
    r.octave_a = CLOUD_DEFAULT_OCTAVE_EXTINCTION;
    r.octave_b = CLOUD_DEFAULT_OCTAVE_CONTRIBUTION;
    r.octave_c = CLOUD_DEFAULT_OCTAVE_ECCENTRICITY;
    r.lobe2_g = r.lobe2_weight = 0.0;
    r.ambient_color = miColor{0, 0, 0, 1};
    r.n_lights = 1;
    r.sky_field = nullptr;
    return *found;
}

// Viewer 30 degrees from the face's normal, the sun in front of (behind)
// the viewer at azimuth 0, to the side at 90 and behind the cloud at 180.
Vec view(bool top, double azimuth) { return direction(top ? 30 : 150, azimuth); }
const double kAzimuths[3] = {0, 90, 180};

}  // namespace

class CloudPhysical : public HostTest {};

TEST_F(CloudPhysical, SingleScatteringIsTheReferencesFirstBounce)
{
    const struct {
        double depth, albedo;
        bool top;
    } cases[] = {{0.5, 1.0, true}, {0.5, 0.99, false}, {10, 1.0, true}, {10, 0.99, true}, {40, 1.0, true}};
    for (const auto &c : cases)
        for (int octaves : {0, 1}) {
            PhysicalSlab *slab = &slab_for(c.depth, c.albedo, octaves < 1 ? 1 : octaves);
            for (double azimuth : kAzimuths) {
                const Vec out = view(c.top, azimuth);
                const slabref::Estimate mc = slabref::trace(slab->reference(), out, 100000, 41, 1);
                ASSERT_LT(mc.first_error, 0.005 * mc.first);
                EXPECT_NEAR(slab->leaving(out), mc.first, 0.02 * mc.first)
                    << "depth " << c.depth << " albedo " << c.albedo << " azimuth " << azimuth
                    << (c.top ? " top" : " bottom");
            }
        }
}

TEST_F(CloudPhysical, OctaveSumIsTheFormulaWithExactLightPaths)
{
    const struct {
        int octaves;
        double a, b, c, g2, w2, albedo;
    } sets[] = {{6, CLOUD_DEFAULT_OCTAVE_EXTINCTION, CLOUD_DEFAULT_OCTAVE_CONTRIBUTION,
                 CLOUD_DEFAULT_OCTAVE_ECCENTRICITY, 0, 0, 1.0},
                {6, CLOUD_DEFAULT_OCTAVE_EXTINCTION, CLOUD_DEFAULT_OCTAVE_CONTRIBUTION,
                 CLOUD_DEFAULT_OCTAVE_ECCENTRICITY, 0, 0, 0.9},  // absorption bounds the octaves' extinction
                {4, 0.5, 0.5, 0.5, -0.3, 0.2, 0.99},             // two lobes
                {3, 0.37, 0.8, 0.9, 0, 0, 1.0}};                 // an a that no power shortcut serves
    for (const auto &o : sets)
        for (double depth : {0.5, 10.0, 40.0}) {
            PhysicalSlab *slab = &slab_for(depth, o.albedo, o.octaves);
            slab->rec.octave_a = o.a, slab->rec.octave_b = o.b, slab->rec.octave_c = o.c;
            slab->rec.lobe2_g = o.g2, slab->rec.lobe2_weight = o.w2;
            for (bool top : {true, false})
                for (double azimuth : kAzimuths) {
                    const Vec out = view(top, azimuth);
                    const double exact = slabref::octave_sum(slab->reference(), out, {o.octaves, o.a, o.b, o.c});
                    EXPECT_NEAR(slab->leaving(out), exact, 0.05 * exact)
                        << o.octaves << " octaves, albedo " << o.albedo << ", depth " << depth << " azimuth "
                        << azimuth << (top ? " top" : " bottom");
                }
        }
}

TEST_F(CloudPhysical, FittedOctavesFollowTheFullReference)
{
    // The defaults were fitted once to this reference (eight octaves, the
    // cases below at a million paths each; tests/cloud/fit_octaves.cpp) for
    // the smallest worst error over lit and shaded faces, both depths, both
    // albedos and the three suns, among the sets that make no light.
    const double kWithin = 0.20;
    for (double depth : {10.0, 40.0})
        for (double albedo : {1.0, 0.99}) {
            PhysicalSlab &slab = slab_for(depth, albedo, kFitted);
            for (bool top : {true, false})
                for (double azimuth : kAzimuths) {
                    const Vec out = view(top, azimuth);
                    const slabref::Estimate mc =
                        slabref::trace(slab.reference(), out, (int)(60000 * slabref::kPathScale), 43 + (int)azimuth);
                    ASSERT_LT(mc.total_error, 0.05 / std::sqrt(slabref::kPathScale) * mc.total);
                    slab.rec.octaves = kFitted;
                    const double got = slab.leaving(out);
                    EXPECT_NEAR(got, mc.total, kWithin * mc.total + 2 * mc.total_error)
                        << "depth " << depth << " albedo " << albedo << " azimuth " << azimuth
                        << (top ? " lit" : " shaded");
                    // And far better than single scattering, which misses the
                    // shaded face altogether.
                    slab.rec.octaves = 1;
                    EXPECT_LT(slab.leaving(out), 0.1 * mc.total);
                }
        }
}

TEST_F(CloudPhysical, LightLeavingAgainstLightFallingIn)
{
    // Albedo 1: reflected plus transmitted flux (the direct beam included)
    // over the incident flux cos(60), from thin wisps to thick cloud. The
    // march's flux follows the closed form's (midpoint rule, views that
    // stay inside the fixture); the closed form's, integrated finely enough
    // for the forward peak, never makes light up to the fitted count: the
    // fainter octaves grow only with the light's depth from the face seen
    // and fade near both faces. (Beyond it, at the default b, each further
    // octave adds more than the one before: docs/shaders.md.)
    const struct {
        double depth;
        int octaves;
    } cases[] = {{0.5, 1},       {2, 1},        {10, 1},       {40, 1},       {0.1, kFitted},
                 {0.5, kFitted}, {1, kFitted},  {2, kFitted},  {5, kFitted},  {7, kFitted},
                 {10, kFitted},  {15, kFitted}, {20, kFitted}, {40, kFitted}, {10, 4}};
    std::vector<double> gx, gw;
    slabref::gauss_legendre01(24, gx, gw);
    for (const auto &c : cases) {
        PhysicalSlab *slab = &slab_for(c.depth, 1.0, c.octaves);
        const slabref::Octaves octaves{c.octaves, slab->rec.octave_a, slab->rec.octave_b, slab->rec.octave_c};
        const auto out_at = [](double mu, double phi, bool top) {
            const double s = std::sqrt(1 - mu * mu);
            return Vec{s * std::cos(phi), s * std::sin(phi), top ? mu : -mu};
        };
        double marched = 0, closed = 0;
        const int nm = 6, na = 8;
        for (bool top : {true, false})
            for (int i = 0; i < nm; ++i)
                for (int j = 0; j < na; ++j) {
                    const double mu = (i + 0.5) / nm, phi = 2 * slabref::kPi * (j + 0.5) / na;
                    if (mu < 0.25)
                        continue;  // grazing views would leave the fixture's grid through a side
                    const Vec out = out_at(mu, phi, top);
                    marched += slab->leaving(out) * mu;
                    closed += slabref::octave_sum(slab->reference(), out, octaves) * mu;
                }
        EXPECT_NEAR(marched, closed, 0.03 * closed) << c.depth << ": the march sees the light";
        double flux = std::exp(-c.depth / kSun.z) * kSun.z;
        const int fine = 72;
        for (bool top : {true, false})
            for (size_t i = 0; i < gx.size(); ++i)
                for (int j = 0; j < fine; ++j) {
                    const double phi = 2 * slabref::kPi * (j + 0.5) / fine;
                    flux += slabref::octave_sum(slab->reference(), out_at(gx[i], phi, top), octaves) * gx[i] * gw[i] *
                            (2 * slabref::kPi / fine);
                }
        EXPECT_LT(flux, kSun.z) << c.depth << ", " << c.octaves << " octaves";
        std::printf("depth %g, %d octaves: out / in %.3f\n", c.depth, c.octaves, flux / kSun.z);
    }
}

TEST_F(CloudPhysical, LowerAlbedoIsDarker)
{
    // In proportion for single scattering; more than that over the
    // octaves, whose light has scattered many times.
    for (int octaves : {1, kFitted}) {
        for (bool top : {true, false}) {
            const double b = slab_for(10, 1.0, octaves).leaving(view(top, 90));
            const double d = slab_for(10, 0.5, octaves).leaving(view(top, 90));
            EXPECT_GT(b, 0.0);
            if (octaves == 1)
                EXPECT_NEAR(d, 0.5 * b, 1e-9 * b) << (top ? " top" : " bottom");
            else
                EXPECT_LT(d, 0.5 * b * 0.8) << (top ? " top" : " bottom");
        }
    }
}

TEST_F(CloudPhysical, TheCutoffWaitsForTheFaintestOctave)
{
    // A cutoff transmittance of 0.005 (optical depth 5.3) on the lit face
    // at depth 40: single scattering has all its light by then, the faint
    // octaves gather theirs from far deeper, so the march must go on.
    for (int octaves : {1, kFitted}) {
        PhysicalSlab &slab = slab_for(40, 1.0, octaves);
        const Vec out = view(true, 90);
        const double whole = slab.leaving(out);
        slab.rec.tau_cut = (float)-std::log(0.005);
        const double cut = slab.leaving(out);
        slab.rec.tau_cut = 1e8f;
        EXPECT_NEAR(cut, whole, 0.006 * whole) << octaves << " octaves";
        // What stopping at the first octave's depth would lose.
        if (octaves == kFitted) {
            EXPECT_LT(slab_for(5.3 * std::fabs(out.z), 1.0, kFitted).leaving(out), 0.9 * whole);
        }
    }
}

TEST_F(CloudPhysical, OctavePhasesAndTheAbsentSecondLobe)
{
    GridCloud cloud(2, 2, 2, 1, 1, 1);
    cloud.rec.physical = miTRUE;
    cloud.rec.octaves = 3;
    cloud.rec.octave_c = 0.5;
    cloud.rec.phase_g = 0.8;
    const struct {
        double g2, w2;
    } cases[] = {{0, 0}, {-0.5, 0}, {-0.5, 0.25}, {0.0, 0.5}};
    for (const auto &c : cases)
        for (double mu : {-1.0, -0.3, 0.2, 0.95}) {
            cloud.rec.lobe2_g = c.g2, cloud.rec.lobe2_weight = c.w2;
            double phase[9];
            cloud_octave_phases(&cloud.rec, mu, phase);
            double g = 0.8, g2 = c.g2;
            for (int o = 0; o < 3; ++o, g *= 0.5, g2 *= 0.5) {
                const double expected = (1 - c.w2) * henyey_greenstein(g, mu) + c.w2 * henyey_greenstein(g2, mu);
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(phase[3 * o + ch], expected, 1e-12) << c.g2 << " " << c.w2 << " " << mu;
            }
        }
    // The bow joins the first octave only.
    cloud.rec.lobe2_weight = 0;
    cloud.rec.bow_enabled = 1;
    for (int ch = 0; ch < 3; ++ch) {
        cloud.rec.bow_centre[ch] = -0.75;
        cloud.rec.bow_width[ch] = 0.05;
        cloud.rec.bow_amplitude[ch] = 0.5;
    }
    double phase[9];
    cloud_octave_phases(&cloud.rec, -0.75, phase);
    EXPECT_NEAR(phase[0], henyey_greenstein(0.8, -0.75) + 0.5, 1e-12);
    EXPECT_NEAR(phase[3], henyey_greenstein(0.4, -0.75), 1e-12);
}

TEST_F(CloudPhysical, SkyLightIsDimmedFromAboveAndSoftenedByTheOctaves)
{
    // No sun; sky radiance A. Looking straight down into the slab:
    // A sum_o b^o (1 - e^(-tau (1 + a^o))) / (1 + a^o) / sum_o b^o, with the
    // sky field the path straight up. Without the field (no self-shadowing)
    // an endless cloud that absorbs nothing shows the sky's radiance itself.
    for (int octaves : {1, kFitted}) {
        for (double depth : {0.5, 10.0}) {
            PhysicalSlab *slab = &slab_for(depth, 1.0, octaves);
            slab->rec.ambient_color = miColor{0.2f, 0.3f, 0.5f, 1};
            slab->rec.n_lights = 0;
            std::vector<float> sky(slab->density.size());
            const double up[3] = {0, 0, 1};
            build_extinction_field(&slab->rec, up, sky.data());
            slab->rec.sky_field = sky.data();
            const double p0[3] = {3, 3, PhysicalSlab::H}, down[3] = {0, 0, -1}, behind[3] = {0, 0, 0};
            double out[3];
            march_cloud(&slab->rec, p0, down, behind, 0, nullptr, nullptr, PhysicalSlab::H, out);
            double sum = 0, weights = 0, a = 1, b = 1;
            for (int o = 0; o < octaves; ++o, a *= slab->rec.octave_a, b *= slab->rec.octave_b) {
                sum += b * (1 - std::exp(-depth * (1 + a))) / (1 + a);
                weights += b;
            }
            EXPECT_NEAR(out[2], 0.5 * sum / weights, 0.005 * out[2]) << octaves << " octaves, depth " << depth;

            slab->rec.sky_field = nullptr;
            const double blue[3] = {0.9, 0.9, 0.9};
            march_cloud(&slab->rec, p0, down, blue, 0, nullptr, nullptr, PhysicalSlab::H, out);
            const double t = std::exp(-depth);
            EXPECT_NEAR(out[2], 0.5 * (1 - t) + 0.9 * t, 0.005) << octaves << " octaves, depth " << depth;
        }
    }
}

TEST_F(CloudPhysical, ScalingTheSceneWithItsUnitsKeepsThePicture)
{
    // Liquid water 0.5 g/m3, droplets of 10 um: the slab 100 m thick in
    // metres, or 10000 units of centimetres; the same optical depth 7.5.
    double seen[2];
    for (int k = 0; k < 2; ++k) {
        const double upm = k == 0 ? 1.0 : 100.0, thickness = 100.0 * upm;
        GridCloud cloud(5, 5, 21, 0.25 * thickness, 0.25 * thickness, thickness / 20);
        cloud.fill([](double, double, double) { return 0.5; });
        cloud.rec.physical = miTRUE;
        cloud.rec.octaves = 1;
        const double sigma = 1.5 / (10.0 * upm);
        cloud.set_extinction(sigma, sigma, sigma);
        cloud.rec.ambient_color = miColor{1, 1, 1, 1};
        cloud.rec.refine_step = 0.25f;
        const double p0[3] = {0.5 * thickness, 0.5 * thickness, thickness}, down[3] = {0, 0, -1},
                     behind[3] = {0, 0, 0};
        double out[3];
        march_cloud(&cloud.rec, p0, down, behind, 0, nullptr, nullptr, thickness, out);
        seen[k] = out[0];
    }
    // Equal up to the step count, which rounding may change by one.
    EXPECT_NEAR(seen[1], seen[0], 2e-4 * seen[0]);
    EXPECT_NEAR(seen[0], 1 - std::exp(-7.5), 0.002);

    // And sunlit, self-shadowed, over the octaves and their absorption; a
    // length just short of the slab's keeps the step count off a rounding
    // edge.
    for (int octaves : {1, kFitted}) {
        double lit[2];
        for (int k = 0; k < 2; ++k) {
            const double upm = k == 0 ? 1.0 : 100.0, thickness = 100.0 * upm;
            GridCloud cloud(21, 21, 21, 6 * thickness / 20, 6 * thickness / 20, thickness / 20);
            cloud.fill([](double, double, double) { return 0.5; });
            cloud.rec.physical = miTRUE;
            cloud.rec.octaves = octaves;
            cloud.rec.octave_a = CLOUD_DEFAULT_OCTAVE_EXTINCTION;
            cloud.rec.octave_b = CLOUD_DEFAULT_OCTAVE_CONTRIBUTION;
            cloud.rec.octave_c = CLOUD_DEFAULT_OCTAVE_ECCENTRICITY;
            cloud.rec.phase_g = kCloudG;
            cloud.rec.scatter_color = miColor{0.99f, 0.99f, 0.99f, 1};
            const double sigma = 1.5 / (10.0 * upm);
            cloud.set_extinction(sigma, sigma, sigma);
            cloud.rec.refine_step = 0.25f;
            cloud.fields.assign(1, std::vector<float>(cloud.density.size(), 0.0f));
            cloud.field_pointers.assign(1, cloud.fields[0].data());
            const double sun[3] = {kSun.x, kSun.y, kSun.z};
            build_extinction_field(&cloud.rec, sun, cloud.fields[0].data());
            cloud.rec.n_lights = 1;
            cloud.rec.self_shadow = miTRUE;
            cloud.rec.extinction_fields = cloud.field_pointers.data();
            const double p0[3] = {3 * thickness, 3 * thickness, thickness}, down[3] = {0, 0, -1};
            const double behind[3] = {0, 0, 0}, col[3] = {1, 1, 1}, mu[1] = {-kSun.z};
            double out[3];
            march_cloud(&cloud.rec, p0, down, behind, 1, col, mu, 0.999 * thickness, out);
            lit[k] = out[0];
        }
        EXPECT_GT(lit[0], 0.0);
        EXPECT_NEAR(lit[1], lit[0], 2e-4 * lit[0]) << octaves << " octaves";
    }
}
