/*
 * Builds a density grid for one frame of a synthetic cloud. A seeded generator first sets up the
 * noise permutation and then places a handful of spheres; each node is warped by noise, measured
 * against the spheres, eroded by billows and shaded by height. A last pass scales the grid to the
 * requested peak. The seed fixes the shape and the frame number enters only through a vertical
 * drift of the noise, so frames with equal parameters show the same cloud evolving.
 */
#include "tools/cumulus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "tools/file_io.h"

namespace zel::tools {

namespace {

// Splitmix64: the state advances by a fixed step and the output is a scrambled copy of it, so the
// sequence depends on the starting state alone.
std::uint64_t next(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, which gives a
// value in [0, 1).
double uniform(std::uint64_t &state) { return double(next(state) >> 11) * (1.0 / 9007199254740992.0); }

// Gradient noise with its own seeded permutation, so the same seed gives the same
// cloud on every platform (library distributions are not portable).
class Noise {
public:
    explicit Noise(std::uint64_t seed)
    {
        std::array<int, 256> p;
        for (int i = 0; i < 256; ++i)
            p[i] = i;
        std::uint64_t s = seed;
        // Fisher-Yates shuffle: entry i is swapped with one of the entries 0 to i.
        for (int i = 255; i > 0; --i)
            std::swap(p[i], p[next(s) % std::uint64_t(i + 1)]);
        // The table is stored twice so that sums need no wrapping: the largest index used is 255 +
        // 255 + 1 = 511.
        for (int i = 0; i < 512; ++i)
            perm_[i] = p[i & 255];
    }
    double operator()(double x, double y, double z) const
    {
        const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
        // The mask also wraps negative cells, -1 becoming 255, so the lattice repeats every 256
        // cells.
        const int X = int(fx) & 255, Y = int(fy) & 255, Z = int(fz) & 255;
        x -= fx, y -= fy, z -= fz;
        const double u = fade(x), v = fade(y), w = fade(z);
        const int A = perm_[X] + Y, AA = perm_[A] + Z, AB = perm_[A + 1] + Z;
        const int B = perm_[X + 1] + Y, BA = perm_[B] + Z, BB = perm_[B + 1] + Z;
        return lerp(w,
                    lerp(v, lerp(u, grad(perm_[AA], x, y, z), grad(perm_[BA], x - 1, y, z)),
                         lerp(u, grad(perm_[AB], x, y - 1, z), grad(perm_[BB], x - 1, y - 1, z))),
                    lerp(v, lerp(u, grad(perm_[AA + 1], x, y, z - 1), grad(perm_[BA + 1], x - 1, y, z - 1)),
                         lerp(u, grad(perm_[AB + 1], x, y - 1, z - 1), grad(perm_[BB + 1], x - 1, y - 1, z - 1))));
    }
    double fbm(double x, double y, double z, int octaves) const
    {
        double sum = 0, amp = 0.5;
        // The noise is 0 at lattice points. A factor of exactly 2 would make the octaves share
        // those zeros at whole coordinates; 2.03 moves them apart.
        for (int o = 0; o < octaves; ++o, x *= 2.03, y *= 2.03, z *= 2.03, amp *= 0.5)
            sum += amp * (*this)(x, y, z);
        return sum;
    }
    // Sum of |noise|: the rounded, cauliflower-like lumps of a cumulus top.
    double billows(double x, double y, double z, int octaves) const
    {
        double sum = 0, amp = 0.5;
        for (int o = 0; o < octaves; ++o, x *= 2.1, y *= 2.1, z *= 2.1, amp *= 0.5)
            sum += amp * std::fabs((*this)(x, y, z));
        return sum;
    }

private:
    // The slope and curvature of this curve are 0 at t = 0 and t = 1, so neighbouring cells join
    // without creases.
    static double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
    static double lerp(double t, double a, double b) { return a + t * (b - a); }
    static double grad(int h, double x, double y, double z)
    {
        h &= 15;
        const double u = h < 8 ? x : y, v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
        return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
    }
    std::array<int, 512> perm_;
};

struct Blob {
    double x, y, z, r;
};

}  // namespace

DensityGrid make_cumulus(const CumulusParams &p)
{
    for (int n : {p.nx, p.ny, p.nz})
        if (n < 8 || n > 1024)
            throw ToolError("--res: each axis needs 8 to 1024 nodes");
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(p.coverage > 0.0 && p.coverage <= 1.0))
        throw ToolError("--coverage must lie in (0, 1]");
    if (!(p.lwc_max > 0.0) || !std::isfinite(p.lwc_max))
        throw ToolError("--lwc-max must be a positive number of g/m³");

