#include "host/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace zelray {

namespace {

Vec3 vertex(const Mesh &m, unsigned i) { return {m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]}; }

void error_handler(void *, RTCError code, const char *text)
{
    // Called from inside the tracer, where nothing may be thrown.
    std::fprintf(stderr, "zelray: error: ray tracing: %d %s\n", (int)code, text ? text : "");
}

}  // namespace

Vec3 grid_vertex(double sx, double sz, int nx, int nz, int i, int j)
{
    return {(float)(-0.5 * sx + sx * i / nx), 0.0f, (float)(-0.5 * sz + sz * j / nz)};
}

Mesh grid_mesh(double sx, double sz, int nx, int nz)
{
    Mesh m;
    m.vertices.reserve(3 * (std::size_t)(nx + 1) * (nz + 1));
    for (int j = 0; j <= nz; ++j)
        for (int i = 0; i <= nx; ++i) {
            const Vec3 v = grid_vertex(sx, sz, nx, nz, i, j);
            m.vertices.insert(m.vertices.end(), {(float)v.x, (float)v.y, (float)v.z});
        }
    const unsigned row = (unsigned)nx + 1;
    m.triangles.reserve(6 * (std::size_t)nx * nz);
    for (int j = 0; j < nz; ++j)
        for (int i = 0; i < nx; ++i) {
            const unsigned v00 = j * row + i, v10 = v00 + 1, v01 = v00 + row, v11 = v01 + 1;
            // cross(v01 - v00, v10 - v00) points along +y.
            m.triangles.insert(m.triangles.end(), {v00, v01, v10, v10, v01, v11});
        }
    return m;
}

Mesh box_mesh(double sx, double sy, double sz)
{
    Mesh m;
    const double h[3] = {0.5 * sx, 0.5 * sy, 0.5 * sz};
    // Four corners per face so that every face is flat on its own.
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            const unsigned base = (unsigned)m.vertices.size() / 3;
            const double corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto &c : corners) {
                double p[3];
                p[axis] = sign * h[axis];
                p[u] = c[0] * h[u];
                p[v] = c[1] * h[v];
                m.vertices.insert(m.vertices.end(), {(float)p[0], (float)p[1], (float)p[2]});
            }
            // (u, v, axis) is right-handed, so counter-clockwise in u, v faces +axis.
            if (sign > 0)
                m.triangles.insert(m.triangles.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
            else
                m.triangles.insert(m.triangles.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
        }
    return m;
}

void transform_mesh(Mesh &mesh, const Affine &to_world)
{
    for (std::size_t i = 0; i + 2 < mesh.vertices.size(); i += 3) {
        const Vec3 p = to_world.point({mesh.vertices[i], mesh.vertices[i + 1], mesh.vertices[i + 2]});
        mesh.vertices[i] = (float)p.x, mesh.vertices[i + 1] = (float)p.y, mesh.vertices[i + 2] = (float)p.z;
    }
    if (to_world.determinant() < 0)
        for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3)
            std::swap(mesh.triangles[t + 1], mesh.triangles[t + 2]);
    mesh.normals.clear();
}

void smooth_normals(Mesh &mesh)
{
    std::vector<double> acc(mesh.vertices.size(), 0.0);
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        const unsigned a = mesh.triangles[t], b = mesh.triangles[t + 1], c = mesh.triangles[t + 2];
        const Vec3 va = vertex(mesh, a);
        const Vec3 n = cross(vertex(mesh, b) - va, vertex(mesh, c) - va);
        for (unsigned i : {a, b, c}) {
            acc[3 * i] += n.x, acc[3 * i + 1] += n.y, acc[3 * i + 2] += n.z;
        }
    }
    mesh.normals.resize(mesh.vertices.size());
    for (std::size_t i = 0; i + 2 < acc.size(); i += 3) {
        const Vec3 n = normalize({acc[i], acc[i + 1], acc[i + 2]});
        mesh.normals[i] = (float)n.x, mesh.normals[i + 1] = (float)n.y, mesh.normals[i + 2] = (float)n.z;
    }
}

void grid_face(int nx, bool mirrored, std::size_t face, unsigned out[3])
{
    const std::size_t cell = face / 2, row = (std::size_t)nx + 1;
    const unsigned v00 = (unsigned)(cell / nx * row + cell % nx), v10 = v00 + 1, v01 = v00 + (unsigned)row,
                   v11 = v01 + 1;
    const unsigned a = face % 2 ? v10 : v00, b = v01, c = face % 2 ? v11 : v10;
    out[0] = a;
    out[1] = mirrored ? c : b;
    out[2] = mirrored ? b : c;
}

