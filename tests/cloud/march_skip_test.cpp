// The march that skips empty space and shares exps between bands against
// the plain march it replaced: the same light on a spread of rays through
// dense, sparse and faint grids, with and without lights, refinement,
// coloured bands and the bow; and the block grid that decides the skips.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "cloud/cloud_march.h"
#include "cloud/density_blocks.h"
#include "cloud/extinction_field.h"
#include "cloud_test_support.h"
#include "march_reference.h"
#include "support/host_test.h"

using cloudtest::GridCloud;

namespace {

using Density = std::function<double(double, double, double)>;

struct Grid {
    const char *name;
    int n[3];
    double h[3];
    float threshold;
    Density density;
};

struct Look {
    const char *name;
    double sigma[3];
    miColor ambient, scatter;
    float refine_step, refine_threshold, cutoff_depth;
    bool bow;
    int lights;
};

double blob(double x, double y, double z, double cx, double cy, double cz, double r)
{
    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
    return std::exp(-d2 / (2 * r * r));
}

const Grid kGrids[] = {
    {"dense blobs",
     {24, 20, 28},
     {0.5, 0.5, 0.5},
     0.01f,
     [](double x, double y, double z) { return 1.5 * blob(x, y, z, 6, 5, 7, 2.5) + blob(x, y, z, 3, 6, 9, 1.5); }},
    // A few isolated specks in a large empty grid: most blocks are empty,
    // and the specks sit on block faces and corners.
    {"sparse specks",
     {41, 37, 33},
     {0.25, 0.3, 0.2},
     0.05f,
     [](double x, double y, double z) {
         const double specks[4][3] = {{1.0, 1.2, 0.8}, {2.0, 6.0, 3.2}, {7.5, 3.0, 1.6}, {10.0, 10.8, 6.4}};
         double rho = 0;
         for (const auto &s : specks)
             rho += std::fabs(x - s[0]) < 0.3 && std::fabs(y - s[1]) < 0.35 && std::fabs(z - s[2]) < 0.25 ? 2.0 : 0.0;
         return rho;
     }},
    // A haze everywhere just below the threshold around one dense core:
    // blocks of haze alone are skipped though their density is not 0.
    {"faint haze",
     {30, 30, 30},
     {1, 1, 1},
     0.2f,
     [](double x, double y, double z) { return 0.19 + 3.0 * (blob(x, y, z, 18, 14, 15, 4.0) > 0.5); }},
    // Negative densities (a file's range may start below 0) and a
    // threshold of 0: nothing may be skipped that the plain march counts.
    {"negative and zero threshold",
     {16, 18, 14},
     {1, 0.7, 1.3},
     0.0f,
     [](double x, double y, double z) { return blob(x, y, z, 8, 6, 9, 3) - 0.3 * blob(x, y, z, 4, 4, 4, 2); }},
};

const Look kLooks[] = {
    {"grey, ambient only", {2, 2, 2}, {0.3f, 0.3f, 0.3f, 1}, {1, 1, 1, 1}, 1.0f, 0.0f, 1e8f, false, 0},
    {"grey bands, one light, refined",
     {1.5, 1.5, 1.5},
     {0.2f, 0.25f, 0.3f, 1},
     {0.9f, 0.9f, 0.9f, 1},
     0.25f,
     0.02f,
     1e8f,
     false,
     1},
    {"coloured bands, two lights, refined",
     {1.0, 0.5, 2.0},
     {0.3f, 0.2f, 0.1f, 1},
     {1.0f, 0.9f, 0.8f, 1},
     0.3f,
     0.05f,
     1e8f,
     false,
     2},
    {"black ambient, bow, grey bands", {3, 3, 3}, {0, 0, 0, 1}, {1.2f, 1.2f, 1.2f, 1}, 0.5f, 0.0f, 1e8f, true, 2},
    {"black ambient, coloured scatter, cutoff",
     {2, 2, 2},
     {0, 0, 0, 1},
     {0.8f, 1.0f, 1.1f, 1},
     1.0f,
     0.0f,
     1.5f,
     false,
     3},
    // An opaque band (mean free path 0) beside finite ones.
    {"opaque red", {1e8, 1, 1}, {0.1f, 0.2f, 0.3f, 1}, {1, 1, 1, 1}, 0.25f, 0.1f, 1e8f, false, 1},
};

struct Ray {
    double p0[3], dir[3], d;
};

// Rays from inside, from outside across the box, grazing its faces, and
// along the axes, with lengths up to beyond the sample cap.
std::vector<Ray> rays_for(const cloud_instance &r, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    double ext[3];
    for (int a = 0; a < 3; ++a)
        ext[a] = r.cell[a] * (r.grid_dims[a] - 1);
    std::vector<Ray> rays;
    for (int i = 0; i < 120; ++i) {
        Ray ray{};
        double n = 0;
        for (int a = 0; a < 3; ++a) {
            ray.p0[a] = (u(gen) * 1.4 - 0.2) * ext[a];
            ray.dir[a] = u(gen) * 2 - 1;
            n += ray.dir[a] * ray.dir[a];
        }
        for (double &c : ray.dir)
            c /= std::sqrt(n);
        ray.d = u(gen) * 2.0 * (ext[0] + ext[1] + ext[2]);
        rays.push_back(ray);
    }
    for (int a = 0; a < 3; ++a) {
        Ray ray{};
        for (int b = 0; b < 3; ++b)
            ray.p0[b] = 0.5 * ext[b];
        ray.p0[a] = 0;
        ray.dir[a] = 1;
        ray.d = ext[a];
        rays.push_back(ray);
        ray.p0[(a + 1) % 3] = 0;  // along an edge of the box
        rays.push_back(ray);
    }
    // Rays through nodes that hold density, from anywhere: sparse grids
    // are met too.
    std::vector<std::array<double, 3>> dense;
    for (int i = 0; i < r.grid_dims[0]; ++i)
        for (int j = 0; j < r.grid_dims[1]; ++j)
            for (int k = 0; k < r.grid_dims[2]; ++k)
                if (r.density[((size_t)i * r.grid_dims[1] + j) * r.grid_dims[2] + k] > r.density_threshold)
                    dense.push_back({i * r.cell[0], j * r.cell[1], k * r.cell[2]});
    for (int i = 0; i < 60 && !dense.empty(); ++i) {
        const auto &target = dense[gen() % dense.size()];
        Ray ray{};
        double n = 0;
        for (int a = 0; a < 3; ++a) {
            ray.p0[a] = (u(gen) * 1.4 - 0.2) * ext[a];
            ray.dir[a] = target[a] + 0.3 * r.cell[a] * (u(gen) - 0.5) - ray.p0[a];
            n += ray.dir[a] * ray.dir[a];
        }
        n = std::sqrt(n);
        for (double &c : ray.dir)
            c /= n;
        ray.d = 2 * n;
        rays.push_back(ray);
    }
    Ray capped{{0.1, 0.1, 0.1}, {0.6, 0.64, 0.48}, 2600.0 * std::min({r.cell[0], r.cell[1], r.cell[2]})};
    rays.push_back(capped);
    return rays;
}

class MarchSkip : public HostTest {};

}  // namespace

