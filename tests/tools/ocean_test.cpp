// The FFT sea: determinism, the same sea at every resolution, exact loops,
// physical wave heights, travel with the wind, and the dispersion relation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "framework/constants.h"
#include "tools/file_io.h"
#include "tools/ocean_synth.h"

using namespace zel::tools;

namespace {

constexpr double g = 9.81;
constexpr double pi = ZEL_PI;

SeaState pm(double wind)
{
    SeaState s;
    s.spectrum = SpectrumKind::pierson_moskowitz;
    s.wind = wind;
    return s;
}

OceanGrid tile(int n, double size, std::uint64_t seed = 1)
{
    OceanGrid t;
    t.resolution = n;
    t.size = size;
    t.seed = seed;
    return t;
}

double rms(const std::vector<float> &h)
{
    double m = 0, s = 0;
    for (float v : h)
        m += v;
    m /= double(h.size());
    for (float v : h)
        s += (v - m) * (v - m);
    return std::sqrt(s / double(h.size()));
}

// Correlation of b with a moved by (sx, sy) cells: b(x) against a(x - s).
double shifted_correlation(const std::vector<float> &a, const std::vector<float> &b, int n, int sx, int sy)
{
    double ab = 0, aa = 0, bb = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double va = a[std::size_t(((y - sy + n) % n) * n + (x - sx + n) % n)],
                         vb = b[std::size_t(y * n + x)];
            ab += va * vb, aa += va * va, bb += vb * vb;
        }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(OceanSynth, SameSeedSameSeaOtherSeedOtherSea)
{
    OceanSynth a(pm(10), tile(64, 256, 5)), b(pm(10), tile(64, 256, 5)), c(pm(10), tile(64, 256, 6));
    const std::vector<float> fa = a.frame(3);
    EXPECT_EQ(fa, b.frame(3));
    const std::vector<float> fc = c.frame(3);
    EXPECT_LT(std::fabs(shifted_correlation(fa, fc, 64, 0, 0)), 0.3);
}

TEST(OceanSynth, CoarserGridSeesTheSameSeaAtSharedPoints)
{
    // Resolution only adds shorter waves; the shared points differ by their small energy.
    for (int frame : {0, 40}) {
        OceanSynth coarse(pm(10), tile(256, 256, 9)), fine(pm(10), tile(512, 256, 9));
        const std::vector<float> c = coarse.frame(frame), f = fine.frame(frame);
        double diff = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const double d = c[std::size_t(y * 256 + x)] - f[std::size_t((2 * y) * 512 + 2 * x)];
                diff += d * d;
            }
        diff = std::sqrt(diff / (256.0 * 256.0));
        EXPECT_LT(diff, 0.05 * rms(c)) << "frame " << frame << ": rms difference " << diff << " of rms " << rms(c);
    }
}

TEST(OceanSynth, LoopRepeatsExactlyAndMovesInBetween)
{
    OceanGrid t = tile(64, 128, 3);
    t.fps = 24;
    t.loop_seconds = 2.0;  // 48 frames
    OceanSynth looped(pm(8), t);
    ASSERT_EQ(looped.loop_frames(), 48);
    const std::vector<float> f5 = looped.frame(5);
    EXPECT_EQ(f5, looped.frame(53));
    EXPECT_EQ(f5, looped.frame(5 + 10 * 48));
    EXPECT_LT(shifted_correlation(f5, looped.frame(17), 64, 0, 0), 0.9);  // a quarter loop later: a different sea

    OceanSynth free(pm(8), tile(64, 128, 3));
    const std::vector<float> free5 = free.frame(5);
    EXPECT_NE(free5, free.frame(53));
}