void grid_normals(const float *vertices, int nx, int nz, bool mirrored, int row_begin, int row_end, float *normals)
{
    if (row_begin >= row_end)
        return;
    auto at = [&](std::size_t i) { return Vec3(vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]); };
    const std::size_t row = (std::size_t)nx + 1;
    // The faces of one row of cells, each worked out once: cell i holds
    // faces 2i (corners 00 01 10) and 2i + 1 (10 01 11).
    auto faces_of = [&](int j, std::vector<Vec3> &out) {
        for (int i = 0; i < nx; ++i) {
            const std::size_t v00 = (std::size_t)j * row + i, v10 = v00 + 1, v01 = v00 + row, v11 = v01 + 1;
            const Vec3 p00 = at(v00), p10 = at(v10), p01 = at(v01), p11 = at(v11);
            out[2 * i] = mirrored ? cross(p10 - p00, p01 - p00) : cross(p01 - p00, p10 - p00);
            out[2 * i + 1] = mirrored ? cross(p11 - p10, p01 - p10) : cross(p01 - p10, p11 - p10);
        }
    };
    std::vector<Vec3> below(2 * (std::size_t)nx), own(2 * (std::size_t)nx);
    if (row_begin > 0)
        faces_of(row_begin - 1, below);
    for (int j = row_begin; j < row_end; ++j) {
        if (j < nz)
            faces_of(j, own);
        for (int i = 0; i <= nx; ++i) {
            // The faces around the vertex in ascending order, as
            // smooth_normals adds them: the cells below-left, below, left
            // and its own.
            Vec3 sum(0, 0, 0);
            auto add = [&](const Vec3 &n) { sum.x += n.x, sum.y += n.y, sum.z += n.z; };
            if (j > 0) {
                if (i > 0)
                    add(below[2 * (i - 1) + 1]);
                if (i < nx)
                    add(below[2 * i]), add(below[2 * i + 1]);
            }
            if (j < nz) {
                if (i > 0)
                    add(own[2 * (i - 1)]), add(own[2 * (i - 1) + 1]);
                if (i < nx)
                    add(own[2 * i]);
            }
            const Vec3 n = normalize(sum);
            float *out = &normals[3 * (j * row + i)];
            out[0] = (float)n.x, out[1] = (float)n.y, out[2] = (float)n.z;
        }
        std::swap(below, own);
    }
}

// ---- spheres as Embree user geometry, intersected in object space

