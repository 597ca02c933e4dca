// The frame's geometry in world space, traced with Embree: triangle meshes
// (grids, displaced grids, boxes) and analytic spheres. It lives as long as
// the renderer: shapes that never move are built once, and a displaced grid
// keeps its topology and tree, which are refitted when its vertices move.
#pragma once

#include <embree3/rtcore.h>

#include <cstddef>
#include <deque>
#include <vector>

#include "host/affine.h"

namespace zelray {

struct Mesh {
    std::vector<float> vertices;      // x y z per vertex, world space
    std::vector<unsigned> triangles;  // three indices each, counter-clockwise seen from the front
    std::vector<float> normals;       // per vertex (smooth shading), or empty for flat faces
};

// A grid of cells[0] x cells[1] cells of size sx by sz in the object's xz
// plane, centred, front facing +y.
Mesh grid_mesh(double sx, double sz, int nx, int nz);
// Vertex (i, j) of that grid, in object space, as grid_mesh stores it.
Vec3 grid_vertex(double sx, double sz, int nx, int nz, int i, int j);
// A box of the given extents, centred, faces outward.
Mesh box_mesh(double sx, double sy, double sz);
// Maps a mesh to world space, keeping faces turned outward under mirroring.
void transform_mesh(Mesh &mesh, const Affine &to_world);
// Per-vertex normals from the faces around each vertex (area weighted).
void smooth_normals(Mesh &mesh);
// The three vertex indices of face `face` of an nx-cell-wide grid mesh in
// grid_mesh's order (winding reversed when `mirrored`).
void grid_face(int nx, bool mirrored, std::size_t face, unsigned out[3]);
// The same normals as smooth_normals for the vertex rows [row_begin,
// row_end) of such a grid, summed in the same order so that they are equal
// bit for bit. Rows may be done in parallel.
void grid_normals(const float *vertices, int nx, int nz, bool mirrored, int row_begin, int row_end, float *normals);

struct Hit {
    bool hit = false;
    double t = 0;
    unsigned object = 0;  // index given when the shape was added
    Vec3 point;
    Vec3 geometric_normal;  // unit, the shape's front side
    Vec3 normal;            // unit shading normal, same side as geometric_normal
};

class Geometry {
public:
    // threads: how many threads Embree may build with (0: its own choice).
    explicit Geometry(int threads = 0);
    ~Geometry();
    Geometry(const Geometry &) = delete;
    Geometry &operator=(const Geometry &) = delete;

    void add_mesh(unsigned object, const Mesh &mesh);
    void add_sphere(unsigned object, const Affine &to_world, double radius);

    // A grid of nx x nz cells whose vertices move from frame to frame, held
    // as the tracer's own grid shape: the vertices are its only copy and its
    // tree costs a few bytes per cell. Its faces are grid_face's. Each frame
    // the vertex positions are written into positions(handle) row by row,
    // the normals into normals(handle) (grid_normals), then moved().
    std::size_t add_moving_grid(unsigned object, int nx, int nz, bool mirrored);
    float *positions(std::size_t grid);
    float *normals(std::size_t grid);
    void moved(std::size_t grid);

    // Builds the trees the first time, then those of the shapes that moved.
    void commit();

    // Nearest hit along org + t dir with tnear < t < tfar.
    Hit intersect(const Vec3 &org, const Vec3 &dir, double tnear, double tfar) const;

    struct Sphere {
        Affine to_world, from_world;
        double radius;
        unsigned object;
    };

private:
    RTCDevice device_ = nullptr;
    RTCScene scene_ = nullptr;
    // A triangle mesh as Embree holds it: its buffers are the only copy.
    struct Triangles {
        RTCGeometry geometry = nullptr;
        const float *vertices = nullptr;
        const unsigned *triangles = nullptr;  // null for a moving grid
        std::vector<float> normals;           // empty: flat faces
        int nx = 0, nz = 0;                   // a moving grid's cells
        bool mirrored = false;
    };
    Hit grid_hit(const Triangles &m, const RTCRayHit &rh, const Vec3 &org, const Vec3 &dir, double tnear,
                 double tfar) const;
    struct Shape {
        unsigned object;
        int mesh = -1;    // index into meshes_
        int sphere = -1;  // index into spheres_
    };
    std::vector<Shape> shapes_;       // by Embree geometry id
    std::deque<Triangles> meshes_;    // stays put: pointers into it are handed out
    std::deque<Sphere> spheres_;      // user data pointers into it stay put
    std::vector<std::size_t> grids_;  // moving grids: index into meshes_
    unsigned attach(RTCGeometry g, unsigned object, int mesh, int sphere);
};

}  // namespace zelray
