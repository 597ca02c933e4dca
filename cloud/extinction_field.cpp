#include "cloud/extinction_field.h"

#include <climits>
#include <cstddef>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

/*
 * One row of a plane: the four taps of the neighbour plane's densities
 * (d0, d1: its rows at and after the base tap) and of the previous values
 * (b0, b1), the trapezoid step, the row's values, and with `mode` 1 or 2
 * weight * value written to or added into `out`. In float: a plane's
 * values are stored in float anyway, and the sum of four taps adds an ulp
 * or two to that.
 */
template <int mode>
inline __attribute__((always_inline)) void
sweep_row_body(const float *__restrict d0, const float *__restrict d1, const float *__restrict b0,
               const float *__restrict b1, const float *__restrict node_density, float *__restrict cur,
               float *__restrict out, size_t ns, const float wt[4], float threshold, float half_L, float weight)
{
    const float w0 = wt[0], w1 = wt[1], w2 = wt[2], w3 = wt[3];
    for (size_t is = 0; is < ns; ++is) {
        float rho = w0 * d0[is] + w1 * d0[is + 1] + w2 * d1[is] + w3 * d1[is + 1];
        const float value = w0 * b0[is] + w1 * b0[is + 1] + w2 * b1[is] + w3 * b1[is + 1];
        rho = rho < threshold ? 0.0f : rho;
        const float tau = value + half_L * (node_density[is] + rho);
        cur[is] = tau;
        if (mode == 1)
            out[is] = weight * tau;
        else if (mode == 2)
            out[is] = out[is] + weight * tau;
    }
}

/* A slab of n1 x n2 (rows of n2) into rows of n1, the transposed slab's
 * rows `pitch` apart. */
inline __attribute__((always_inline)) void transpose_in_plain(const float *src, int n1, int n2, float *dst,
                                                              size_t pitch)
{
    for (int i1 = 0; i1 < n1; ++i1)
        for (int t = 0; t < n2; ++t)
            dst[(size_t)t * pitch + (size_t)i1] = src[(size_t)i1 * (size_t)n2 + (size_t)t];
}

/* The transposed values back into a field slab: weight * value written or
 * added. */
inline __attribute__((always_inline)) void transpose_out_plain(const float *src, size_t pitch, int n1, int n2,
                                                               float *field, float weight, bool overwrite)
{
    for (int i1 = 0; i1 < n1; ++i1) {
        float *row = field + (size_t)i1 * (size_t)n2;
        for (int t = 0; t < n2; ++t) {
            const float tau = src[(size_t)t * pitch + (size_t)i1];
            row[t] = overwrite ? weight * tau : row[t] + weight * tau;
        }
    }
}

typedef void sweep_row_fn(const float *, const float *, const float *, const float *, const float *, float *, float *,
                          size_t, const float *, float, float, float);
typedef void transpose_in_fn(const float *, int, int, float *, size_t);
typedef void transpose_out_fn(const float *, size_t, int, int, float *, float, bool);

/* The kernels, for one instruction set. */
struct sweep_kernels {
    sweep_row_fn *row[3]; /* by mode */
    transpose_in_fn *transpose_in;
    transpose_out_fn *transpose_out;
};

void row_plain_0(const float *d0, const float *d1, const float *b0, const float *b1, const float *n, float *c,
                 float *o, size_t ns, const float *w, float t, float h, float g)
{
    sweep_row_body<0>(d0, d1, b0, b1, n, c, o, ns, w, t, h, g);
}
void row_plain_1(const float *d0, const float *d1, const float *b0, const float *b1, const float *n, float *c,
                 float *o, size_t ns, const float *w, float t, float h, float g)
{
    sweep_row_body<1>(d0, d1, b0, b1, n, c, o, ns, w, t, h, g);
}
void row_plain_2(const float *d0, const float *d1, const float *b0, const float *b1, const float *n, float *c,
                 float *o, size_t ns, const float *w, float t, float h, float g)
{
    sweep_row_body<2>(d0, d1, b0, b1, n, c, o, ns, w, t, h, g);
}
void transpose_in_plain_fn(const float *src, int n1, int n2, float *dst, size_t pitch)
{
    transpose_in_plain(src, n1, n2, dst, pitch);
}
void transpose_out_plain_fn(const float *src, size_t pitch, int n1, int n2, float *field, float weight, bool overwrite)
{
    transpose_out_plain(src, pitch, n1, n2, field, weight, overwrite);
}