TEST(OceanSynth, FramesMatchTheSumOfWavesInEitherMode)
{
    // Each frame against the waves summed directly in double precision, in frame orders that
    // take both the stepping and the direct way to a loop's phases.
    const int n = 16;
    const double size = 40;
    const SeaState sea = pm(6);
    const auto reference = [&](double t, int x, int y, double loop) {
        const double dk = 2 * pi / size;
        double h = 0;
        for (int b = -n / 2 + 1; b < n / 2; ++b)
            for (int a = -n / 2 + 1; a < n / 2; ++a) {
                if (a == 0 && b == 0)
                    continue;
                const double kx = a * dk, ky = b * dk;
                double w = wave_frequency(sea, std::hypot(kx, ky));
                if (loop > 0)
                    w = std::round(w * loop / (2 * pi)) * 2 * pi / loop;
                const std::complex<double> h0 = wave_phase(1, a, b) *
                                                std::sqrt(directional_spectrum(sea, kx, ky) * dk * dk / 2);
                const std::complex<double> e =
                    std::exp(std::complex<double>(0, kx * x * size / n + ky * y * size / n - w * t));
                h += 2 * (h0 * e).real();  // the wave and its mirror image conj(h0(-k)) e^{...}
            }
        return h;
    };
    for (double loop : {0.0, 2.0}) {
        OceanGrid t = tile(n, size);
        t.fps = 24;
        t.loop_seconds = loop;
        OceanSynth synth(sea, t);
        for (int frame : {5, 6, 7, 30, 3, 4, 1000}) {
            const std::vector<float> h = synth.frame(frame);
            double worst = 0, scale = 0;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const double want = reference(frame / 24.0, x, y, loop);
                    worst = std::max(worst, std::fabs(h[std::size_t(y * n + x)] - want));
                    scale = std::max(scale, std::fabs(want));
                }
            EXPECT_LT(worst, 2e-5 * scale) << "loop " << loop << " frame " << frame;
        }
    }
}

TEST(OceanSynth, FastSineAndCosineAreFloatAccurate)
{
    double worst = 0;
    for (int i = -200000; i <= 200000; ++i) {
        const float r = float(pi * i / 200000.0);
        float s, c;
        sincos_of_reduced(r, s, c);
        worst = std::max({worst, std::fabs(s - std::sin(double(r))), std::fabs(c - std::cos(double(r)))});
    }
    EXPECT_LT(worst, 2.5e-7);
}

TEST(OceanSynth, ShortLoopsReportWhatTheyCostAndTheShortestGoodOne)
{
    // A 7 m/s sea peaks at about 4.5 s: a 2 s loop rounds most of its energy to standing or
    // doubled waves.
    OceanGrid t = tile(64, 128, 3);
    t.fps = 24;
    t.loop_seconds = 2.0;
    const OceanSynth short_loop(pm(7), t);
    EXPECT_GT(short_loop.loop_frequency_error(), 0.5);
    EXPECT_GT(short_loop.loop_frozen_variance(), 0.4);
    const std::int64_t good = short_loop.shortest_good_loop_frames();
    ASSERT_GT(good, 48);
    t.loop_seconds = double(good) / t.fps;
    const OceanSynth good_loop(pm(7), t);
    EXPECT_LT(good_loop.loop_frequency_error(), 0.1);
    EXPECT_LT(good_loop.loop_frozen_variance(), 0.05);
    t.loop_seconds = double(good - 1) / t.fps;
    EXPECT_GE(OceanSynth(pm(7), t).loop_frequency_error(), 0.1);
    // Under 10 % the mean error of rounding to whole cycles is about Tp / (4 T).
    const double peak_period = 2 * pi / peak_frequency(pm(7));
    EXPECT_GT(good / t.fps, 2.0 * peak_period);
    EXPECT_LT(good / t.fps, 5.0 * peak_period);
}

TEST(OceanSynth, LoopMustSpanWholeFrames)
{
    OceanGrid t = tile(16, 64);
    t.loop_seconds = 1.01;
    EXPECT_THROW(OceanSynth(pm(5), t), ToolError);
    t.loop_seconds = 0.5;
    EXPECT_NO_THROW(OceanSynth(pm(5), t));
}

TEST(OceanSynth, RefusesBadGrids)
{
    for (int n : {0, 2, 7, 63, 16384})
        EXPECT_THROW(OceanSynth(pm(5), tile(n, 64)), ToolError) << n;
    EXPECT_THROW(OceanSynth(pm(5), tile(16, 0)), ToolError);
    EXPECT_THROW(OceanSynth(pm(5), tile(16, -3)), ToolError);
}

