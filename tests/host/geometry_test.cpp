// The moving grid against the plain triangle mesh it stands for: the same
// faces, the same normals bit for bit, and the same hits, before and after
// its vertices move.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "host/geometry.h"

using namespace zelray;

namespace {

// nx and nz count cells, not vertices: 3 x 2 cells have 4 x 3 = 12 vertices and 12 triangles.
struct GridCase {
    int nx, nz;
    Affine to_world;
    const char *name;
};

// Only the last case has a negative determinant, so it alone exercises the mirrored path of
// grid_face and grid_normals.
std::vector<GridCase> grid_cases()
{
    Affine turned = Affine::axis_rotation(1, 35);
    turned.t[0] = 0.4, turned.t[1] = -0.2;
    return {
        {1, 1, Affine(), "one cell"},
        {3, 2, Affine(), "3 x 2"},
        {7, 5, turned, "7 x 5, turned and moved"},
        {6, 4, Affine::scaling({-1, 1, 1}), "6 x 4, mirrored"},
    };
}

// grid_mesh in world space with every vertex lifted along y by a bumpy
// height, as a displacement would.
Mesh lifted(const GridCase &c, double sx, double sz, unsigned seed)
{
    // The lift comes after the transform, so it runs along world y in the turned and mirrored
    // cases as well.
    Mesh m = grid_mesh(sx, sz, c.nx, c.nz);
    transform_mesh(m, c.to_world);
    // The heights depend on the seed alone: the same seed repeats a surface, another one gives the
    // next frame its own.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> h(-0.3f, 0.3f);
    // Vertices are packed x, y, z, so starting at 1 in steps of 3 touches just the heights.
    for (std::size_t i = 1; i < m.vertices.size(); i += 3)
        m.vertices[i] += h(rng);
    return m;
}

}  // namespace

TEST(Geometry, GridFacesAreGridMeshTrianglesInEveryWinding)
{
    for (const auto &c : grid_cases()) {
        Mesh m = grid_mesh(2, 3, c.nx, c.nz);
        transform_mesh(m, c.to_world);
        // A negative determinant turns the winding over. The mesh has this from transform_mesh,
        // while grid_face has to be told.
        const bool mirrored = c.to_world.determinant() < 0;
        // Two triangles of three indices a cell: 7 x 5 cells give 210 indices, or 70 faces.
        ASSERT_EQ(m.triangles.size(), 6u * c.nx * c.nz) << c.name;
        for (std::size_t f = 0; f < m.triangles.size() / 3; ++f) {
            unsigned v[3];
            grid_face(c.nx, mirrored, f, v);
            // Corners are compared place by place, so the same triangle started at another corner
            // fails too.
            EXPECT_EQ(v[0], m.triangles[3 * f]) << c.name << " face " << f;
            EXPECT_EQ(v[1], m.triangles[3 * f + 1]) << c.name << " face " << f;
            EXPECT_EQ(v[2], m.triangles[3 * f + 2]) << c.name << " face " << f;
        }
    }
}

TEST(Geometry, GridNormalsEqualSmoothNormalsBitForBitInAnyRowSplit)
{
    for (const auto &c : grid_cases()) {
        Mesh m = lifted(c, 2, 3, 11);
        smooth_normals(m);
        const bool mirrored = c.to_world.determinant() < 0;
        // One row at a time, two at a time, and all nz + 1 vertex rows at once. The ranges are
        // half open and the last may be short: 3 rows split by 2 give 0-2 and 2-3.
        for (int split : {1, 2, c.nz + 1}) {
            // No component of a unit normal can be -7, so a row that no call wrote shows up in the
            // comparison.
            std::vector<float> normals(m.vertices.size(), -7.0f);
            for (int row = 0; row <= c.nz; row += split)
                grid_normals(m.vertices.data(), c.nx, c.nz, mirrored, row, std::min(c.nz + 1, row + split),
                             normals.data());
            EXPECT_EQ(0, std::memcmp(normals.data(), m.normals.data(), normals.size() * sizeof(float)))
                << c.name << ", rows by " << split;
        }
    }
}