const sweep_kernels plain_kernels = {{row_plain_0, row_plain_1, row_plain_2},
                                     transpose_in_plain_fn,
                                     transpose_out_plain_fn};

/* The same with the wider vectors on x86 processors that have them: the
 * operations and their order are the same (no fused multiply-add), so
 * either gives the same field to the bit. */
#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_WIDE 1
#define ZEL_AVX2 __attribute__((target("avx2")))

ZEL_AVX2 void row_wide_0(const float *d0, const float *d1, const float *b0, const float *b1, const float *n, float *c,
                         float *o, size_t ns, const float *w, float t, float h, float g)
{
    sweep_row_body<0>(d0, d1, b0, b1, n, c, o, ns, w, t, h, g);
}
ZEL_AVX2 void row_wide_1(const float *d0, const float *d1, const float *b0, const float *b1, const float *n, float *c,
                         float *o, size_t ns, const float *w, float t, float h, float g)
{
    sweep_row_body<1>(d0, d1, b0, b1, n, c, o, ns, w, t, h, g);
}
ZEL_AVX2 void row_wide_2(const float *d0, const float *d1, const float *b0, const float *b1, const float *n, float *c,
                         float *o, size_t ns, const float *w, float t, float h, float g)
{
    sweep_row_body<2>(d0, d1, b0, b1, n, c, o, ns, w, t, h, g);
}

/* Eight rows of eight into eight columns, in registers. */
ZEL_AVX2 inline void transpose8(__m256 r[8])
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

ZEL_AVX2 void transpose_in_wide(const float *src, int n1, int n2, float *dst, size_t pitch)
{
    const int b1 = n1 & ~7, b2 = n2 & ~7;
    for (int i1 = 0; i1 < b1; i1 += 8) {
        for (int t = 0; t < b2; t += 8) {
            __m256 r[8];
            for (int a = 0; a < 8; ++a)
                r[a] = _mm256_loadu_ps(src + (size_t)(i1 + a) * (size_t)n2 + (size_t)t);
            transpose8(r);
            for (int a = 0; a < 8; ++a)
                _mm256_storeu_ps(dst + (size_t)(t + a) * pitch + (size_t)i1, r[a]);
        }
        for (int a = 0; a < 8; ++a)
            for (int t = b2; t < n2; ++t)
                dst[(size_t)t * pitch + (size_t)(i1 + a)] = src[(size_t)(i1 + a) * (size_t)n2 + (size_t)t];
    }
    transpose_in_plain(src + (size_t)b1 * (size_t)n2, n1 - b1, n2, dst + b1, pitch);
}

ZEL_AVX2 void transpose_out_wide(const float *src, size_t pitch, int n1, int n2, float *field, float weight,
                                 bool overwrite)
{
    const int b1 = n1 & ~7, b2 = n2 & ~7;
    const __m256 w = _mm256_set1_ps(weight);
    for (int i1 = 0; i1 < b1; i1 += 8) {
        for (int t = 0; t < b2; t += 8) {
            __m256 r[8];
            for (int a = 0; a < 8; ++a)
                r[a] = _mm256_loadu_ps(src + (size_t)(t + a) * pitch + (size_t)i1);
            transpose8(r);
            for (int a = 0; a < 8; ++a) {
                float *at = field + (size_t)(i1 + a) * (size_t)n2 + (size_t)t;
                const __m256 v = _mm256_mul_ps(w, r[a]);
                _mm256_storeu_ps(at, overwrite ? v : _mm256_add_ps(_mm256_loadu_ps(at), v));
            }
        }
        for (int a = 0; a < 8; ++a) {
            float *row = field + (size_t)(i1 + a) * (size_t)n2;
            for (int t = b2; t < n2; ++t) {
                const float tau = src[(size_t)t * pitch + (size_t)(i1 + a)];
                row[t] = overwrite ? weight * tau : row[t] + weight * tau;
            }
        }
    }
    transpose_out_plain(src + b1, pitch, n1 - b1, n2, field + (size_t)b1 * (size_t)n2, weight, overwrite);
}

const sweep_kernels wide_kernels = {{row_wide_0, row_wide_1, row_wide_2}, transpose_in_wide, transpose_out_wide};
#endif