namespace {

bool sphere_roots(const Geometry::Sphere &s, const Vec3 &org, const Vec3 &dir, double tnear, double tfar, double &t)
{
    const Vec3 o = s.from_world.point(org), d = s.from_world.vector(dir);
    const double a = dot(d, d), b = dot(o, d), c = dot(o, o) - s.radius * s.radius;
    const double disc = b * b - a * c;
    if (a <= 0 || disc < 0)
        return false;
    const double root = std::sqrt(disc);
    // The stable form of the two roots.
    const double q = b >= 0 ? -(b + root) : -(b - root);
    double t0 = q / a, t1 = q != 0 ? c / q : t0;
    if (t0 > t1)
        std::swap(t0, t1);
    if (t0 > tnear && t0 < tfar) {
        t = t0;
        return true;
    }
    if (t1 > tnear && t1 < tfar) {
        t = t1;
        return true;
    }
    return false;
}

void sphere_bounds(const RTCBoundsFunctionArguments *args)
{
    const auto &s = *static_cast<const Geometry::Sphere *>(args->geometryUserPtr);
    RTCBounds &b = *args->bounds_o;
    b.lower_x = b.lower_y = b.lower_z = std::numeric_limits<float>::max();
    b.upper_x = b.upper_y = b.upper_z = -std::numeric_limits<float>::max();
    for (int k = 0; k < 8; ++k) {
        const Vec3 c =
            s.to_world.point({(k & 1 ? 1 : -1) * s.radius, (k & 2 ? 1 : -1) * s.radius, (k & 4 ? 1 : -1) * s.radius});
        b.lower_x = std::min(b.lower_x, (float)c.x), b.upper_x = std::max(b.upper_x, (float)c.x);
        b.lower_y = std::min(b.lower_y, (float)c.y), b.upper_y = std::max(b.upper_y, (float)c.y);
        b.lower_z = std::min(b.lower_z, (float)c.z), b.upper_z = std::max(b.upper_z, (float)c.z);
    }
    // Float rounding of the corners must not cut the surface.
    const float pad = 1e-5f * std::max({std::fabs(b.upper_x - b.lower_x), std::fabs(b.upper_y - b.lower_y),
                                        std::fabs(b.upper_z - b.lower_z), 1.0f});
    b.lower_x -= pad, b.lower_y -= pad, b.lower_z -= pad;
    b.upper_x += pad, b.upper_y += pad, b.upper_z += pad;
}

void sphere_intersect(const RTCIntersectFunctionNArguments *args)
{
    if (args->N != 1 || !args->valid[0])
        return;
    const auto &s = *static_cast<const Geometry::Sphere *>(args->geometryUserPtr);
    RTCRayHit *rh = reinterpret_cast<RTCRayHit *>(args->rayhit);
    RTCRay &r = rh->ray;
    double t;
    if (!sphere_roots(s, {r.org_x, r.org_y, r.org_z}, {r.dir_x, r.dir_y, r.dir_z}, r.tnear, r.tfar, t))
        return;
    r.tfar = (float)t;
    const Vec3 p = s.from_world.point(Vec3(r.org_x, r.org_y, r.org_z) + Vec3(r.dir_x, r.dir_y, r.dir_z) * t);
    const Vec3 n = Affine::normal(s.from_world, p);
    rh->hit.Ng_x = (float)n.x, rh->hit.Ng_y = (float)n.y, rh->hit.Ng_z = (float)n.z;
    rh->hit.u = rh->hit.v = 0;
    rh->hit.primID = args->primID;
    rh->hit.geomID = args->geomID;
    rh->hit.instID[0] = args->context->instID[0];
}

void sphere_occluded(const RTCOccludedFunctionNArguments *args)
{
    if (args->N != 1 || !args->valid[0])
        return;
    const auto &s = *static_cast<const Geometry::Sphere *>(args->geometryUserPtr);
    RTCRay *r = reinterpret_cast<RTCRay *>(args->ray);
    double t;
    if (sphere_roots(s, {r->org_x, r->org_y, r->org_z}, {r->dir_x, r->dir_y, r->dir_z}, r->tnear, r->tfar, t))
        r->tfar = -std::numeric_limits<float>::infinity();
}

}  // namespace

Geometry::Geometry(int threads)
{
#ifdef ZELRAY_PLAIN_THREADS
    // Embree would build its trees on its own (uninstrumented) thread pool,
    // whose joins the race detector cannot see; build on the caller.
    threads = 1;
#endif
    const std::string config = threads > 0 ? "threads=" + std::to_string(threads) : std::string();
    device_ = rtcNewDevice(config.empty() ? nullptr : config.c_str());
    if (device_ == nullptr)
        throw std::runtime_error("cannot create the ray tracing device");
    rtcSetDeviceErrorFunction(device_, error_handler, nullptr);
    scene_ = rtcNewScene(device_);
    // A tree per shape under one over them all, so that a moving grid
    // rebuilds its own and leaves the others alone.
    rtcSetSceneFlags(scene_, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_DYNAMIC);
    rtcSetSceneBuildQuality(scene_, RTC_BUILD_QUALITY_LOW);
}

Geometry::~Geometry()
{
    if (scene_)
        rtcReleaseScene(scene_);
    if (device_)
        rtcReleaseDevice(device_);
}

unsigned Geometry::attach(RTCGeometry g, unsigned object, int mesh, int sphere)
{
    const unsigned id = rtcAttachGeometry(scene_, g);
    rtcReleaseGeometry(g);
    if (shapes_.size() <= id)
        shapes_.resize(id + 1);
    shapes_[id] = {object, mesh, sphere};
    return id;
}

void Geometry::add_mesh(unsigned object, const Mesh &mesh)
{
    const std::size_t nv = mesh.vertices.size() / 3, nt = mesh.triangles.size() / 3;
    if (nt == 0)
        return;
    RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto *v = static_cast<float *>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), nv));
    std::copy(mesh.vertices.begin(), mesh.vertices.begin() + 3 * nv, v);
    auto *t = static_cast<unsigned *>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), nt));
    std::copy(mesh.triangles.begin(), mesh.triangles.begin() + 3 * nt, t);
    rtcSetGeometryBuildQuality(g, RTC_BUILD_QUALITY_MEDIUM);
    rtcCommitGeometry(g);
    Triangles &m = meshes_.emplace_back();
    m.geometry = g;
    m.vertices = v;
    m.triangles = t;
    m.normals = mesh.normals;
    attach(g, object, (int)meshes_.size() - 1, -1);
}

