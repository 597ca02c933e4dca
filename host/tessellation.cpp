/*
 * Turns the scene's objects into the geometry that rays are intersected with. The shapes are built
 * once, either ahead of time on a background thread by start_build() or within prepare().
 * prepare() keeps a fixed order: finish the build, displace the grids, commit. From frame to frame
 * displace() rewrites the displaced grids alone, finding them by the handles the build left in
 * grids_.
 */
#include "host/tessellation.h"

#include <algorithm>

#include "host/background.h"
#include "host/tracer.h"

namespace zelray {

void Tessellation::prepare(miState &proto, Tracer &tracer, StatsStore &store)
{
    // The background build writes geometry_ and grids_, so it must be over before either is used.
    // get() also rethrows what the build threw, and leaves building_ invalid.
    if (building_.valid())
        building_.get();
    if (!geometry_)
        build();
    displace(proto, tracer, store);
    // Inside the arena, Embree's own tasks keep to its threads.
    scheduler_.confined([&] { geometry_->commit(); });
}

void Tessellation::start_build()
{
    // Without a thread to spare (or to be had), prepare() builds.
    if (!geometry_ && !building_.valid() && scheduler_.can_start())
        building_ = in_background([this] { build(); });
}

void Tessellation::build()
{
    geometry_ = std::make_unique<Geometry>(scheduler_.threads());
    grids_.clear();
    for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
        // The object's index goes along as the shape's id, since the tracer looks up
        // scene_.objects with the index a hit brings back.
        const Object &o = scene_.objects[i];
        switch (o.shape) {
        case Shape::Grid: {
            // A displaced grid gets its place here; its vertices come from displace().
            if (o.displace) {
                const std::size_t handle = geometry_->add_moving_grid((unsigned)i, o.cells[0], o.cells[1],
                                                                      o.to_world.determinant() < 0);
                grids_.push_back({i, handle});
                break;
            }
            Mesh m = grid_mesh(o.size[0], o.size[2], o.cells[0], o.cells[1]);
            transform_mesh(m, o.to_world);
            geometry_->add_mesh((unsigned)i, m);
            break;
        }
        case Shape::Box: {
            Mesh m = box_mesh(o.size[0], o.size[1], o.size[2]);
            transform_mesh(m, o.to_world);
            geometry_->add_mesh((unsigned)i, m);
            break;
        }
        case Shape::Sphere: geometry_->add_sphere((unsigned)i, o.to_world, o.radius); break;
        }
    }
}

// Runs the displacement shader over every vertex of the displaced grids,
// straight into the tracer's vertex buffers, and the normals after it.
void Tessellation::displace(miState &proto, Tracer &tracer, StatsStore &store)
{
    for (const DisplacedGrid &grid : grids_) {
        const Object &o = scene_.objects[grid.object];
        const int nx = o.cells[0], nz = o.cells[1], row = nx + 1;
        const int count = row * (nz + 1);
        float *vertices = geometry_->positions(grid.handle);
        // Normals transform by the inverse matrix, hence from_world. One normal, the local y axis,
        // serves all vertices of the grid.
        const Vec3 n = normalize(Affine::normal(o.from_world, {0, 1, 0}));
        constexpr int kChunk = 1024;
        // Rounded up, so the last chunk may be short: 10201 vertices make 10 chunks, the last with
        // 985.
        scheduler_.parallel_tasks((count + kChunk - 1) / kChunk, [&](int chunk, int worker) {
            RayContext ctx{&store.slots[worker], 1};
            for (int v = chunk * kChunk; v < std::min(count, (chunk + 1) * kChunk); ++v) {
                const Vec3 w = o.to_world.point(grid_vertex(o.size[0], o.size[2], nx, nz, v % row, v / row));
                const float base[3] = {(float)w.x, (float)w.y, (float)w.z};
                // A fresh copy for each vertex keeps a shader's changes to the state from reaching
                // the next one.
                miState s = proto;
                s.type = kRayDisplace;
                s.point = miVector{base[0], base[1], base[2]};
                s.org = s.point;
                s.normal = n.mi();
                s.dir = (-n).mi();
                s.instance = o.tag;
                s.host = &ctx;
                // The result area is larger than one float; its first float is the amount.
                miColor area{0, 0, 0, 0};
                tracer.call_shader(o.displace, &area, &s);
                const double d = area.r;
                vertices[3 * v] = (float)(base[0] + n.x * d);
                vertices[3 * v + 1] = (float)(base[1] + n.y * d);
                vertices[3 * v + 2] = (float)(base[2] + n.z * d);
            }
        });
        constexpr int kRows = 16;
        float *normals = geometry_->normals(grid.handle);
        const bool mirrored = o.to_world.determinant() < 0;
        // A pass of its own, after all positions are written, because rows at a chunk's edge
        // border on rows another worker displaced. 101 rows make 7 chunks, the last with 5.
        scheduler_.parallel_tasks((nz + 1 + kRows - 1) / kRows, [&](int chunk, int) {
            grid_normals(vertices, nx, nz, mirrored, chunk * kRows, std::min(nz + 1, (chunk + 1) * kRows), normals);
        });
        geometry_->moved(grid.handle);
    }
}

}  // namespace zelray