TEST_F(MarchSkip, GivesThePlainMarchsLightOnEveryRay)
{
    const double light_dirs[3][3] = {{0.3, 0.2, 0.93}, {-0.8, 0.1, 0.59}, {0.1, -0.7, -0.71}};
    for (const Grid &g : kGrids)
        for (const Look &look : kLooks) {
            GridCloud cloud(g.n[0], g.n[1], g.n[2], g.h[0], g.h[1], g.h[2]);
            cloud.fill(g.density);
            cloud.rec.density_threshold = g.threshold;
            cloud.set_extinction(look.sigma[0], look.sigma[1], look.sigma[2]);
            cloud.rec.ambient_color = look.ambient;
            cloud.rec.scatter_color = look.scatter;
            cloud.rec.refine_step = look.refine_step;
            cloud.rec.refine_threshold = look.refine_threshold;
            cloud.rec.tau_cut = look.cutoff_depth;
            if (look.bow) {
                cloud.rec.bow_enabled = 1;
                for (int c = 0; c < 3; ++c) {
                    cloud.rec.bow_amplitude[c] = 0.05;
                    cloud.rec.bow_centre[c] = -0.75 + 0.03 * c;
                    cloud.rec.bow_width[c] = 0.03;
                }
            }
            cloud.rec.phase_g = 0.6;
            std::vector<double> col, mu;
            if (look.lights > 0) {
                cloud.fields.assign(look.lights, std::vector<float>(cloud.density.size()));
                cloud.field_pointers.clear();
                for (int l = 0; l < look.lights; ++l) {
                    const double *v = light_dirs[l];
                    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                    const double unit[3] = {v[0] / n, v[1] / n, v[2] / n};
                    ASSERT_TRUE(build_extinction_field(&cloud.rec, unit, cloud.fields[l].data()));
                    cloud.field_pointers.push_back(cloud.fields[l].data());
                    col.insert(col.end(), {1.0 + l, 0.9, 0.7 + 0.1 * l});
                    mu.push_back(0.8 - 0.7 * l);
                }
                cloud.rec.n_lights = look.lights;
                cloud.rec.self_shadow = miTRUE;
                cloud.rec.extinction_fields = cloud.field_pointers.data();
            }
            cloud.build_blocks();
            ASSERT_NE(cloud.rec.block_max, nullptr);

            double largest = 0, worst = 0;
            int lit = 0;
            for (const Ray &ray : rays_for(cloud.rec, 7)) {
                const double behind[3] = {0.2, 0.5, 0.9};
                double fast[3], plain[3];
                march_cloud(&cloud.rec, ray.p0, ray.dir, behind, look.lights, col.data(), mu.data(), ray.d, fast);
                cloudref::reference_march(&cloud.rec, ray.p0, ray.dir, behind, look.lights, col.data(), mu.data(),
                                          ray.d, plain);
                for (int c = 0; c < 3; ++c) {
                    ASSERT_TRUE(std::isfinite(plain[c])) << g.name << " / " << look.name;
                    worst = std::max(worst, std::fabs(fast[c] - plain[c]) / std::max(1.0, std::fabs(plain[c])));
                    largest = std::max(largest, std::fabs(plain[c] - behind[c]));
                }
                lit += std::fabs(plain[0] - behind[0]) > 1e-3;
            }
            EXPECT_LE(worst, 1e-9) << g.name << " / " << look.name;
            EXPECT_GT(lit, 3) << g.name << " / " << look.name << ": the rays must meet the cloud";
            EXPECT_GT(largest, 1e-2) << g.name << " / " << look.name;
        }
}