std::size_t Geometry::add_moving_grid(unsigned object, int nx, int nz, bool mirrored)
{
    const std::size_t nv = (std::size_t)(nx + 1) * (nz + 1);
    RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_GRID);
    auto *v = static_cast<float *>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), nv));
    auto *grid = static_cast<RTCGrid *>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_GRID, 0, RTC_FORMAT_GRID, sizeof(RTCGrid), 1));
    // Scenes hold at most 8192 cells a side, well inside one grid's limit.
    grid->startVertexID = 0;
    grid->stride = (unsigned)nx + 1;
    grid->width = (unsigned short)(nx + 1);
    grid->height = (unsigned short)(nz + 1);
    rtcSetGeometryBuildQuality(g, RTC_BUILD_QUALITY_REFIT);
    Triangles &m = meshes_.emplace_back();
    m.geometry = g;
    m.vertices = v;
    m.normals.resize(3 * nv);
    m.nx = nx;
    m.nz = nz;
    m.mirrored = mirrored;
    attach(g, object, (int)meshes_.size() - 1, -1);
    grids_.push_back(meshes_.size() - 1);
    return grids_.size() - 1;
}

float *Geometry::positions(std::size_t grid) { return const_cast<float *>(meshes_[grids_.at(grid)].vertices); }
float *Geometry::normals(std::size_t grid) { return meshes_[grids_.at(grid)].normals.data(); }

void Geometry::moved(std::size_t grid)
{
    RTCGeometry g = meshes_[grids_.at(grid)].geometry;
    rtcUpdateGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0);
    rtcCommitGeometry(g);
}

void Geometry::add_sphere(unsigned object, const Affine &to_world, double radius)
{
    spheres_.push_back({to_world, to_world.inverse(), radius, object});
    RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(g, 1);
    rtcSetGeometryUserData(g, &spheres_.back());
    rtcSetGeometryBoundsFunction(g, sphere_bounds, nullptr);
    rtcSetGeometryIntersectFunction(g, sphere_intersect);
    rtcSetGeometryOccludedFunction(g, sphere_occluded);
    rtcCommitGeometry(g);
    attach(g, object, -1, (int)spheres_.size() - 1);
}

void Geometry::commit() { rtcCommitScene(scene_); }

Hit Geometry::intersect(const Vec3 &org, const Vec3 &dir, double tnear, double tfar) const
{
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit rh{};
    rh.ray.org_x = (float)org.x, rh.ray.org_y = (float)org.y, rh.ray.org_z = (float)org.z;
    rh.ray.dir_x = (float)dir.x, rh.ray.dir_y = (float)dir.y, rh.ray.dir_z = (float)dir.z;
    rh.ray.tnear = (float)tnear;
    rh.ray.tfar = tfar >= (double)std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                                    : (float)tfar;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene_, &context, &rh);
    Hit h;
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
        return h;
    const Shape &shape = shapes_[rh.hit.geomID];
    h.hit = true;
    h.t = rh.ray.tfar;
    h.object = shape.object;
    h.point = org + dir * h.t;
    if (shape.sphere >= 0) {
        h.geometric_normal = h.normal = normalize({rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z});
        return h;
    }
    const Triangles &m = meshes_[shape.mesh];
    if (m.triangles == nullptr)
        return grid_hit(m, rh, org, dir, tnear, tfar);
    auto vertex = [&](unsigned i) { return Vec3(m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]); };
    const unsigned *tri = &m.triangles[3 * (std::size_t)rh.hit.primID];
    const Vec3 a = vertex(tri[0]), b = vertex(tri[1]), c = vertex(tri[2]);
    h.geometric_normal = normalize(cross(b - a, c - a));
    // The distance again in double precision, from the triangle's plane, so
    // that hit points on large faces lie on them and not a float step off.
    const double along = dot(dir, h.geometric_normal);
    if (along != 0) {
        const double t = dot(a - org, h.geometric_normal) / along;
        if (std::isfinite(t) && std::fabs(t - h.t) <= 1e-3 * std::max(1.0, h.t)) {
            h.t = t;
            h.point = org + dir * t;
        }
    }
    if (m.normals.empty()) {
        h.normal = h.geometric_normal;
    } else {
        // Embree's barycentrics weigh the second and third vertex.
        const double u = rh.hit.u, v = rh.hit.v, w = 1 - u - v;
        auto n = [&](unsigned i) { return Vec3(m.normals[3 * i], m.normals[3 * i + 1], m.normals[3 * i + 2]); };
        h.normal = normalize(n(tri[0]) * w + n(tri[1]) * u + n(tri[2]) * v);
    }
    return h;
}

