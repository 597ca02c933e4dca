// How the default octave parameters were found; not part of the test run.
// Traces the slab reference for the fitted cases (optical depths 10 and 40,
// albedos 1 and 0.99, both faces; g = 0.84, the sun 60 degrees from the
// normal, views 30 degrees from it at azimuths 0, 90, 180) and searches the
// octave count, a, b, c and the absorption factor kappa for the smallest
// worst ratio over all of them; then the same with a = 1/2, whose powers
// the shader takes by squaring. Build and run (about three minutes):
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

Slab slab_of(const Case &k) { return Slab{k.depth, k.albedo, Phase{0.8415, 0, 0}, direction(60, 0)}; }
Vec view_of(const Case &k) { return direction(k.top ? 30 : 150, k.azimuth); }

double worst(const std::vector<Case> &cases, const Octaves &o)
{
    double w = 0;
    for (const Case &k : cases)
        w = std::fmax(w, std::fabs(std::log(octave_sum(slab_of(k), view_of(k), o) / k.full)));
    return w;
}

Octaves search(const std::vector<Case> &cases, double a_from, double a_to)
{
    double best = 1e9;
    Octaves chosen;
    for (int n = 4; n <= 8; ++n)
        for (double a = a_from; a <= a_to + 1e-9; a += 0.02)
            for (double b = 0.3; b < 0.8; b += 0.01)
                for (double c = 0.2; c <= 0.8001; c += 0.02)
                    for (double kappa : {0.4, 0.5, 0.6, 0.7, 0.8}) {
                        const Octaves o{n, a, b, c, kappa};
                        const double w = worst(cases, o);
                        if (w < best)
                            best = w, chosen = o;
                    }
    return chosen;
}

void show(const std::vector<Case> &cases, const Octaves &o)
{
    std::printf("%d octaves, a %.2f b %.2f c %.2f kappa %.1f: worst ratio %.3f\n", o.count, o.a, o.b, o.c, o.kappa,
                std::exp(worst(cases, o)));
    for (const Case &k : cases)
        std::printf("  depth %g albedo %g azimuth %g %s: octaves / full %.3f\n", k.depth, k.albedo, k.azimuth,
                    k.top ? "lit" : "shaded", octave_sum(slab_of(k), view_of(k), o) / k.full);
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
                    const Estimate e = trace(slab_of(k), view_of(k), paths, 1234 + (int)azimuth);
                    k.full = e.total;
                    cases.push_back(k);
                    std::printf("depth %g albedo %g azimuth %g %s: %.6f +- %.6f\n", depth, albedo, azimuth,
                                top ? "lit" : "shaded", e.total, e.total_error);
                }
    show(cases, search(cases, 0.3, 0.7));
    show(cases, search(cases, 0.5, 0.5));
}