    // Cubic cells: unit length is the longest axis.
    const double m = std::max({p.nx, p.ny, p.nz});
    // For 128 x 128 x 96 nodes the box is 1 x 1 x 0.75, the base lies at 0.09 and the ceiling at
    // 0.69.
    const double ex = p.nx / m, ey = p.ny / m, ez = p.nz / m;
    const double base = 0.12 * ez, ceiling = 0.92 * ez;

    std::uint64_t rng = p.seed ^ 0x5eedc1a0d5ULL;
    // The order of draws from rng is part of the result: noise seed, blob count, then the values
    // of each blob. An added or moved draw changes the cloud of every seed.
    const Noise noise(next(rng));
    const int blob_count = 5 + int(next(rng) % 5);
    std::vector<Blob> blobs;
    const double footprint = std::min(ex, ey);
    for (int b = 0; b < blob_count; ++b) {
        Blob blob;
        // The first blob is the central tower; the others cluster round it.
        const double spread = b == 0 ? 0.1 : 0.6;
        blob.r = p.coverage * footprint * (b == 0 ? 0.3 : 0.14 + 0.1 * uniform(rng));
        blob.x = ex / 2 + (uniform(rng) - 0.5) * spread * ex * p.coverage;
        blob.y = ey / 2 + (uniform(rng) - 0.5) * spread * ey * p.coverage;
        // The tower's top lies 1.55 radii above the base and the other blobs' at most 1.6, so
        // dividing by 1.7 keeps them all under the ceiling before warping.
        blob.r = std::min(blob.r, (ceiling - base) / 1.7);
        blob.z = base + blob.r * (b == 0 ? 0.55 : 0.25 + 0.35 * uniform(rng));
        blobs.push_back(blob);
    }
    double top = base;
    for (const Blob &b : blobs)
        top = std::max(top, b.z + b.r);

    DensityGrid grid(p.nx, p.ny, p.nz);
    const double drift = p.churn * p.frame;
    const double cell = 1.0 / m;
    double peak = 0.0;
    for (int i = 0; i < p.nx; ++i)
        for (int j = 0; j < p.ny; ++j)
            for (int k = 0; k < p.nz; ++k) {
                const double x = (i + 0.5) * cell, y = (j + 0.5) * cell, z = (k + 0.5) * cell;
                if (z < base)
                    continue;  // the flat condensation level
                // Domain warp: bends the blobs out of their spheres.
                const double wx = x + 0.06 * noise.fbm(3 * x + 11.3, 3 * y, 3 * z - drift, 3);
                const double wy = y + 0.06 * noise.fbm(3 * x, 3 * y + 7.1, 3 * z - drift, 3);
                const double wz = z + 0.04 * noise.fbm(3 * x - 5.7, 3 * y, 3 * z + 3.9 - drift, 3);
                double shape = -1.0;
                for (const Blob &b : blobs) {
                    const double dx = (wx - b.x) / b.r, dy = (wy - b.y) / b.r;
                    // Flattened below the centre so the blobs sit on the base.
                    const double dz = (wz - b.z) / (wz < b.z ? 0.8 * b.r : b.r);
                    // 1 at a blob's centre, 0 on its surface and negative outside; the maximum
                    // merges the blobs into one body.
                    shape = std::max(shape, 1.0 - std::sqrt(dx * dx + dy * dy + dz * dz));
                }
                const double height = (z - base) / (top - base);
                // Billows eat into the outer layer, more towards the top.
                shape += (0.35 + 0.6 * height) * (noise.billows(7 * x, 7 * y, 7 * z - 3 * drift, 4) - 0.28);
                if (shape <= 0.0)
                    continue;
                const double edge = std::min(1.0, shape / 0.08);
                // Liquid water grows with height above the base, as in rising air.
                double v = edge * (0.35 + 0.65 * std::min(1.0, height));
                // No density on the faces of the box: a cut cloud shows its cut.
                const int border = std::min({i, j, k, p.nx - 1 - i, p.ny - 1 - j, p.nz - 1 - k});
                // The outermost nodes get 0, the next two layers 1/3 and 2/3, and the fourth layer
                // inwards the full value.
                v *= std::min(1.0, border / 3.0);
                grid.at(i, j, k) = float(v);
                peak = std::max(peak, v);
            }
    // Each frame is scaled by its own peak, so the densest node of every frame that has cloud
    // reaches lwc_max. An empty cloud skips the division by zero, and the min absorbs rounding
    // above the limit.
    if (peak > 0.0)
        for (float &v : grid.values)
            v = float(std::min(p.lwc_max, v * (p.lwc_max / peak)));
    return grid;
}

}  // namespace zel::tools
