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

Mesh grid_mesh(double sx, double sz, int nx, int nz)
{
    Mesh m;
    m.vertices.reserve(3 * (std::size_t)(nx + 1) * (nz + 1));
    for (int j = 0; j <= nz; ++j)
        for (int i = 0; i <= nx; ++i) {
            m.vertices.push_back((float)(-0.5 * sx + sx * i / nx));
            m.vertices.push_back(0.0f);
            m.vertices.push_back((float)(-0.5 * sz + sz * j / nz));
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
        const Vec3 c = s.to_world.point({(k & 1 ? 1 : -1) * s.radius, (k & 2 ? 1 : -1) * s.radius, (k & 4 ? 1 : -1) * s.radius});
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

Geometry::Geometry()
{
#ifdef ZELRAY_PLAIN_THREADS
    // Embree would build its trees on its own (uninstrumented) thread pool,
    // whose joins the race detector cannot see; build on the caller.
    device_ = rtcNewDevice("threads=1");
#else
    device_ = rtcNewDevice(nullptr);
#endif
    if (device_ == nullptr)
        throw std::runtime_error("cannot create the ray tracing device");
    rtcSetDeviceErrorFunction(device_, error_handler, nullptr);
    scene_ = rtcNewScene(device_);
    rtcSetSceneFlags(scene_, RTC_SCENE_FLAG_ROBUST);
}

Geometry::~Geometry()
{
    if (scene_)
        rtcReleaseScene(scene_);
    if (device_)
        rtcReleaseDevice(device_);
}

void Geometry::add_mesh(unsigned object, Mesh mesh)
{
    const std::size_t nv = mesh.vertices.size() / 3, nt = mesh.triangles.size() / 3;
    if (nt == 0)
        return;
    RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto *v = static_cast<float *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), nv));
    std::copy(mesh.vertices.begin(), mesh.vertices.end(), v);
    auto *t = static_cast<unsigned *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), nt));
    std::copy(mesh.triangles.begin(), mesh.triangles.end(), t);
    rtcCommitGeometry(g);
    const unsigned id = rtcAttachGeometry(scene_, g);
    rtcReleaseGeometry(g);
    if (shapes_.size() <= id)
        shapes_.resize(id + 1);
    shapes_[id] = {object, (int)meshes_.size(), -1};
    meshes_.push_back(std::move(mesh));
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
    const unsigned id = rtcAttachGeometry(scene_, g);
    rtcReleaseGeometry(g);
    if (shapes_.size() <= id)
        shapes_.resize(id + 1);
    shapes_[id] = {object, -1, (int)spheres_.size() - 1};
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
    rh.ray.tfar = tfar >= (double)std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity() : (float)tfar;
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
    const Mesh &m = meshes_[shape.mesh];
    const unsigned *tri = &m.triangles[3 * (std::size_t)rh.hit.primID];
    const Vec3 a = vertex(m, tri[0]), b = vertex(m, tri[1]), c = vertex(m, tri[2]);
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

}  // namespace zelray