const sweep_kernels &kernels_for(int wide)
{
#if defined(ZEL_WIDE)
    if (wide && __builtin_cpu_supports("avx2"))
        return wide_kernels;
#else
    (void)wide;
#endif
    return plain_kernels;
}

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

/* The sweep node by node; with `overwrite` the field's earlier contents
 * are not read: each node gets weight * tau, the boundary plane 0. */
int run_sampled_sweep(const cloud_instance *r, const double v[3], int axis, double weight, bool overwrite,
                      float *field)
{
    const int *n = r->grid_dims;
    const int u = axis == 0 ? 1 : 0, s = axis == 2 ? 1 : 2;
    const double L = r->cell[axis] / std::fabs(v[axis]);
    const double du = L * v[u], ds = L * v[s];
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
    const int step = v[axis] > 0.0 ? -1 : 1;
    const int first = v[axis] > 0.0 ? n[axis] - 2 : 1;
    const size_t stride[3] = {(size_t)n[1] * (size_t)n[2], (size_t)n[2], 1};
    if (overwrite) {
        const size_t boundary = (size_t)(v[axis] > 0.0 ? n[axis] - 1 : 0) * stride[axis];
        for (int iu = 0; iu < n[u]; ++iu)
            for (int is = 0; is < n[s]; ++is)
                field[boundary + (size_t)iu * stride[u] + (size_t)is * stride[s]] = 0.0f;
    }
    for (int p = first; p >= 0 && p < n[axis]; p += step) {
        sweep_plane_sampled(r, axis, u, s, p, p - step, L, du, ds, weight, overwrite, field, previous, current);
        std::memcpy(previous, current, plane_size * sizeof(float));
    }
    mi_mem_release(previous);
    mi_mem_release(current);
    return 1;
}

/* A sweep along one axis as the padded slabs take it: the four taps' base
 * offset in cells across the plane (ku on its first in-plane axis, ks on
 * its second) and their weights. */
struct sweep_plan {
    bool active;
    int ku, ks;
    float w[4];
    float half_L, weight;
    int step;     /* along the sweep's axis, away from the light */
    int boundary; /* the plane nearest the light, which stays 0 */
};

/* The plan of the sweep along `axis`; false when its offsets reach beyond
 * the padded margin. */
bool plan_sweep(const cloud_instance *r, const double v[3], int axis, double weight, sweep_plan *plan)
{
    const int u = axis == 0 ? 1 : 0, s = axis == 2 ? 1 : 2;
    const double L = r->cell[axis] / std::fabs(v[axis]);
    const double gu = L * v[u] * r->inv_cell[u], gs = L * v[s] * r->inv_cell[s];
    plan->ku = floor_index(gu);
    plan->ks = floor_index(gs);
    if (plan->ku < -PLANE_PAD || plan->ku + 1 > PLANE_PAD || plan->ks < -PLANE_PAD || plan->ks + 1 > PLANE_PAD)
        return false;
    const double fu = gu - plan->ku, fs = gs - plan->ks;
    plan->w[0] = (float)((1.0 - fu) * (1.0 - fs));
    plan->w[1] = (float)((1.0 - fu) * fs);
    plan->w[2] = (float)(fu * (1.0 - fs));
    plan->w[3] = (float)(fu * fs);
    plan->half_L = (float)(0.5 * L);
    plan->weight = (float)weight;
    plan->step = v[axis] > 0.0 ? -1 : 1;
    plan->boundary = v[axis] > 0.0 ? r->grid_dims[axis] - 1 : 0;
    plan->active = true;
    return true;
}

/*
 * The planned sweeps together, slab by slab of grid axis 0 from the side
 * nearest the light: every tap of every sweep lies on the light's side of
 * its node, so it is done before the node in that order. The sweep along
 * axis 0 keeps the previous slab's values; the sweeps along axes 1 and 2
 * keep the values of the last few slabs (those their taps reach), the
 * latter transposed so that its planes' rows are contiguous. Each slab's
 * densities are read from memory once and its field stored there once;
 * what the taps read stays in the cache. The first sweep writes the field
 * (`overwrite`), the others add to it.
 */