namespace {

// The ray against one triangle in double precision: the distance along the
// ray to its plane and the weights of its second and third corners; true
// when the point lies on the triangle (edges included).
bool triangle_hit(const Vec3 &org, const Vec3 &dir, const Vec3 &a, const Vec3 &b, const Vec3 &c, double &t, double &u,
                  double &v)
{
    const Vec3 e1 = b - a, e2 = c - a, p = cross(dir, e2);
    const double det = dot(e1, p);
    if (det == 0 || !std::isfinite(det))
        return false;
    const double inv = 1.0 / det;
    const Vec3 s = org - a, q = cross(s, e1);
    u = dot(s, p) * inv;
    v = dot(dir, q) * inv;
    t = dot(e2, q) * inv;
    return u >= 0 && v >= 0 && u + v <= 1;
}

}  // namespace

// The tracer names the grid cell it hit (as grid coordinates); the face is
// the one of that cell, or of a neighbour when the hit lies on a shared edge,
// that the ray meets in double precision, so that the point lies on the
// face and the result does not hang on the tracer's rounding.
Hit Geometry::grid_hit(const Triangles &m, const RTCRayHit &rh, const Vec3 &org, const Vec3 &dir, double tnear,
                       double tfar) const
{
    const Shape &shape = shapes_[rh.hit.geomID];
    auto vertex = [&](unsigned i) { return Vec3(m.vertices[3 * i], m.vertices[3 * i + 1], m.vertices[3 * i + 2]); };
    const double gu = rh.hit.u * (double)m.nx, gv = rh.hit.v * (double)m.nz;
    const int ci = std::max(0, std::min(m.nx - 1, (int)std::floor(gu)));
    const int cj = std::max(0, std::min(m.nz - 1, (int)std::floor(gv)));
    const double fu = gu - ci, fv = gv - cj;
    // First the face the grid coordinates fall in, then the rest around it.
    const int first = fu + fv <= 1 ? 0 : 1;
    std::size_t face = 2 * ((std::size_t)cj * m.nx + ci) + first;
    unsigned tri[3];
    const double traced = rh.ray.tfar, slack = 1e-3 * std::max(1.0, traced);
    double t = traced, u = 0, v = 0, off = slack;
    bool found = false;
    // Of the faces that hold the point where the ray meets them, the one
    // nearest the traced distance (a grazing ray may meet a neighbour
    // elsewhere): the cell's own two first, its eight neighbours only when
    // rounding put the point on none of those.
    auto consider = [&](std::size_t f) {
        grid_face(m.nx, m.mirrored, f, tri);
        double tt, uu, vv;
        if (triangle_hit(org, dir, vertex(tri[0]), vertex(tri[1]), vertex(tri[2]), tt, uu, vv) && tt > tnear &&
            tt < tfar && std::fabs(tt - traced) <= off) {
            face = f, t = tt, u = uu, v = vv, off = std::fabs(tt - traced);
            found = true;
        }
    };
    const std::size_t own = 2 * ((std::size_t)cj * m.nx + ci);
    consider(own + first);
    if (!found)
        consider(own + 1 - first);
    const bool found_own = found;
    for (int dj = -1; dj <= 1 && !found_own; ++dj)
        for (int di = -1; di <= 1; ++di) {
            const int i = ci + di, j = cj + dj;
            if ((di == 0 && dj == 0) || i < 0 || j < 0 || i >= m.nx || j >= m.nz)
                continue;
            consider(2 * ((std::size_t)j * m.nx + i));
            consider(2 * ((std::size_t)j * m.nx + i) + 1);
        }
    grid_face(m.nx, m.mirrored, face, tri);
    const Vec3 a = vertex(tri[0]), b = vertex(tri[1]), c = vertex(tri[2]);
    if (!found) {
        // Rounding put the tracer's hit just off every face near it: keep
        // its distance and the weights on the face it named.
        double tt;
        triangle_hit(org, dir, a, b, c, tt, u, v);
        t = rh.ray.tfar;
    }
    Hit h;
    h.hit = true;
    h.object = shape.object;
    h.t = t;
    h.point = org + dir * t;
    h.geometric_normal = normalize(cross(b - a, c - a));
    const double w = 1 - u - v;
    auto n = [&](unsigned i) { return Vec3(m.normals[3 * i], m.normals[3 * i + 1], m.normals[3 * i + 2]); };
    h.normal = normalize(n(tri[0]) * w + n(tri[1]) * u + n(tri[2]) * v);
    return h;
}

}  // namespace zelray
