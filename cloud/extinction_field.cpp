#include "cloud/extinction_field.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "framework/stencils.h"

namespace {

size_t node_count(const cloud_instance *r)
{
    return (size_t)r->grid_dims[0] * (size_t)r->grid_dims[1] * (size_t)r->grid_dims[2];
}

/* In-plane element of node (i0, i1, i2) in a buffer across `axis`. */
inline size_t plane_element(const int *dims, int axis, int i0, int i1, int i2)
{
    switch (axis) {
    case 0: return (size_t)i1 * (size_t)dims[2] + (size_t)i2;
    case 1: return (size_t)i0 * (size_t)dims[2] + (size_t)i2;
    default: return (size_t)i0 * (size_t)dims[1] + (size_t)i1;
    }
}

plane_sample sum_plane_taps(const cloud_instance *r, int axis, const int *ix, const int *iy, const int *iz,
                            const double *w, const float *buffer)
{
    const int *n = r->grid_dims;
    plane_sample s = {0.0, 0.0};
    for (int t = 0; t < 4; ++t) {
        if (ix[t] < 0 || ix[t] >= n[0] || iy[t] < 0 || iy[t] >= n[1] || iz[t] < 0 || iz[t] >= n[2])
            continue;
        const size_t node = ((size_t)ix[t] * (size_t)n[1] + (size_t)iy[t]) * (size_t)n[2] + (size_t)iz[t];
        s.density += w[t] * r->density[node];
        s.value += w[t] * buffer[plane_element(n, axis, ix[t], iy[t], iz[t])];
    }
    if (s.density < r->density_threshold)
        s.density = 0.0;
    return s;
}

}  // namespace

plane_sample sample_plane_x(const cloud_instance *r, int plane, double y, double z, const float *buffer)
{
    int count, ix[4], iy[4], iz[4];
    double w[4];
    plane_stencil_yz(plane, y, z, r->inv_cell, &count, ix, iy, iz, w);
    return sum_plane_taps(r, 0, ix, iy, iz, w, buffer);
}

plane_sample sample_plane_y(const cloud_instance *r, double x, int plane, double z, const float *buffer)
{
    int count, ix[4], iy[4], iz[4];
    double w[4];
    plane_stencil_xz(x, plane, z, r->inv_cell, &count, ix, iy, iz, w);
    return sum_plane_taps(r, 1, ix, iy, iz, w, buffer);
}

plane_sample sample_plane_z(const cloud_instance *r, double x, double y, int plane, const float *buffer)
{
    int count, ix[4], iy[4], iz[4];
    double w[4];
    plane_stencil_xy(x, y, plane, r->inv_cell, &count, ix, iy, iz, w);
    return sum_plane_taps(r, 2, ix, iy, iz, w, buffer);
}

void extinction_sweep_weights(const cloud_instance *r, const double v[3], double weights[3])
{
    double a[3], sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        a[i] = std::fabs(v[i] / r->cell[i]);
        sum += a[i];
    }
    weights[0] = weights[1] = weights[2] = 0.0;
    if (!(sum > 0.0))
        return;
    double w[3];
    for (int i = 0; i < 3; ++i)
        w[i] = a[i] / sum;
    /* One sweep where an axis dominates; otherwise only the axes well above
     * the threshold take part. 0.30000000000000004 is 1 - 0.7 in double
     * arithmetic, so a weight of exactly 1 - w0 drops out. */
    if (w[0] > 0.7) {
        weights[0] = 1.0;
    } else if (w[1] > 0.7) {
        weights[1] = 1.0;
    } else if (w[2] > 0.7) {
        weights[2] = 1.0;
    } else {
        double total = 0.0;
        for (int i = 0; i < 3; ++i) {
            w[i] -= 0.30000000000000004;
            if (w[i] < 0.0)
                w[i] = 0.0;
            total += w[i];
        }
        for (int i = 0; i < 3; ++i)
            weights[i] = w[i] / total;
    }
}

int sweep_extinction(const cloud_instance *r, const double v[3], int axis, double weight, float *field)
{
    const int *n = r->grid_dims;
    const int u = axis == 0 ? 1 : 0;     /* first in-plane axis */
    const int s = axis == 2 ? 1 : 2;     /* second in-plane axis */
    if (v[axis] == 0.0)
        return 1;
    const size_t plane_size = (size_t)n[u] * (size_t)n[s];
    if (plane_size > (size_t)INT_MAX / sizeof(float))
        return 0;
    float *previous = (float *)mi_mem_allocate((int)(plane_size * sizeof(float)));
    float *current = (float *)mi_mem_allocate((int)(plane_size * sizeof(float)));
    if (previous == nullptr || current == nullptr) {
        mi_mem_release(previous);
        mi_mem_release(current);
        return 0;
    }
    std::memset(previous, 0, plane_size * sizeof(float));

    const double L = r->cell[axis] / std::fabs(v[axis]);
    const double du = L * v[u], ds = L * v[s];
    const int step = v[axis] > 0.0 ? -1 : 1;          /* away from the light */
    const int first = v[axis] > 0.0 ? n[axis] - 2 : 1; /* the boundary plane stays 0 */
    const size_t stride1 = (size_t)n[2], stride0 = (size_t)n[1] * (size_t)n[2];

    for (int p = first; p >= 0 && p < n[axis]; p += step) {
        const int neighbour = p - step;
        int idx[3];
        idx[axis] = p;
        for (idx[u] = 0; idx[u] < n[u]; ++idx[u]) {
            for (idx[s] = 0; idx[s] < n[s]; ++idx[s]) {
                const double qu = idx[u] * r->cell[u] + du, qs = idx[s] * r->cell[s] + ds;
                plane_sample q;
                if (axis == 0)
                    q = sample_plane_x(r, neighbour, qu, qs, previous);
                else if (axis == 1)
                    q = sample_plane_y(r, qu, neighbour, qs, previous);
                else
                    q = sample_plane_z(r, qu, qs, neighbour, previous);
                const size_t node = (size_t)idx[0] * stride0 + (size_t)idx[1] * stride1 + (size_t)idx[2];
                const double tau = q.value + 0.5 * L * ((double)r->density[node] + q.density);
                current[(size_t)idx[u] * (size_t)n[s] + (size_t)idx[s]] = (float)tau;
                field[node] = (float)((double)field[node] + weight * tau);
            }
        }
        std::memcpy(previous, current, plane_size * sizeof(float));
    }
    mi_mem_release(previous);
    mi_mem_release(current);
    return 1;
}

int build_extinction_field(const cloud_instance *r, const double v[3], float *field)
{
    std::memset(field, 0, node_count(r) * sizeof(float));
    double weights[3];
    extinction_sweep_weights(r, v, weights);
    for (int axis = 0; axis < 3; ++axis)
        if (weights[axis] > 0.0 && !sweep_extinction(r, v, axis, weights[axis], field))
            return 0;
    return 1;
}
