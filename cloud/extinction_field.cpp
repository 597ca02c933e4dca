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

namespace {

/* Zero margin around the padded planes: an in-plane offset of up to this
 * many cells (less one) reads zeros where the grid ends. The weighted
 * sweeps move at most 2.34 cells per plane. */
enum { PLANE_PAD = 4 };

/* The taps' weights of one sweep, with the cell offset of their base. */
struct sweep_stencil {
    int ku, ks;
    double w[4];
};

/* A plane of nodes in memory: element (iu, is) at base + iu * row + is
 * (the in-plane second axis is contiguous). */
struct plane_view {
    const float *density;
    float *field;
    size_t row;
};

/* One row of a plane: the four taps of the neighbour plane's densities
 * (d0, d1: its rows at and after the base tap) and of the previous buffer
 * (b0, b1), the trapezoid step, the current buffer and the field. */
template <bool overwrite>
inline __attribute__((always_inline)) void
sweep_row_body(const float *__restrict d0, const float *__restrict d1, const float *__restrict b0,
               const float *__restrict b1, const float *__restrict node_density, float *__restrict node_field,
               float *__restrict cur, size_t ns, const double wt[4], double threshold, double half_L, double weight)
{
    const double w0 = wt[0], w1 = wt[1], w2 = wt[2], w3 = wt[3];
    for (size_t is = 0; is < ns; ++is) {
        double rho = 0.0 + w0 * d0[is] + w1 * d0[is + 1] + w2 * d1[is] + w3 * d1[is + 1];
        const double value = 0.0 + w0 * b0[is] + w1 * b0[is + 1] + w2 * b1[is] + w3 * b1[is + 1];
        rho = rho < threshold ? 0.0 : rho;
        const double tau = value + half_L * ((double)node_density[is] + rho);
        cur[is] = (float)tau;
        /* 0 + x is x: the first sweep need not read the field. */
        node_field[is] = overwrite ? (float)(weight * tau) : (float)((double)node_field[is] + weight * tau);
    }
}

/* The same compiled twice on x86: for the wider vectors of processors that
 * have them, and for every other. The operations and their order are the
 * same (no fused multiply-add), so either gives the same field to the bit. */
#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_WIDE_CLONES
#endif

typedef void sweep_row_fn(const float *, const float *, const float *, const float *, const float *, float *, float *,
                          size_t, const double *, double, double, double);

ZEL_WIDE_CLONES void sweep_row_first(const float *d0, const float *d1, const float *b0, const float *b1,
                                     const float *node_density, float *node_field, float *cur, size_t ns,
                                     const double *wt, double threshold, double half_L, double weight)
{
    sweep_row_body<true>(d0, d1, b0, b1, node_density, node_field, cur, ns, wt, threshold, half_L, weight);
}

ZEL_WIDE_CLONES void sweep_row_add(const float *d0, const float *d1, const float *b0, const float *b1,
                                   const float *node_density, float *node_field, float *cur, size_t ns,
                                   const double *wt, double threshold, double half_L, double weight)
{
    sweep_row_body<false>(d0, d1, b0, b1, node_density, node_field, cur, ns, wt, threshold, half_L, weight);
}

/*
 * Every node of a plane steps by the same in-plane offset, so the four taps
 * and their weights are the same for the whole sweep. Rows of the padded
 * neighbour plane and previous buffer: taps beyond the grid read the zero
 * margin instead of being tested, and each row is one branch-free loop.
 * `neighbour` and `node` give the densities of the plane the taps lie on
 * and of the plane being computed; the node plane's field is updated.
 */
void sweep_plane_padded(const cloud_instance *r, int nu, int ns, const plane_view &neighbour, const plane_view &node,
                        double half_L, const sweep_stencil &st, double weight, bool overwrite, float *&prev_pad,
                        float *plane_pad, float *&next_pad)
{
    const size_t width = (size_t)ns + 2 * PLANE_PAD;
    const double threshold = r->density_threshold;
    for (int iu = 0; iu < nu; ++iu) {
        const float *src = neighbour.density + (size_t)iu * neighbour.row;
        float *dst = plane_pad + (size_t)(iu + PLANE_PAD) * width + PLANE_PAD;
        for (int is = 0; is < ns; ++is)
            dst[is] = src[is];
    }
    /* The plane's values go straight into the other padded buffer (its
     * margins stay zero), which the next plane reads as its previous. */
    for (int iu = 0; iu < nu; ++iu) {
        const size_t first = (size_t)(iu + st.ku + PLANE_PAD) * width + (size_t)(st.ks + PLANE_PAD);
        sweep_row_fn *row = overwrite ? sweep_row_first : sweep_row_add;
        row(plane_pad + first, plane_pad + first + width, prev_pad + first, prev_pad + first + width,
            node.density + (size_t)iu * node.row, node.field + (size_t)iu * node.row,
            next_pad + (size_t)(iu + PLANE_PAD) * width + PLANE_PAD, (size_t)ns, st.w, threshold, half_L, weight);
    }
    float *const done = next_pad;
    next_pad = prev_pad;
    prev_pad = done;
}

/* Planes across the grid's contiguous axis are gathered this many at a
 * time (a cache line of floats) into plane-major slabs, so the sweep reads
 * and writes whole lines instead of one float of each. */
enum { SLAB_PLANES = 16, PREFETCH_COLUMNS = 16 };

/* One node at a time through the plane samplers: for offsets beyond the
 * padded planes' margin. */
void sweep_plane_sampled(const cloud_instance *r, int axis, int u, int s, int p, int neighbour, double L, double du,
                         double ds, double weight, bool overwrite, float *field, const float *previous,
                         float *current)
{
    const int *n = r->grid_dims;
    const size_t stride1 = (size_t)n[2], stride0 = (size_t)n[1] * (size_t)n[2];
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
            field[node] = overwrite ? (float)(weight * tau) : (float)((double)field[node] + weight * tau);
        }
    }
}

}  // namespace

