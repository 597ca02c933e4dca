// OpenVDB import: VDB's y-up index space lands on the file's axes the way the
// cloud shader maps its object onto the grid.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "support/host_test.h"
#include "tools/vdb_import.h"

using namespace zel::tools;

namespace {

// A 9 x 7 x 5 block of faint haze with three markers: one towards +x, one up (+y), one towards +z.
struct Marker {
    std::array<int, 3> voxel;  // VDB index
    float value;
};
const Marker markers[] = {{{7, 3, 2}, 3.0f}, {{4, 6, 2}, 5.0f}, {{4, 3, 4}, 7.0f}};

VdbBlock marked_block(std::array<int, 3> min, double voxel_size)
{
    VdbBlock b;
    b.min = min;
    b.dims = {9, 7, 5};
    b.voxel_size = voxel_size;
    b.origin = {10.0, -4.0, 2.5};
    b.values.assign(9 * 7 * 5, 0.25f);
    for (const Marker &m : markers)
        b.values[std::size_t((m.voxel[0] * 7 + m.voxel[1]) * 5 + m.voxel[2])] = m.value;
    return b;
}

// Where the cloud shader shows an object point p in a grid of N nodes with extents E
// centred on c: g0 = p.x − c.x + E0/2, g1 = −(p.z − c.z) + E1/2, g2 = p.y − c.y + E2/2,
// divided by the node spacing h.
std::array<double, 3> shader_node(std::array<double, 3> p, std::array<double, 3> c, std::array<int, 3> n, double h)
{
    const std::array<double, 3> e{(n[0] - 1) * h, (n[1] - 1) * h, (n[2] - 1) * h};
    return {(p[0] - c[0] + e[0] / 2) / h, (-(p[2] - c[2]) + e[1] / 2) / h, (p[1] - c[1] + e[2] / 2) / h};
}

std::array<double, 3> world_of(const VdbBlock &b, std::array<int, 3> local)
{
    return {b.origin[0] + b.voxel_size * (b.min[0] + local[0]), b.origin[1] + b.voxel_size * (b.min[1] + local[1]),
            b.origin[2] + b.voxel_size * (b.min[2] + local[2])};
}

}  // namespace

TEST(VdbImport, NativeResolutionMapsYUpToAxisTwoAndZToAxisOneReversed)
{
    const VdbBlock b = marked_block({-3, 2, 6}, 0.5);
    const std::string path = temp_path("marked.vdb");
    write_vdb(path, "density", b);
    const VdbImport im = import_vdb(path, {});
    const DensityGrid &g = im.grid;
    ASSERT_EQ(g.nx, 9);  // VDB x
    ASSERT_EQ(g.ny, 5);  // VDB z
    ASSERT_EQ(g.nz, 7);  // VDB y, up
    EXPECT_EQ(im.node_spacing, (std::array<double, 3>{0.5, 0.5, 0.5}));
    const std::array<double, 3> centre = world_of(b, {4, 3, 2});
    for (int a = 0; a < 3; ++a)
        EXPECT_DOUBLE_EQ(im.centre[size_t(a)], centre[size_t(a)]);
    for (const Marker &m : markers) {
        const auto node = shader_node(world_of(b, m.voxel), im.centre, {g.nx, g.ny, g.nz}, 0.5);
        const int i = int(std::lround(node[0])), j = int(std::lround(node[1])), k = int(std::lround(node[2]));
        EXPECT_EQ(g.at(i, j, k), m.value) << "marker " << m.value << " expected at " << i << " " << j << " " << k;
    }
    // The +z marker is near the viewer's side: low on axis 1. The up marker is at the top of axis 2.
    EXPECT_EQ(g.at(4, 0, 3), 7.0f);
    EXPECT_EQ(g.at(4, 2, 6), 5.0f);
    EXPECT_EQ(g.at(7, 2, 3), 3.0f);
    EXPECT_EQ(g.at(0, 0, 0), 0.25f);
}