int run_padded_sweeps(const cloud_instance *r, const double v[3], const sweep_plan plans[3], bool overwrite,
                      float *field, const sweep_kernels &k)
{
    const int *n = r->grid_dims;
    const int n0 = n[0], n1 = n[1], n2 = n[2];
    const bool s0 = plans[0].active, s1 = plans[1].active, s2 = plans[2].active;
    /* Slab order along axis 0, and how far back the taps of the sweeps
     * along axes 1 and 2 reach (in slabs). */
    const bool down = v[0] >= 0.0;
    int reach = 1;
    for (int a = 1; a < 3; ++a)
        if (plans[a].active) {
            const int ku = plans[a].ku;
            const int far = down ? ku + 1 : -ku;
            reach = far > reach ? far : reach;
        }
    const int ring = reach + 1;

    /* Padded slabs: rows of n2 + 2 pad, n1 + 2 pad of them, the node
     * (i1, i2) at (i1 + pad, i2 + pad). Transposed slabs: n2 rows of
     * n1 + 2 pad, the node at (i2, i1 + pad). Margins stay zero. */
    const size_t width = (size_t)n2 + 2 * PLANE_PAD, padded = width * ((size_t)n1 + 2 * PLANE_PAD);
    const size_t pitch = (size_t)n1 + 2 * PLANE_PAD, transposed = pitch * (size_t)n2;
    const size_t zero_size = padded > transposed ? padded : transposed;
    const size_t total = zero_size + (s0 || s1 ? ring * padded : 0) + (s0 ? 2 * padded : 0) +
                         (s1 ? ring * padded : 0) + (s2 ? 2 * ring * transposed : 0);
    if (total > (size_t)INT_MAX / sizeof(float))
        return 0;
    float *block = (float *)mi_mem_allocate((int)(total * sizeof(float)));
    if (block == nullptr)
        return 0;
    std::memset(block, 0, total * sizeof(float));
    const float *zero = block;
    float *next = block + zero_size;
    float *dens = nullptr, *tau0[2] = {nullptr, nullptr}, *tau1 = nullptr, *dens_t = nullptr, *tau2 = nullptr;
    if (s0 || s1) {
        dens = next;
        next += ring * padded;
    }
    if (s0) {
        tau0[0] = next;
        tau0[1] = next + padded;
        next += 2 * padded;
    }
    if (s1) {
        tau1 = next;
        next += ring * padded;
    }
    if (s2) {
        dens_t = next;
        tau2 = next + ring * transposed;
    }
    /* The ring entry of slab q, or zeros beyond the grid. */
    const auto slab = [&](float *base, size_t size, int q) -> const float * {
        return q < 0 || q >= n0 ? zero : base + (size_t)(q % ring) * size;
    };
    const float threshold = r->density_threshold;
    const size_t plane = (size_t)n1 * (size_t)n2;
    const size_t at = (size_t)PLANE_PAD * width + PLANE_PAD; /* node (0, 0) in a padded slab */

    for (int c = 0; c < n0; ++c) {
        const int q = down ? n0 - 1 - c : c;
        const float *density = r->density + (size_t)q * plane;
        float *out = field + (size_t)q * plane;
        bool fresh = overwrite; /* nothing written to this slab yet */
        float *own = nullptr;
        if (s0 || s1) {
            own = dens + (size_t)(q % ring) * padded;
            for (int i1 = 0; i1 < n1; ++i1)
                std::memcpy(own + at + (size_t)i1 * width, density + (size_t)i1 * (size_t)n2,
                            (size_t)n2 * sizeof(float));
        }
        if (s2)
            k.transpose_in(density, n1, n2, dens_t + (size_t)(q % ring) * transposed + PLANE_PAD, pitch);

        if (s0) {
            const sweep_plan &p = plans[0];
            float *prev = tau0[c & 1], *cur = tau0[(c + 1) & 1];
            if (q == p.boundary) {
                if (fresh)
                    std::memset(out, 0, plane * sizeof(float));
            } else {
                const float *nb = slab(dens, padded, q - p.step);
                const size_t tap = (size_t)((ptrdiff_t)at + (ptrdiff_t)p.ku * (ptrdiff_t)width + p.ks);
                for (int i1 = 0; i1 < n1; ++i1) {
                    const size_t row = (size_t)i1 * width;
                    k.row[fresh ? 1 : 2](nb + tap + row, nb + tap + row + width, prev + tap + row,
                                         prev + tap + row + width, own + at + row, cur + at + row,
                                         out + (size_t)i1 * (size_t)n2, (size_t)n2, p.w, threshold, p.half_L,
                                         p.weight);
                }
            }
            fresh = false;
        }
        if (s1) {
            const sweep_plan &p = plans[1];
            float *mine = tau1 + (size_t)(q % ring) * padded;
            const float *d0 = slab(dens, padded, q + p.ku), *d1 = slab(dens, padded, q + p.ku + 1);
            const float *b0 = slab(tau1, padded, q + p.ku), *b1 = slab(tau1, padded, q + p.ku + 1);
            for (int j = 0; j < n1; ++j) {
                const int i1 = p.step < 0 ? n1 - 1 - j : j;
                float *out_row = out + (size_t)i1 * (size_t)n2;
                if (i1 == p.boundary) {
                    std::memset(mine + at + (size_t)i1 * width, 0, (size_t)n2 * sizeof(float));
                    if (fresh)
                        std::memset(out_row, 0, (size_t)n2 * sizeof(float));
                    continue;
                }
                const size_t tap = (size_t)((ptrdiff_t)at + (ptrdiff_t)(i1 - p.step) * (ptrdiff_t)width + p.ks);
                const size_t row = at + (size_t)i1 * width;
                k.row[fresh ? 1 : 2](d0 + tap, d1 + tap, b0 + tap, b1 + tap, own + row, mine + row, out_row,
                                     (size_t)n2, p.w, threshold, p.half_L, p.weight);
            }
            fresh = false;
        }
        if (s2) {
            const sweep_plan &p = plans[2];
            float *mine = tau2 + (size_t)(q % ring) * transposed + PLANE_PAD;
            const float *node = dens_t + (size_t)(q % ring) * transposed + PLANE_PAD;
            const float *d0 = slab(dens_t, transposed, q + p.ku) + PLANE_PAD + p.ks;
            const float *d1 = slab(dens_t, transposed, q + p.ku + 1) + PLANE_PAD + p.ks;
            const float *b0 = slab(tau2, transposed, q + p.ku) + PLANE_PAD + p.ks;
            const float *b1 = slab(tau2, transposed, q + p.ku + 1) + PLANE_PAD + p.ks;
            for (int j = 0; j < n2; ++j) {
                const int t = p.step < 0 ? n2 - 1 - j : j;
                const size_t row = (size_t)t * pitch;
                if (t == p.boundary) {
                    std::memset(mine + row, 0, (size_t)n1 * sizeof(float));
                    continue;
                }
                const size_t tap = (size_t)(t - p.step) * pitch;
                k.row[0](d0 + tap, d1 + tap, b0 + tap, b1 + tap, node + row, mine + row, nullptr, (size_t)n1, p.w,
                         threshold, p.half_L, p.weight);
            }
            k.transpose_out(mine, pitch, n1, n2, out, p.weight, fresh);
        }
    }
    mi_mem_release(block);
    return 1;
}