/* The sweep; with `overwrite` the field's earlier contents are not read:
 * each node gets weight * tau, the boundary plane 0. */
static int run_sweep(const cloud_instance *r, const double v[3], int axis, double weight, bool overwrite, float *field)
{
    const int *n = r->grid_dims;
    const int u = axis == 0 ? 1 : 0; /* first in-plane axis */
    const int s = axis == 2 ? 1 : 2; /* second in-plane axis */
    if (v[axis] == 0.0)
        return 1;

    const double L = r->cell[axis] / std::fabs(v[axis]);
    const double du = L * v[u], ds = L * v[s];
    const double gu = du * r->inv_cell[u], gs = ds * r->inv_cell[s];
    sweep_stencil st;
    st.ku = floor_index(gu);
    st.ks = floor_index(gs);
    const bool padded = st.ku >= -PLANE_PAD && st.ku + 1 <= PLANE_PAD && st.ks >= -PLANE_PAD &&
                        st.ks + 1 <= PLANE_PAD;
    {
        const double fu = gu - st.ku, fs = gs - st.ks;
        st.w[0] = (1.0 - fu) * (1.0 - fs);
        st.w[1] = (1.0 - fu) * fs;
        st.w[2] = fu * (1.0 - fs);
        st.w[3] = fu * fs;
    }

    /* Previous buffer (padded: with the neighbour plane's densities beside
     * it and the buffer the plane goes into, and the slabs of a sweep
     * across axis 2) and current buffer. */
    const size_t plane_size = (size_t)n[u] * (size_t)n[s];
    const size_t padded_size = ((size_t)n[u] + 2 * PLANE_PAD) * ((size_t)n[s] + 2 * PLANE_PAD);
    const bool slabs = padded && axis == 2;
    /* Slabs a line apart beyond a plane, so that they do not all fall on
     * the same cache sets when a plane is a multiple of a page. */
    const size_t slab_stride = plane_size + 16;
    const size_t slab_size = slabs ? (2 * SLAB_PLANES + 1) * slab_stride : 0;
    const size_t previous_size = padded ? 3 * padded_size + slab_size : plane_size;
    if (previous_size > (size_t)INT_MAX / sizeof(float) || plane_size > (size_t)INT_MAX / sizeof(float))
        return 0;
    float *previous = (float *)mi_mem_allocate((int)(previous_size * sizeof(float)));
    float *current = (float *)mi_mem_allocate((int)(plane_size * sizeof(float)));
    if (previous == nullptr || current == nullptr) {
        mi_mem_release(previous);
        mi_mem_release(current);
        return 0;
    }
    /* The margins stay zero; the slabs are written before they are read. */
    std::memset(previous, 0, (padded ? 3 * padded_size : plane_size) * sizeof(float));

    const int step = v[axis] > 0.0 ? -1 : 1;           /* away from the light */
    const int first = v[axis] > 0.0 ? n[axis] - 2 : 1; /* the boundary plane stays 0 */
    const size_t stride[3] = {(size_t)n[1] * (size_t)n[2], (size_t)n[2], 1};
    if (overwrite) {
        const size_t boundary = (size_t)(v[axis] > 0.0 ? n[axis] - 1 : 0) * stride[axis];
        for (int iu = 0; iu < n[u]; ++iu)
            for (int is = 0; is < n[s]; ++is)
                field[boundary + (size_t)iu * stride[u] + (size_t)is * stride[s]] = 0.0f;
    }
    const double half_L = 0.5 * L;
    float *prev_pad = previous, *plane_pad = previous + padded_size, *next_pad = previous + 2 * padded_size;
    if (!padded) {
        for (int p = first; p >= 0 && p < n[axis]; p += step) {
            sweep_plane_sampled(r, axis, u, s, p, p - step, L, du, ds, weight, overwrite, field, previous, current);
            std::memcpy(previous, current, plane_size * sizeof(float));
        }
    } else if (!slabs) {
        /* Planes across axis 0 or 1: rows along axis 2 are contiguous. */
        for (int p = first; p >= 0 && p < n[axis]; p += step) {
            const int q = p - step;
            const plane_view neighbour = {r->density + (size_t)q * stride[axis], nullptr, stride[u]};
            const plane_view node = {r->density + (size_t)p * stride[axis], field + (size_t)p * stride[axis],
                                     stride[u]};
            sweep_plane_padded(r, n[u], n[s], neighbour, node, half_L, st, weight, overwrite, prev_pad, plane_pad,
                               next_pad);
        }
    } else {
        /* Planes across axis 2, SLAB_PLANES at a time: slab 0 holds the
         * densities of the plane before the group, slabs 1... the group's
         * densities, then the group's field values. */
        float *dens = previous + 3 * padded_size, *vals = dens + (SLAB_PLANES + 1) * slab_stride;
        const size_t ns = (size_t)n[1];
        /* Groups end on multiples of SLAB_PLANES, so that a group reads
         * the same lines of each column. */
        for (int p0 = first, count = 0; p0 >= 0 && p0 < n[2]; p0 += step * count) {
            count = 0;
            while (count < SLAB_PLANES && p0 + step * count >= 0 && p0 + step * count < n[2] &&
                   (count == 0 || (p0 + step * count) % SLAB_PLANES != (step < 0 ? SLAB_PLANES - 1 : 0)))
                ++count;
            const int before = p0 - step;
            for (int i0 = 0; i0 < n[0]; ++i0)
                for (int i1 = 0; i1 < n[1]; ++i1) {
                    const size_t column = (size_t)i0 * stride[0] + (size_t)i1 * stride[1];
                    const size_t e = (size_t)i0 * ns + (size_t)i1;
                    /* Columns are a line each, far apart: ask for them
                     * well before they are read. */
                    __builtin_prefetch(r->density + column + PREFETCH_COLUMNS * stride[1] + (size_t)p0);
                    if (!overwrite)
                        __builtin_prefetch(field + column + PREFETCH_COLUMNS * stride[1] + (size_t)p0);
                    dens[e] = r->density[column + (size_t)before];
                    for (int k = 0; k < count; ++k) {
                        const size_t at = column + (size_t)(p0 + step * k);
                        dens[(size_t)(k + 1) * slab_stride + e] = r->density[at];
                        if (!overwrite)
                            vals[(size_t)k * slab_stride + e] = field[at];
                    }
                }
            for (int k = 0; k < count; ++k) {
                const plane_view neighbour = {dens + (size_t)k * slab_stride, nullptr, ns};
                const plane_view node = {dens + (size_t)(k + 1) * slab_stride, vals + (size_t)k * slab_stride, ns};
                sweep_plane_padded(r, n[0], n[1], neighbour, node, half_L, st, weight, overwrite, prev_pad, plane_pad,
                                   next_pad);
            }
            for (int i0 = 0; i0 < n[0]; ++i0)
                for (int i1 = 0; i1 < n[1]; ++i1) {
                    const size_t column = (size_t)i0 * stride[0] + (size_t)i1 * stride[1];
                    const size_t e = (size_t)i0 * ns + (size_t)i1;
                    __builtin_prefetch(field + column + PREFETCH_COLUMNS * stride[1] + (size_t)p0, 1);
                    for (int k = 0; k < count; ++k)
                        field[column + (size_t)(p0 + step * k)] = vals[(size_t)k * slab_stride + e];
                }
        }
    }
    mi_mem_release(previous);
    mi_mem_release(current);
    return 1;
}

int sweep_extinction(const cloud_instance *r, const double v[3], int axis, double weight, float *field)
{
    return run_sweep(r, v, axis, weight, false, field);
}

int build_extinction_field(const cloud_instance *r, const double v[3], float *field)
{
    double weights[3];
    extinction_sweep_weights(r, v, weights);
    /* The first sweep writes every node (its boundary plane 0), so the
     * field is cleared only when no sweep runs. */
    bool first = true;
    for (int axis = 0; axis < 3; ++axis) {
        if (weights[axis] > 0.0 && v[axis] != 0.0) {
            if (!run_sweep(r, v, axis, weights[axis], first, field))
                return 0;
            first = false;
        }
    }
    if (first)
        std::memset(field, 0, node_count(r) * sizeof(float));
    return 1;
}