TEST(OceanSpectrum, FullyDevelopedSeaHeightFollowsTheWind)
{
    // Pierson–Moskowitz: Hs = 2 √(α/β) U²/g ≈ 0.21 U²/g with the wind U at 19.5 m, 6 % above
    // the 10 m wind the tool takes; the realisation on a tile of about ten peak wavelengths lies
    // within 10 % of it.
    for (double wind : {5.0, 10.0, 15.0}) {
        const double u = wind_at_height(wind, 19.5);
        EXPECT_NEAR(u / wind, 1.06, 0.005);
        const double expected = 0.21 * u * u / g;
        EXPECT_NEAR(spectrum_significant_height(pm(wind)), expected, 0.01 * expected) << wind;
        EXPECT_NEAR(fully_developed_height(pm(wind)), expected, 0.01 * expected) << wind;
        const double size = 10 * 0.833 * u * u;
        for (std::uint64_t seed : {1u, 2u}) {
            OceanSynth sea(pm(wind), tile(512, size, seed));
            const double hs = 4 * rms(sea.frame(0));
            EXPECT_NEAR(hs, expected, 0.10 * expected) << "wind " << wind << " seed " << seed;
        }
    }
}

TEST(OceanSpectrum, OtherSpectraHaveTheirKnownHeights)
{
    SeaState phillips = pm(10);
    phillips.spectrum = SpectrumKind::phillips;
    // α/2 k⁻³ with the e^{-1/(kL)²} cut-off integrates to α L²/4: Hs = 2 √α U²/g.
    EXPECT_NEAR(spectrum_significant_height(phillips), 2 * std::sqrt(0.0081) * 100 / g, 0.002);
}

TEST(OceanSpectrum, FetchLimitedSeaGrowsTowardTheFullyDevelopedOneAndNeverBeyond)
{
    // The fetch law g Hs / U10² = 1.6e-3 (g F / U10²)^½ until the sea is fully developed: a
    // 10 m/s wind over 100 km gives about 1.6 m.
    const auto sea = [](double wind, double fetch_km, SpectrumKind kind) {
        SeaState j = pm(wind);
        j.spectrum = kind;
        j.fetch_km = fetch_km;
        return j;
    };
    const double at_100km = spectrum_significant_height(sea(10, 100, SpectrumKind::jonswap));
    EXPECT_NEAR(at_100km, 1.6e-3 * std::sqrt(g * 100e3 / 100) * 100 / g, 0.01 * at_100km);
    EXPECT_NEAR(at_100km, 1.6, 0.05);
    for (SpectrumKind kind : {SpectrumKind::jonswap, SpectrumKind::tma})
        for (double wind : {3.0, 10.0, 25.0}) {
            const double full = spectrum_significant_height(pm(wind));
            double previous = 0;
            for (double fetch_km : {1.0, 5.0, 20.0, 80.0, 300.0, 1000.0, 5000.0, 1e5}) {
                SeaState s = sea(wind, fetch_km, kind);
                s.depth = 1e4;  // deep: TMA is JONSWAP
                const double hs = spectrum_significant_height(s);
                const double law = std::min(1.6e-3 * std::sqrt(g * fetch_km * 1000 / (wind * wind)) * wind * wind / g,
                                            full);
                EXPECT_NEAR(hs, law, 0.01 * law) << wind << " m/s over " << fetch_km << " km";
                EXPECT_LE(hs, full * 1.005) << wind << " m/s over " << fetch_km << " km";
                EXPECT_GE(hs, previous) << wind << " m/s over " << fetch_km << " km";
                previous = hs;
            }
            EXPECT_NEAR(previous, full, 0.01 * full) << wind;  // a long enough fetch is fully developed
        }
}

