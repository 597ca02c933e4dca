// How the default octave parameters were found; not part of the test run.
// Traces the slab reference for the fitted cases (optical depths 10 and 40,
// albedos 1 and 0.99, both faces; g = 0.84, the sun 60 degrees from the
// normal, views 30 degrees from it at azimuths 0, 90, 180) and searches the
// octave count, b, c and the absorption factor kappa (a = 1/2, whose
// powers the shader takes by squaring, and the growth rate 0.625 = 1/2 +
// 1/8, which it takes from two of them) for the smallest worst
// error over all of them among the sets that make no light: with albedo 1
// the flux leaving the slab, over every direction and the direct beam
// included, stays below the flux falling in at every optical depth from
// 0.1 to 40. Build and run (a few minutes):
//   g++ -O2 -std=c++17 -Itests tests/cloud/fit_octaves.cpp -o /tmp/fit_octaves && /tmp/fit_octaves
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cloud/slab_reference.h"

using namespace slabref;

namespace {

struct Case {
    double depth, albedo, azimuth;
    bool top;
    double full;
};

const double kG = 0.8415;
const Vec kSun = direction(60, 0);

Slab slab_of(double depth, double albedo) { return Slab{depth, albedo, Phase{kG, 0, 0}, kSun}; }
Vec view_of(const Case &k) { return direction(k.top ? 30 : 150, k.azimuth); }

double worst(const std::vector<Case> &cases, const Octaves &o)
{
    double w = 0;
    for (const Case &k : cases)
        w = std::fmax(w, std::fabs(octave_sum(slab_of(k.depth, k.albedo), view_of(k), o) / k.full - 1));
    return w;
}

// Out over in for albedo 1: Gauss-Legendre in the cosine, the midpoint
// rule in azimuth (fine enough for the forward peak).
double flux_ratio(double depth, const Octaves &o)
{
    static std::vector<double> x, w;
    if (x.empty())
        gauss_legendre01(24, x, w);
    const Slab slab = slab_of(depth, 1.0);
    const int na = 72;
    double flux = std::exp(-depth / kSun.z) * kSun.z;
    for (bool top : {true, false})
        for (size_t i = 0; i < x.size(); ++i)
            for (int j = 0; j < na; ++j) {
                const double phi = 2 * kPi * (j + 0.5) / na, s = std::sqrt(1 - x[i] * x[i]);
                const Vec out{s * std::cos(phi), s * std::sin(phi), top ? x[i] : -x[i]};
                flux += octave_sum(slab, out, o) * x[i] * w[i] * (2 * kPi / na);
            }
    return flux / kSun.z;
}

const double kDepths[] = {0.1, 0.25, 0.5, 1, 1.5, 2, 3, 5, 7, 10, 15, 20, 30, 40};

double most_light(const Octaves &o)
{
    double m = 0;
    for (double d : kDepths)
        m = std::fmax(m, flux_ratio(d, o));
    return m;
}

Octaves search(const std::vector<Case> &cases)
{
    double best = 1e9;
    Octaves chosen;
    for (int n = 6; n <= 8; ++n)
        for (double b = 0.50; b <= 0.7501; b += 0.01)
            for (double c = 0.40; c <= 0.6501; c += 0.005)
                for (double kappa = 0.4; kappa <= 0.7001; kappa += 0.05) {
                    const Octaves o{n, 0.5, b, c, kappa, 0.625};
                    const double w = worst(cases, o);
                    // The flux only for sets that would win.
                    if (w < best && most_light(o) < 0.995)
                        best = w, chosen = o;
                }
    return chosen;
}

void show(const std::vector<Case> &cases, const Octaves &o)
{
    std::printf("%d octaves, a %.2f b %.2f c %.3f kappa %.2f growth %.2f: worst error %.3f\n", o.count, o.a, o.b, o.c,
                o.kappa, o.growth, worst(cases, o));
    for (const Case &k : cases)
        std::printf("  depth %g albedo %g azimuth %g %s: octaves / full %.3f\n", k.depth, k.albedo, k.azimuth,
                    k.top ? "lit" : "shaded", octave_sum(slab_of(k.depth, k.albedo), view_of(k), o) / k.full);
    for (double d : kDepths)
        std::printf("  depth %g: out / in %.3f\n", d, flux_ratio(d, o));
}

}  // namespace

int main(int argc, char **argv)
{
    const int paths = argc > 1 ? std::atoi(argv[1]) : 1000000;
    std::vector<Case> cases;
    for (double depth : {10.0, 40.0})
        for (double albedo : {1.0, 0.99})
            for (double azimuth : {0.0, 90.0, 180.0})
                for (bool top : {true, false}) {
                    Case k{depth, albedo, azimuth, top, 0};
                    const Estimate e = trace(slab_of(depth, albedo), view_of(k), paths, 1234 + (int)azimuth);
                    k.full = e.total;
                    cases.push_back(k);
                    std::printf("depth %g albedo %g azimuth %g %s: %.6f +- %.6f\n", depth, albedo, azimuth,
                                top ? "lit" : "shaded", e.total, e.total_error);
                }
    show(cases, search(cases));
}
