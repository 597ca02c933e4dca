// Small vector and affine-map helpers shared by the services module and the
// renderer core. Internal space is world space in zelray, so these maps only
// carry object and camera spaces.
#pragma once

#include <cmath>

#include "framework/constants.h"
#include "framework/host_interface.h"

namespace zelray {

// Does 3D vector arithmetic in double precision and builds, chains, inverts and applies affine
// maps. Points, directions and normals share the type Vec3, so the caller sets the meaning by the
// method it picks: point adds the translation, vector leaves it out, and normal expects a map that
// is already inverted, so one inversion can serve many normals. Converting to miVector narrows to
// float.
struct Vec3 {
    double x = 0, y = 0, z = 0;
    Vec3() = default;
    Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    explicit Vec3(const miVector &v) : x(v.x), y(v.y), z(v.z) {}
    miVector mi() const { return {(float)x, (float)y, (float)z}; }
    Vec3 operator+(const Vec3 &o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3 &o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
};

inline double dot(const Vec3 &a, const Vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3 &a, const Vec3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Vec3 &a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalize(const Vec3 &a)
{
    const double n = length(a);
    // A zero vector comes back unchanged instead of being divided by zero, so callers cannot count
    // on unit length.
    return n > 0 ? a * (1.0 / n) : a;
}

// out = m * in + t.
struct Affine {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double t[3] = {0, 0, 0};

    static Affine translation(const Vec3 &v)
    {
        Affine a;
        a.t[0] = v.x, a.t[1] = v.y, a.t[2] = v.z;
        return a;
    }
    static Affine scaling(const Vec3 &s)
    {
        Affine a;
        a.m[0][0] = s.x, a.m[1][1] = s.y, a.m[2][2] = s.z;
        return a;
    }
    // Rotation about one coordinate axis (0 x, 1 y, 2 z), right-handed.
    static Affine axis_rotation(int axis, double degrees)
    {
        const double r = degrees * ZEL_PI / 180.0, c = std::cos(r), s = std::sin(r);
        Affine a;
        // The other two axes in cyclic order, which keeps the rotation right-handed: for axis 2
        // they are 0 and 1, and 90 degrees takes (1, 0, 0) to (0, 1, 0).
        const int i = (axis + 1) % 3, j = (axis + 2) % 3;
        a.m[i][i] = c, a.m[i][j] = -s;
        a.m[j][i] = s, a.m[j][j] = c;
        return a;
    }
    // Apply *this, then next.
    Affine then(const Affine &next) const
    {
        // The matrix is next.m * m, and t goes through next as a point does. Translation by 1 in
        // x, then scaling by 2, takes the origin to x = 2; the other order gives 1.
        Affine r;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                r.m[i][j] = 0;
                for (int k = 0; k < 3; ++k)
                    r.m[i][j] += next.m[i][k] * m[k][j];
            }
            r.t[i] = next.t[i];
            for (int k = 0; k < 3; ++k)
                r.t[i] += next.m[i][k] * t[k];
        }
        return r;
    }
    double determinant() const
    {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    }
    Affine inverse() const
    {
        // Cofactors over the determinant: the map must not be singular, as a scaling by 0 on one
        // axis would be.
        const double det = determinant();
        Affine r;
        r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
        r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
        r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
        r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
        r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
        r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
        r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
        r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
        r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
        // Solves out = m * in + t for in, so it needs the finished r.m.
        for (int i = 0; i < 3; ++i)
            r.t[i] = -(r.m[i][0] * t[0] + r.m[i][1] * t[1] + r.m[i][2] * t[2]);
        return r;
    }
    Vec3 vector(const Vec3 &v) const
    {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
    Vec3 point(const Vec3 &p) const { return vector(p) + Vec3(t[0], t[1], t[2]); }
    // Normals go through the inverse transpose; `inv` is this map's inverse.
    static Vec3 normal(const Affine &inv, const Vec3 &n)
    {
        // The columns of inv act as rows. Under scaling (2, 1, 1) the normal (1, 1, 0) becomes
        // (0.5, 1, 0), still perpendicular to the stretched tangent (2, -1, 0), but no longer of
        // its old length.
        return {inv.m[0][0] * n.x + inv.m[1][0] * n.y + inv.m[2][0] * n.z,
                inv.m[0][1] * n.x + inv.m[1][1] * n.y + inv.m[2][1] * n.z,
                inv.m[0][2] * n.x + inv.m[1][2] * n.y + inv.m[2][2] * n.z};
    }
};

}  // namespace zelray
