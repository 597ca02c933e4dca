// How the default octave parameters were found; not part of the test run.
// Traces the slab reference for the fitted cases (optical depths 10 and 40,
// both faces, and the shaded face at 160; albedo 1, g = 0.84, the sun 60
// degrees from the normal, views 30 degrees from it at azimuths 0, 90, 180)
// and searches a, b, c at six octaves for the smallest worst ratio at
// depths 10 and 40 among the sets that keep the shaded faces at 160 within
// 20%. Build and run (about two minutes):
//   g++ -O2 -std=c++17 -Itests tests/cloud/fit_octaves.cpp -o /tmp/fit_octaves && /tmp/fit_octaves
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cloud/slab_reference.h"

using namespace slabref;

int main(int argc, char **argv)
{
    const int paths = argc > 1 ? std::atoi(argv[1]) : 1000000;
    struct Case {
        double depth, azimuth;
        bool top;
        double full;
    };
    std::vector<Case> cases;
    for (double depth : {10.0, 40.0, 160.0})
        for (double azimuth : {0.0, 90.0, 180.0})
            for (bool top : {true, false}) {
                if (depth == 160.0 && top)
                    continue;
                const Slab slab{depth, 1.0, Phase{0.8415, 0, 0}, direction(60, 0)};
                const int n = depth == 160.0 ? paths / 10 : paths;
                const Estimate e = trace(slab, direction(top ? 30 : 150, azimuth), n, 1234 + (int)azimuth);
                cases.push_back({depth, azimuth, top, e.total});
                std::printf("depth %g azimuth %g %s: %.6f +- %.6f\n", depth, azimuth, top ? "lit" : "shaded", e.total,
                            e.total_error);
            }
    double best = 1e9;
    Octaves chosen;
    for (double a = 0.2; a < 0.5; a += 0.01)
        for (double b = 0.5; b < 0.95; b += 0.005)
            for (double c = 0.3; c <= 0.7001; c += 0.01) {
                const Octaves o{6, a, b, c};
                double worst = 0, deep = 0;
                for (const Case &k : cases) {
                    const Slab slab{k.depth, 1.0, Phase{0.8415, 0, 0}, direction(60, 0)};
                    const double e =
                        std::fabs(std::log(octave_sum(slab, direction(k.top ? 30 : 150, k.azimuth), o) / k.full));
                    (k.depth == 160.0 ? deep : worst) = std::fmax(k.depth == 160.0 ? deep : worst, e);
                }
                if (deep <= std::log(1.2) && worst < best)
                    best = worst, chosen = o;
            }
    std::printf("a %.2f b %.3f c %.2f: worst ratio at depths 10 and 40 %.3f\n", chosen.a, chosen.b, chosen.c,
                std::exp(best));
    for (const Case &k : cases) {
        const Slab slab{k.depth, 1.0, Phase{0.8415, 0, 0}, direction(60, 0)};
        std::printf("depth %g azimuth %g %s: octaves / full %.3f\n", k.depth, k.azimuth, k.top ? "lit" : "shaded",
                    octave_sum(slab, direction(k.top ? 30 : 150, k.azimuth), chosen) / k.full);
    }
}