TEST(OceanSpectrum, ShallowWaterDampsTmaAndDeepWaterDoesNot)
{
    SeaState j = pm(12);
    j.spectrum = SpectrumKind::jonswap;
    j.fetch_km = 50;
    SeaState t = j;
    t.spectrum = SpectrumKind::tma;
    t.depth = 1000;
    EXPECT_NEAR(spectrum_significant_height(t), spectrum_significant_height(j), 0.01 * spectrum_significant_height(j));
    t.depth = 3;
    EXPECT_LT(spectrum_significant_height(t), 0.8 * spectrum_significant_height(j));
}

TEST(OceanSpectrum, DispersionHasItsDeepAndShallowLimits)
{
    SeaState deep = pm(10), shallow = pm(10);
    shallow.depth = 2.0;
    const double k_long = 0.005, k_short = 10.0;
    // Shallow: phase and group speed √(g h); deep: phase √(g/k), group half of it.
    EXPECT_NEAR(wave_frequency(shallow, k_long) / k_long, std::sqrt(g * 2.0), 1e-3);
    EXPECT_NEAR(group_speed(shallow, k_long), std::sqrt(g * 2.0), 1e-3);
    EXPECT_NEAR(wave_frequency(deep, k_short) / k_short, std::sqrt(g / k_short), 1e-9);
    EXPECT_NEAR(group_speed(deep, k_short), 0.5 * std::sqrt(g / k_short), 1e-9);
    // Short waves do not feel a bottom 2 m down.
    EXPECT_NEAR(wave_frequency(shallow, k_short), wave_frequency(deep, k_short), 1e-6);
}

TEST(OceanSpectrum, SpreadingKeepsTheEnergy)
{
    for (double alignment : {0.0, 1.0, 2.0, 7.5})
        for (double damping : {0.0, 0.5, 1.0}) {
            SeaState s = pm(10);
            s.alignment = alignment;
            s.damping = damping;
            const int steps = 20000;
            double sum = 0;
            for (int i = 0; i < steps; ++i)
                sum += spreading(s, -pi + (i + 0.5) * 2 * pi / steps);
            EXPECT_NEAR(sum * 2 * pi / steps, 1.0, 1e-4) << alignment << " " << damping;
        }
}

TEST(OceanSynth, WavesRunWithTheWind)
{
    struct Case {
        double direction;
        int sx, sy;
    };
    // In one second a 10 m/s sea's dominant waves (phase speed g/ω_p ≈ 11.4 m/s) move
    // about 23 cells of 0.5 m, a quarter of their length.
    for (const Case &c : {Case{0, 23, 0}, Case{90, 0, 23}, Case{180, -23, 0}}) {
        SeaState s = pm(10);
        s.direction_deg = c.direction;
        s.damping = 1.0;
        s.alignment = 6;
        OceanGrid t = tile(256, 128, 4);
        t.fps = 1;
        OceanSynth sea(s, t);
        const std::vector<float> a = sea.frame(10), b = sea.frame(11);
        const double with = shifted_correlation(a, b, 256, c.sx, c.sy);
        const double against = shifted_correlation(a, b, 256, -c.sx, -c.sy);
        EXPECT_GT(with, against + 0.3) << "direction " << c.direction << ": " << with << " vs " << against;
    }
}

TEST(OceanSynth, TileIsPeriodicAndLevel)
{
    OceanSynth sea(pm(10), tile(128, 200, 8));
    const std::vector<float> h = sea.frame(1);
    const int n = 128;
    double inner = 0, seam = 0, mean = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x + 1 < n; ++x)
            inner += std::fabs(h[std::size_t(y * n + x + 1)] - h[std::size_t(y * n + x)]);
        seam += std::fabs(h[std::size_t(y * n)] - h[std::size_t(y * n + n - 1)]);
        for (int x = 0; x < n; ++x)
            mean += h[std::size_t(y * n + x)];
    }
    inner /= double(n * (n - 1));
    seam /= n;
    // Across the seam the surface steps no more than between any two neighbours.
    EXPECT_NEAR(seam / inner, 1.0, 0.3);
    EXPECT_NEAR(mean / (n * n), 0.0, 1e-3 * rms(h));
}