TEST(Geometry, AMovingGridIsHitWhereItsTriangleMeshIsAndFollowsItsVertices)
{
    for (const auto &c : grid_cases()) {
        const double sx = 2, sz = 3;
        const bool mirrored = c.to_world.determinant() < 0;
        for (unsigned frame = 0; frame < 2; ++frame) {
            Mesh m = lifted(c, sx, sz, 100 + frame);
            smooth_normals(m);
            Geometry reference(1);
            reference.add_mesh(0, m);
            reference.commit();
            // One moving grid kept over both frames, as the renderer keeps it.
            static Geometry *moving = nullptr;
            // Static, so that the handle, like the geometry, is still there when the loop body
            // runs for the second frame.
            static std::size_t handle = 0;
            // Each case has its own cell counts and needs a new grid. On the very first pass the
            // pointer is null, and deleting null does nothing.
            if (frame == 0) {
                delete moving;
                moving = new Geometry(1);
                handle = moving->add_moving_grid(0, c.nx, c.nz, mirrored);
            }
            // The order matters: positions and normals are filled in place, moved announces the
            // change, and commit comes before any ray is shot.
            std::memcpy(moving->positions(handle), m.vertices.data(), m.vertices.size() * sizeof(float));
            grid_normals(m.vertices.data(), c.nx, c.nz, mirrored, 0, c.nz + 1, moving->normals(handle));
            moving->moved(handle);
            moving->commit();

            // Rays from above and from below, through cell interiors, then
            // straight down through grid nodes and edge midpoints, where
            // faces meet: any of them may be named there, but the distance
            // and the smooth normal are the same.
            for (int a = 1; a < 2 * c.nx; ++a)
                for (int b = 1; b < 2 * c.nz; ++b) {
                    // a and b step by half a cell: even values lie on grid lines, odd ones midway.
                    // The border is left out, as a ray there might miss. With nx = 3 and sx = 2, a
                    // = 1 gives x = -0.667 and a = 2 the first inner line at -0.333.
                    const Vec3 local(-0.5 * sx + sx * a / (2.0 * c.nx), 0, -0.5 * sz + sz * b / (2.0 * c.nz));
                    // Heights stay within 0.3 of the flat grid, so a start 4 above it is clear of
                    // the surface and hits come at about 3.7 to 4.3.
                    const Vec3 org = c.to_world.point(local) + Vec3(0, 4, 0), dir(0, -1, 0);
                    const Hit want = reference.intersect(org, dir, 1e-6, 1e30);
                    const Hit got = moving->intersect(org, dir, 1e-6, 1e30);
                    ASSERT_TRUE(want.hit && got.hit) << c.name << " node " << a << "," << b;
                    EXPECT_NEAR(got.t, want.t, 1e-6) << c.name << " node " << a << "," << b;
                    EXPECT_NEAR(dot(got.normal, want.normal), 1.0, 1e-6) << c.name << " node " << a << "," << b;
                }
            int hits = 0;
            for (int a = 0; a <= 4 * c.nx; ++a)
                for (int b = 0; b <= 4 * c.nz; ++b) {
                    // Steps of a quarter cell, nudged by 0.01 and shrunk by 0.98 to keep off the
                    // grid lines and inside the border. For nx = 1 and sx = 2, x runs from -0.995
                    // to 0.965.
                    const Vec3 local(-0.5 * sx + sx * (a + 0.01) / (4.0 * c.nx) * 0.98, 0,
                                     -0.5 * sz + sz * (b + 0.01) / (4.0 * c.nz) * 0.98);
                    const Vec3 on = c.to_world.point(local);
                    for (int side : {1, -1}) {
                        const Vec3 org = on + Vec3(0.013 * side, 5.0 * side, -0.007);
                        // Exactly opposite to the offset of org, so the ray passes through the
                        // point on the flat grid, slightly off the vertical.
                        const Vec3 dir = normalize(Vec3(-0.013 * side, -5.0 * side, 0.007));
                        const Hit want = reference.intersect(org, dir, 1e-6, 1e30);
                        const Hit got = moving->intersect(org, dir, 1e-6, 1e30);
                        ASSERT_EQ(want.hit, got.hit) << c.name << " frame " << frame << " at " << a << "," << b;
                        // Both missed, as just asserted, so there is nothing to compare.
                        if (!want.hit)
                            continue;
                        ++hits;
                        EXPECT_NEAR(got.t, want.t, 1e-9 * std::max(1.0, want.t)) << c.name << " at " << a << "," << b;
                        EXPECT_NEAR(got.point.y, want.point.y, 1e-6) << c.name;
                        EXPECT_NEAR(dot(got.geometric_normal, want.geometric_normal), 1.0, 1e-9) << c.name;
                        EXPECT_NEAR(dot(got.normal, want.normal), 1.0, 1e-9) << c.name << " at " << a << "," << b;
                    }
                }
            // Keeps the test from passing on misses alone: over nine tenths of the rays, two for
            // each point, must hit. For one cell that is more than 45 of 50.
            EXPECT_GT(hits, 2 * (4 * c.nx + 1) * (4 * c.nz + 1) * 9 / 10) << c.name;
        }
    }
}