TEST_F(MarchSkip, NoFieldIsReadWhereTheDensityIsBelowTheThreshold)
{
    // Fields that hold NaN wherever no density lies within two nodes: a
    // march that read them there would turn the light NaN; the values that
    // are read are the fields' own, so the light equals the plain march
    // over the same fields with those nodes cleared.
    GridCloud cloud(20, 20, 20, 1, 1, 1);
    cloud.fill([](double x, double y, double z) { return blob(x, y, z, 9, 10, 11, 1.5) > 0.3 ? 1.0 : 0.0; });
    cloud.rec.density_threshold = 0.05f;
    cloud.rec.ambient_color = miColor{0.2f, 0.2f, 0.2f, 1};
    cloud.rec.refine_step = 0.25f;
    cloud.rec.refine_threshold = 0.01f;
    auto near_density = [&](int i, int j, int k) {
        for (int a = std::max(0, i - 2); a <= std::min(19, i + 2); ++a)
            for (int b = std::max(0, j - 2); b <= std::min(19, j + 2); ++b)
                for (int c = std::max(0, k - 2); c <= std::min(19, k + 2); ++c)
                    if (cloud.at(a, b, c) != 0.0f)
                        return true;
        return false;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    cloud.set_fields(1, [&](int, double x, double y, double z) {
        return near_density((int)x, (int)y, (int)z) ? 0.1 * (20 - z) : nan;
    });
    cloud.build_blocks();
    std::vector<float> cleared = cloud.fields[0];
    for (float &v : cleared)
        if (std::isnan(v))
            v = 0.0f;
    GridCloud plain(20, 20, 20, 1, 1, 1);
    plain.density = cloud.density;
    plain.rec = cloud.rec;
    plain.rec.density = plain.density.data();
    plain.rec.block_max = nullptr;
    float *cleared_field = cleared.data();
    plain.rec.extinction_fields = &cleared_field;

    const double col[3] = {1, 1, 1}, mu[1] = {0.5};
    int crossing = 0;
    for (const Ray &ray : rays_for(cloud.rec, 11)) {
        const double behind[3] = {0.1, 0.1, 0.1};
        double fast[3], expected[3];
        march_cloud(&cloud.rec, ray.p0, ray.dir, behind, 1, col, mu, ray.d, fast);
        cloudref::reference_march(&plain.rec, ray.p0, ray.dir, behind, 1, col, mu, ray.d, expected);
        for (int c = 0; c < 3; ++c) {
            ASSERT_TRUE(std::isfinite(fast[c]));
            EXPECT_NEAR(fast[c], expected[c], 1e-9 * std::max(1.0, std::fabs(expected[c])));
        }
        crossing += std::fabs(expected[0] - behind[0]) > 1e-3;
    }
    EXPECT_GT(crossing, 3);
}

TEST_F(MarchSkip, BlocksHoldTheLargestDensityOfEveryNodeTheirCellsTouch)
{
    // 9 nodes per axis: cells 0..7, blocks of 4 cells, nodes 0..4 and 4..8.
    // A node on a block face belongs to both blocks; one inside to one.
    const struct {
        const char *what;
        int node[3];
        float value;
        bool full[2][2][2];  // which blocks are not empty (threshold 0.5)
    } cases[] = {
        {"inside the first block", {1, 2, 3}, 1.0f, {{{1, 0}, {0, 0}}, {{0, 0}, {0, 0}}}},
        {"on a face between two", {4, 1, 1}, 1.0f, {{{1, 0}, {0, 0}}, {{1, 0}, {0, 0}}}},
        {"on the corner of all eight", {4, 4, 4}, 1.0f, {{{1, 1}, {1, 1}}, {{1, 1}, {1, 1}}}},
        {"on the far corner", {8, 8, 8}, 1.0f, {{{0, 0}, {0, 0}}, {{0, 0}, {0, 1}}}},
        {"below the threshold", {1, 1, 1}, 0.4f, {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}},
        {"not a number", {6, 1, 1}, std::numeric_limits<float>::quiet_NaN(), {{{0, 0}, {0, 0}}, {{1, 0}, {0, 0}}}},
        {"negative", {1, 1, 1}, -5.0f, {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}},
    };
    for (const auto &c : cases) {
        GridCloud cloud(9, 9, 9, 1, 1, 1);
        cloud.at(c.node[0], c.node[1], c.node[2]) = c.value;
        cloud.rec.density_threshold = 0.5f;
        cloud.build_blocks();
        ASSERT_NE(cloud.rec.block_max, nullptr);
        EXPECT_EQ(cloud.rec.block_dims[0], 2);
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                for (int k = 0; k < 8; ++k)
                    EXPECT_EQ(!density_block_is_empty(&cloud.rec, i, j, k), c.full[i / 4][j / 4][k / 4])
                        << c.what << " at cell " << i << "," << j << "," << k;
        // Stencils based outside the cells use the nearest block.
        EXPECT_EQ(!density_block_is_empty(&cloud.rec, -1, 0, 0), c.full[0][0][0]) << c.what;
        EXPECT_EQ(!density_block_is_empty(&cloud.rec, 8, 8, 8), c.full[1][1][1]) << c.what;
    }
}

TEST_F(MarchSkip, OddGridsGetBlocksThatCoverTheirLastCell)
{
    const struct {
        int n;
        int blocks;
    } cases[] = {{2, 1}, {5, 1}, {6, 2}, {9, 2}, {10, 3}, {128, 32}};
    for (const auto &c : cases) {
        GridCloud cloud(c.n, 3, 2, 1, 1, 1);
        cloud.rec.density_threshold = 0.5f;
        cloud.at(c.n - 1, 2, 1) = 1.0f;  // the far corner node
        cloud.build_blocks();
        ASSERT_NE(cloud.rec.block_max, nullptr) << c.n;
        EXPECT_EQ(cloud.rec.block_dims[0], c.blocks) << c.n;
        EXPECT_FALSE(density_block_is_empty(&cloud.rec, c.n - 2, 1, 0)) << c.n;
        EXPECT_FALSE(density_block_is_empty(&cloud.rec, c.n - 1, 2, 1)) << c.n;
        if (c.n > 5) {
            EXPECT_TRUE(density_block_is_empty(&cloud.rec, 0, 0, 0)) << c.n;
        }
    }
}

TEST_F(MarchSkip, WithoutMemoryForBlocksTheRecordHasNoneAndMarchesAll)
{
    GridCloud cloud(12, 12, 12, 1, 1, 1);
    cloud.fill([](double x, double y, double z) { return blob(x, y, z, 6, 6, 6, 2); });
    cloud.rec.density_threshold = 0.1f;
    testhost::fail_allocation(1);
    cloud.build_blocks();
    EXPECT_EQ(cloud.rec.block_max, nullptr);
    const double p0[3] = {0, 6, 6}, dir[3] = {1, 0, 0}, behind[3] = {0.5, 0.5, 0.5};
    double fast[3], plain[3];
    march_cloud(&cloud.rec, p0, dir, behind, 0, nullptr, nullptr, 11, fast);
    cloudref::reference_march(&cloud.rec, p0, dir, behind, 0, nullptr, nullptr, 11, plain);
    for (int c = 0; c < 3; ++c)
        EXPECT_DOUBLE_EQ(fast[c], plain[c]);
    EXPECT_LT(fast[0], 0.4);
}

TEST_F(MarchSkip, EmptyRunsEndWhereTheSamplesLeaveTheirBlock)
{
    // 17 nodes per axis, unit cells: blocks of cells 0-3, 4-7, 8-11, 12-15
    // (the last one reaches out of the grid). Runs counted from a sample
    // at g moving dg per step, by where the later samples fall.
    GridCloud cloud(17, 17, 17, 1, 1, 1);
    cloud.at(16, 16, 16) = 1.0f;  // something, far from the samples below
    cloud.rec.density_threshold = 0.5f;
    cloud.build_blocks();
    ASSERT_NE(cloud.rec.block_max, nullptr);
    const struct {
        const char *what;
        double g[3], dg[3];
        int limit, run;
    } cases[] = {
        {"forward on axis 0: 0.55 ... 3.55", {0.05, 1, 1}, {0.5, 0, 0}, 100, 7},
        {"backward on axis 0: 6.9, 5.9, 4.9", {7.9, 1, 1}, {-1, 0, 0}, 100, 3},
        {"from a block face: 1, 2, 3", {0, 2, 2}, {1, 0, 0}, 100, 3},
        {"diagonal: axis 1 leaves first", {1, 3, 2}, {0.5, 0.25, 0}, 100, 3},
        {"along axis 2, the contiguous one", {5, 5, 8.5}, {0, 0, 0.75}, 100, 4},
        {"out of the last block: only the limit", {13, 1, 1}, {1, 0, 0}, 10, 10},
        {"out of the first block backwards", {2.5, 2.5, 2.5}, {-0.3, -0.2, -0.1}, 40, 40},
        {"a step larger than a block", {1, 1, 1}, {4.5, 0, 0}, 100, 0},
    };
    for (const auto &c : cases) {
        const int cell[3] = {(int)std::floor(c.g[0]), (int)std::floor(c.g[1]), (int)std::floor(c.g[2])};
        ASSERT_TRUE(density_block_is_empty(&cloud.rec, cell[0], cell[1], cell[2])) << c.what;
        EXPECT_EQ(density_block_steps(&cloud.rec, cell[0], cell[1], cell[2], c.g, c.dg, c.limit), c.run) << c.what;
    }
}

TEST_F(MarchSkip, NoSampleOfAnEmptyRunLiesInAFullBlock)
{
    // Every other block full, cells of unequal size, rays in all directions
    // (some nearly along an axis), positions added up step by step as the
    // march does: each sample a run passes over is empty or off the grid.
    GridCloud cloud(21, 18, 25, 0.5, 0.7, 0.3);
    for (int i = 0; i < 21; ++i)
        for (int j = 0; j < 18; ++j)
            for (int k = 0; k < 25; ++k)
                if ((i / 4 + j / 4 + k / 4) % 2 == 1 && i % 4 == 2 && j % 4 == 2 && k % 4 == 2)
                    cloud.at(i, j, k) = 1.0f;
    cloud.rec.density_threshold = 0.5f;
    cloud.build_blocks();
    ASSERT_NE(cloud.rec.block_max, nullptr);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    long skipped = 0, samples = 0;
    for (int ray = 0; ray < 400; ++ray) {
        double dir[3], p[3];
        for (int a = 0; a < 3; ++a) {
            dir[a] = unit(rng) * 2 - 1;
            p[a] = unit(rng) * cloud.rec.cell[a] * (cloud.rec.grid_dims[a] - 1);
        }
        if (ray % 4 == 0)
            dir[ray / 4 % 3] *= 1e-9;  // nearly in a plane of the grid
        const double len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        const double h = 0.1 + 0.3 * unit(rng);
        double dg[3];
        for (int a = 0; a < 3; ++a) {
            dir[a] /= len;
            dg[a] = dir[a] * h * cloud.rec.inv_cell[a];
        }
        for (int step = 0; step < 200; ++step) {
            double g[3];
            bool outside = false;
            for (int a = 0; a < 3; ++a) {
                p[a] += dir[a] * h;
                g[a] = p[a] * cloud.rec.inv_cell[a];
                outside = outside || !(g[a] > -1.0 && g[a] < cloud.rec.grid_dims[a]);
            }
            if (outside)
                continue;
            const int c[3] = {(int)std::floor(g[0]), (int)std::floor(g[1]), (int)std::floor(g[2])};
            if (!density_block_is_empty(&cloud.rec, c[0], c[1], c[2]))
                continue;
            const int run = density_block_steps(&cloud.rec, c[0], c[1], c[2], g, dg, 1000);
            ++samples;
            double q[3] = {p[0], p[1], p[2]};
            for (int m = 1; m <= run; ++m) {
                bool off = false;
                int d[3];
                for (int a = 0; a < 3; ++a) {
                    q[a] += dir[a] * h;
                    const double ga = q[a] * cloud.rec.inv_cell[a];
                    off = off || !(ga > -1.0 && ga < cloud.rec.grid_dims[a]);
                    d[a] = (int)std::floor(ga);
                }
                ASSERT_TRUE(off || density_block_is_empty(&cloud.rec, d[0], d[1], d[2]))
                    << "ray " << ray << " step " << step << ": sample " << m << " of a run of " << run;
            }
            skipped += run;
        }
    }
    EXPECT_GT(samples, 1000);
    EXPECT_GT(skipped, samples) << "runs are more than one sample long on average";
}
