// The frame's geometry in world space, traced with Embree: triangle meshes
// (grids, displaced grids, boxes) and analytic spheres.
#pragma once

#include <embree3/rtcore.h>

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
// A box of the given extents, centred, faces outward.
Mesh box_mesh(double sx, double sy, double sz);
// Maps a mesh to world space, keeping faces turned outward under mirroring.
void transform_mesh(Mesh &mesh, const Affine &to_world);
// Per-vertex normals from the faces around each vertex (area weighted).
void smooth_normals(Mesh &mesh);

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
    Geometry();
    ~Geometry();
    Geometry(const Geometry &) = delete;
    Geometry &operator=(const Geometry &) = delete;

    void add_mesh(unsigned object, Mesh mesh);
    void add_sphere(unsigned object, const Affine &to_world, double radius);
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
    struct Shape {
        unsigned object;
        int mesh = -1;    // index into meshes_
        int sphere = -1;  // index into spheres_
    };
    std::vector<Shape> shapes_;  // by Embree geometry id
    std::vector<Mesh> meshes_;
    std::deque<Sphere> spheres_;  // user data pointers into it stay put
};

}  // namespace zelray