/* The sweeps along the axes with a weight, the padded ones together and
 * any other node by node after them. */
int run_sweeps(const cloud_instance *r, const double v[3], const double weights[3], bool overwrite, float *field,
               int wide)
{
    sweep_plan plans[3];
    bool sampled[3] = {false, false, false}, any = false;
    for (int a = 0; a < 3; ++a) {
        plans[a].active = false;
        if (!(weights[a] > 0.0) || v[a] == 0.0)
            continue;
        if (plan_sweep(r, v, a, weights[a], &plans[a]))
            any = true;
        else
            sampled[a] = true;
    }
    if (any) {
        if (!run_padded_sweeps(r, v, plans, overwrite, field, kernels_for(wide)))
            return 0;
        overwrite = false;
    }
    for (int a = 0; a < 3; ++a) {
        if (sampled[a]) {
            if (!run_sampled_sweep(r, v, a, weights[a], overwrite, field))
                return 0;
            overwrite = false;
        }
    }
    if (overwrite)
        std::memset(field, 0, node_count(r) * sizeof(float));
    return 1;
}

}  // namespace

int sweep_extinction(const cloud_instance *r, const double v[3], int axis, double weight, float *field)
{
    double weights[3] = {0.0, 0.0, 0.0};
    weights[axis] = weight;
    return run_sweeps(r, v, weights, false, field, 1);
}

int build_extinction_field_with(const cloud_instance *r, const double v[3], float *field, int wide)
{
    double weights[3];
    extinction_sweep_weights(r, v, weights);
    return run_sweeps(r, v, weights, true, field, wide);
}

int build_extinction_field(const cloud_instance *r, const double v[3], float *field)
{
    return build_extinction_field_with(r, v, field, 1);
}