TEST(VdbImport, ResamplingKeepsTheMarkersWhereTheShaderShowsThem)
{
    const VdbBlock b = marked_block({0, 0, 0}, 1.0);
    const std::string path = temp_path("marked.vdb");
    write_vdb(path, "smoke", b);
    struct Case {
        std::array<int, 3> res;  // file axes
        double tolerance;        // nodes
    };
    // Same resolution (nodes on the voxel centres) and twice as fine.
    for (const Case &c : {Case{{9, 5, 7}, 0.0}, Case{{18, 10, 14}, 1.0}}) {
        VdbImportOptions o;
        o.grid_name = "smoke";
        o.resample = true;
        o.nx = c.res[0], o.ny = c.res[1], o.nz = c.res[2];
        const VdbImport im = import_vdb(path, o);
        const DensityGrid &g = im.grid;
        ASSERT_EQ((std::array<int, 3>{g.nx, g.ny, g.nz}), c.res);
        const double h = im.node_spacing[0];
        EXPECT_DOUBLE_EQ(h, 9.0 / c.res[0]);
        for (const Marker &m : markers) {
            // The densest node near the marker.
            const auto node = shader_node(world_of(b, m.voxel), im.centre, c.res, h);
            int bi = 0, bj = 0, bk = 0;
            float best = -1;
            for (int i = 0; i < g.nx; ++i)
                for (int j = 0; j < g.ny; ++j)
                    for (int k = 0; k < g.nz; ++k)
                        if (std::fabs(i - node[0]) <= 2 && std::fabs(j - node[1]) <= 2 &&
                            std::fabs(k - node[2]) <= 2 && g.at(i, j, k) > best)
                            best = g.at(i, j, k), bi = i, bj = j, bk = k;
            EXPECT_NEAR(bi, node[0], c.tolerance + 0.5) << m.value;
            EXPECT_NEAR(bj, node[1], c.tolerance + 0.5) << m.value;
            EXPECT_NEAR(bk, node[2], c.tolerance + 0.5) << m.value;
            if (c.tolerance == 0.0) {
                EXPECT_NEAR(best, m.value, 1e-5) << m.value;
            }
        }
    }
}

TEST(VdbImport, RefusesWhatItCannotConvert)
{
    const std::string path = temp_path("one.vdb");
    write_vdb(path, "density", marked_block({0, 0, 0}, 1.0));
    VdbBlock empty;
    empty.dims = {2, 2, 2};
    empty.values.assign(8, 0.0f);
    const std::string empty_path = temp_path("empty.vdb");
    write_vdb(empty_path, "density", empty);
    const std::string junk = write_temp_file("junk.vdb", {'n', 'o', 't', ' ', 'v', 'd', 'b'});

    struct Case {
        const char *name;
        std::string path;
        VdbImportOptions options;
        const char *message;
    };
    VdbImportOptions missing;
    missing.grid_name = "temperature";
    VdbImportOptions tiny;
    tiny.resample = true, tiny.nx = 1, tiny.ny = 4, tiny.nz = 4;
    VdbImportOptions negative;
    negative.multiply = -1;
    const Case cases[] = {
        {"no such grid", path, missing, "grids: density"}, {"empty grid", empty_path, {}, "no active voxels"},
        {"not a VDB file", junk, {}, "cannot open"},       {"no file", temp_path("absent.vdb"), {}, "cannot open"},
        {"too few nodes", path, tiny, "2 to 1024"},        {"negative factor", path, negative, "--multiply"},
    };
    for (const Case &c : cases) {
        try {
            import_vdb(c.path, c.options);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const ToolError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(VdbImport, NegativeDensitiesBecomeZeroAndAreCounted)
{
    VdbBlock b;
    b.dims = {2, 1, 2};
    b.values = {0.5f, -0.25f, -1.0f, 2.0f};
    const std::string path = temp_path("neg.vdb");
    write_vdb(path, "density", b);
    VdbImportOptions o;
    o.multiply = 2;
    const VdbImport im = import_vdb(path, o);
    EXPECT_EQ(im.clamped_negative, 2);
    // File (a, b, c) = VDB (a, c, z_max − b); the block's y has one voxel.
    EXPECT_EQ(im.grid.at(0, 1, 0), 1.0f);  // VDB (0, 0, 0)
    EXPECT_EQ(im.grid.at(1, 0, 0), 4.0f);  // VDB (1, 0, 1)
    EXPECT_EQ(im.grid.at(0, 0, 0), 0.0f);
    EXPECT_EQ(im.grid.at(1, 1, 0), 0.0f);
}
