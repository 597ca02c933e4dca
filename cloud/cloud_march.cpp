#include "cloud/cloud_march.h"

#include <climits>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "air/phase_functions.h"
#include "cloud/cloud_light.h"
#include "cloud/density_blocks.h"
#include "framework/stencils.h"

void cloud_phase_color(const cloud_instance *r, double mu, float phase[3])
{
    const double hg = henyey_greenstein(r->phase_g, mu);
    for (int c = 0; c < 3; ++c) {
        double v = hg;
        if (r->bow_enabled)
            v += bow_lobe(r->bow_amplitude[c], r->bow_centre[c], r->bow_width[c], mu);
        phase[c] = (float)v;
    }
}

double depth_blended_phase(double x, double phase)
{
    const double t = x * 0.06666666666666667;
    if (t <= 2.0 || phase <= 0.0)
        return phase;
    const double e = std::exp(-0.1 * (t - 2.0));
    return phase * e + (1.0 - e) * 0.07957746910384868;
}

double sample_cloud_grid(const cloud_instance *r, const double p[3], int n, double *t)
{
    for (int i = 0; i < n; ++i)
        t[i] = 0.0;
    const int *dims = r->grid_dims;
    /* No tap of a point a cell or more outside lies in the grid; rejecting
     * it here also keeps far (or non-finite) points out of the integer
     * conversion. */
    for (int a = 0; a < 3; ++a) {
        const double g = p[a] * r->inv_cell[a];
        if (!(g > -1.0 && g < (double)dims[a]))
            return 0.0;
    }
    int count, ix[8], iy[8], iz[8];
    double w[8];
    trilinear_stencil(p, r->inv_cell, &count, ix, iy, iz, w);

    const size_t s1 = (size_t)dims[2], s0 = (size_t)dims[1] * (size_t)dims[2];
    const bool interior = ix[0] >= 1 && ix[0] <= dims[0] - 2 && iy[0] >= 1 && iy[0] <= dims[1] - 2 && iz[0] >= 1 &&
                          iz[0] <= dims[2] - 2;
    const int fields = r->self_shadow && r->extinction_fields != nullptr ? (n < r->n_lights ? n : r->n_lights) : 0;
    double rho = 0.0;
    for (int k = 0; k < 8; ++k) {
        if (!interior &&
            (ix[k] < 0 || ix[k] >= dims[0] || iy[k] < 0 || iy[k] >= dims[1] || iz[k] < 0 || iz[k] >= dims[2]))
            continue;
        const size_t node = (size_t)ix[k] * s0 + (size_t)iy[k] * s1 + (size_t)iz[k];
        rho += w[k] * r->density[node];
        for (int i = 0; i < fields; ++i)
            t[i] += w[k] * r->extinction_fields[i][node];
    }
    if (rho < r->density_threshold)
        rho = 0.0;
    return rho;
}

void march_steps(const cloud_instance *r, const double dir[3], double d, int *count, double *step)
{
    /* A negative (or undefined) length is an empty segment. */
    if (!(d > 0.0))
        d = 0.0;
    double h_min = 99999999.0, num = 0.0, den = 0.0;
    for (int a = 0; a < 3; ++a) {
        if (dir[a] != 0.0 && r->cell[a] < h_min)
            h_min = r->cell[a];
        const double q = (dir[a] / r->cell[a]) * (dir[a] / r->cell[a]);
        num += r->cell[a] * q;
        den += q;
    }
    double cell_step = den > 0.0 ? num / den : h_min;
    if (!(cell_step >= h_min))
        cell_step = h_min;
    const double samples = std::floor(d / cell_step) + 2.0;
    const int n = samples < (double)CLOUD_MAX_SAMPLES ? (int)samples : CLOUD_MAX_SAMPLES;
    *count = n;
    *step = d / (n - 1);
}

namespace {

inline double channel(const miColor &colour, int c) { return c == 0 ? colour.r : c == 1 ? colour.g : colour.b; }

/* What one march reads of the record, and which work it can share. */
struct march_constants {
    double sigma[3];
    double scatter[3];
    double ambient[3];
    bool same_sigma;   /* one exp serves the three bands */
    bool same_scatter; /* one blended phase serves the three bands where the phase agrees */
    bool ambient_lit;  /* a black ambient takes no exp */
    int fields;        /* lights with an extinction field */
    bool physical;     /* albedo, octaves and the sky field (cloud_light.h) */
    int sky;           /* slot of t that takes the sky field, or -1 */
    int octaves;       /* phase values per light are octaves * 3 */
    octave_constants oct;
};

void prepare(const cloud_instance *r, int n, march_constants *k)
{
    for (int c = 0; c < 3; ++c) {
        k->sigma[c] = r->extinction[c];
        k->scatter[c] = channel(r->scatter_color, c);
        k->ambient[c] = channel(r->ambient_color, c);
    }
    k->same_sigma = k->sigma[0] == k->sigma[1] && k->sigma[1] == k->sigma[2];
    k->same_scatter = k->scatter[0] == k->scatter[1] && k->scatter[1] == k->scatter[2];
    k->ambient_lit = k->ambient[0] != 0.0 || k->ambient[1] != 0.0 || k->ambient[2] != 0.0;
    k->fields = r->self_shadow && r->extinction_fields != nullptr ? (n < r->n_lights ? n : r->n_lights) : 0;
    k->physical = r->physical != 0;
    k->sky = k->physical && r->sky_field != nullptr ? n : -1;
    k->octaves = k->physical && r->octaves > 1 ? r->octaves : 1;
    if (k->physical)
        prepare_octaves(r, &k->oct);
}

#if defined(__SSE2__)
/* Two adjacent floats (neighbours along axis 2) as two doubles. */
inline __m128d load_pair(const float *p)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)(const void *)p)));
}

/* Trilinear interpolation of the eight nodes from `d` (the cell's first
 * node): the four pairs along axis 2 at once, weighted by their share
 * across axes 0 and 1 (wxy), then by the two along axis 2 (wz). */
inline double trilinear(const float *d, size_t s1, size_t s0, const double wxy[4], __m128d wz)
{
    const __m128d a = _mm_mul_pd(_mm_set1_pd(wxy[0]), load_pair(d));
    const __m128d b = _mm_mul_pd(_mm_set1_pd(wxy[1]), load_pair(d + s1));
    const __m128d c = _mm_mul_pd(_mm_set1_pd(wxy[2]), load_pair(d + s0));
    const __m128d e = _mm_mul_pd(_mm_set1_pd(wxy[3]), load_pair(d + s0 + s1));
    const __m128d sum = _mm_mul_pd(_mm_add_pd(_mm_add_pd(a, b), _mm_add_pd(c, e)), wz);
    return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_unpackhi_pd(sum, sum)));
}
#endif

/* march_sample for a cell with taps outside the grid: those are skipped.
 * Kept out of line, so that the common case stays small enough to be
 * inlined into the march. */
__attribute__((noinline)) double march_sample_edge(const cloud_instance *r, const march_constants &k, int i, int j,
                                                   int l, const double w[8], double *t)
{
    const int *dims = r->grid_dims;
    const size_t s1 = (size_t)dims[2], s0 = (size_t)dims[1] * (size_t)dims[2];
    size_t node[8];
    bool inside[8];
    for (int q = 0; q < 8; ++q) {
        const int ti = i + ((q >> 2) & 1), tj = j + ((q >> 1) & 1), tk = l + (q & 1);
        inside[q] = ti >= 0 && ti < dims[0] && tj >= 0 && tj < dims[1] && tk >= 0 && tk < dims[2];
        node[q] = inside[q] ? (size_t)ti * s0 + (size_t)tj * s1 + (size_t)tk : 0;
    }
    double rho = 0.0;
    for (int q = 0; q < 8; ++q)
        if (inside[q])
            rho += w[q] * r->density[node[q]];
    if (rho < r->density_threshold)
        return 0.0;
    for (int f = 0; f < k.fields; ++f) {
        const float *field = r->extinction_fields[f];
        double sum = 0.0;
        for (int q = 0; q < 8; ++q)
            if (inside[q])
                sum += w[q] * field[node[q]];
        t[f] = sum;
    }
    if (k.sky >= 0) {
        double sum = 0.0;
        for (int q = 0; q < 8; ++q)
            if (inside[q])
                sum += w[q] * r->sky_field[node[q]];
        t[k.sky] = sum;
    }
    return rho;
}


/*
 * The grid sample of sample_cloud_grid, term for term, for the march: an
 * empty block or a density below the threshold returns 0 before any field
 * is read, and the extinction samples are then left as they were (a zero
 * density makes the source zero whatever they hold). Given the step dg in
 * grid coordinates, a sample in an empty block also tells in `empty_run`
 * how many of the next (at most `limit`) are certain to be empty too.
 */
inline __attribute__((always_inline)) double march_sample(const cloud_instance *r, const march_constants &k,
                                                          const double p[3], double *t, const double *dg = nullptr,
                                                          int limit = 0, int *empty_run = nullptr)
{
    const int *dims = r->grid_dims;
    double g[3];
    for (int a = 0; a < 3; ++a) {
        g[a] = p[a] * r->inv_cell[a];
        if (!(g[a] > -1.0 && g[a] < (double)dims[a]))
            return 0.0;
    }
    const int i = floor_index(g[0]), j = floor_index(g[1]), l = floor_index(g[2]);
    if (density_block_is_empty(r, i, j, l)) {
        if (dg != nullptr)
            *empty_run = density_block_steps(r, i, j, l, g, dg, limit);
        return 0.0;
    }
    const double fx = g[0] - i, fy = g[1] - j, fz = g[2] - l;
    const double gx[2] = {1.0 - fx, fx}, gy[2] = {1.0 - fy, fy}, gz[2] = {1.0 - fz, fz};
    double w[8];
    for (int q = 0; q < 8; ++q)
        w[q] = gx[(q >> 2) & 1] * gy[(q >> 1) & 1] * gz[q & 1];
    const size_t s1 = (size_t)dims[2], s0 = (size_t)dims[1] * (size_t)dims[2];

    if (i >= 1 && i <= dims[0] - 2 && j >= 1 && j <= dims[1] - 2 && l >= 1 && l <= dims[2] - 2) {
        /* Every tap inside: no tests. */
        const size_t base = (size_t)i * s0 + (size_t)j * s1 + (size_t)l;
#if defined(__SSE2__)
        const double wxy[4] = {gx[0] * gy[0], gx[0] * gy[1], gx[1] * gy[0], gx[1] * gy[1]};
        const __m128d wz = _mm_set_pd(fz, 1.0 - fz);
        const double rho = trilinear(r->density + base, s1, s0, wxy, wz);
        if (rho < r->density_threshold)
            return 0.0;
        for (int f = 0; f < k.fields; ++f)
            t[f] = trilinear(r->extinction_fields[f] + base, s1, s0, wxy, wz);
        if (k.sky >= 0)
            t[k.sky] = trilinear(r->sky_field + base, s1, s0, wxy, wz);
        return rho;
#else
        const size_t off[8] = {0, 1, s1, s1 + 1, s0, s0 + 1, s0 + s1, s0 + s1 + 1};
        const float *d = r->density + base;
        double rho = 0.0;
        for (int q = 0; q < 8; ++q)
            rho += w[q] * d[off[q]];
        if (rho < r->density_threshold)
            return 0.0;
        for (int f = 0; f < k.fields; ++f) {
            const float *field = r->extinction_fields[f] + base;
            double sum = 0.0;
            for (int q = 0; q < 8; ++q)
                sum += w[q] * field[off[q]];
            t[f] = sum;
        }
        if (k.sky >= 0) {
            const float *field = r->sky_field + base;
            double sum = 0.0;
            for (int q = 0; q < 8; ++q)
                sum += w[q] * field[off[q]];
            t[k.sky] = sum;
        }
        return rho;
#endif
    }

    return march_sample_edge(r, k, i, j, l, w, t);
}

/* Asks the memory for the lines a sample at p will read: along a ray that
 * crosses the grid's slow axes every sample lands on new lines, and
 * waiting for them is most of a sample's time. */
inline void prefetch_sample(const cloud_instance *r, const march_constants &k, const double p[3])
{
    const int *dims = r->grid_dims;
    int c[3];
    for (int a = 0; a < 3; ++a) {
        const double g = p[a] * r->inv_cell[a];
        if (!(g >= 0.0 && g < (double)(dims[a] - 1)))
            return;
        c[a] = (int)g;
    }
    const size_t s1 = (size_t)dims[2], s0 = (size_t)dims[1] * (size_t)dims[2];
    const size_t node = (size_t)c[0] * s0 + (size_t)c[1] * s1 + (size_t)c[2];
    const size_t taps[4] = {node, node + s1, node + s0, node + s0 + s1};
    for (size_t q : taps)
        __builtin_prefetch(r->density + q);
    for (int f = 0; f < k.fields; ++f)
        for (size_t q : taps)
            __builtin_prefetch(r->extinction_fields[f] + q);
    if (k.sky >= 0)
        for (size_t q : taps)
            __builtin_prefetch(r->sky_field + q);
}

/* Source density per channel of a sample, each band's terms summed in the
 * same order whether or not the bands share their exps. */
inline void text_source(const march_constants &k, double rho, double tau, const double *t, int n, const double *phase,
                        const double *col, double src[3])
{
    double s[3] = {0.0, 0.0, 0.0};
    if (k.same_sigma) {
        const double sigma = k.sigma[0];
        if (k.ambient_lit) {
            const double e = std::exp(-sigma * tau);
            for (int c = 0; c < 3; ++c)
                s[c] = sigma * k.ambient[c] * e;
        }
        for (int i = 0; i < n; ++i) {
            const double ti = i < k.fields ? t[i] : 0.0;
            const double e = std::exp(-sigma * (tau + ti));
            const double *ph = phase + 3 * i, *cl = col + 3 * i;
            if (k.same_scatter && ph[0] == ph[1] && ph[1] == ph[2]) {
                const double blended = depth_blended_phase(k.scatter[0] * (ti + tau), ph[0]);
                for (int c = 0; c < 3; ++c)
                    s[c] += blended * cl[c] * e;
            } else {
                for (int c = 0; c < 3; ++c)
                    s[c] += depth_blended_phase(k.scatter[c] * (ti + tau), ph[c]) * cl[c] * e;
            }
        }
    } else {
        for (int c = 0; c < 3; ++c) {
            const double sigma = k.sigma[c];
            if (k.ambient_lit)
                s[c] = sigma * k.ambient[c] * std::exp(-sigma * tau);
            for (int i = 0; i < n; ++i) {
                const double ti = i < k.fields ? t[i] : 0.0;
                s[c] += depth_blended_phase(k.scatter[c] * (ti + tau), phase[3 * i + c]) * col[3 * i + c] *
                        std::exp(-sigma * (tau + ti));
            }
        }
    }
    for (int c = 0; c < 3; ++c)
        src[c] = rho * s[c];
}

#if defined(__GNUC__)
/* Four lanes of doubles: one AVX2 register, or two SSE2 ones. They never
 * cross a call by value: the helpers are inlined and take references (the
 * calling convention of such vectors differs with the instruction set). */
typedef double lanes __attribute__((vector_size(32)));
typedef long long lane_bits __attribute__((vector_size(32)));

#define SPLAT(v) (lanes{(v), (v), (v), (v)})
/* Lane by lane: a where the mask is set, else b. */
#define SELECT(mask, a, b) ((lanes)(((lane_bits)(a) & (mask)) | ((lane_bits)(b) & ~(mask))))

inline __attribute__((always_inline)) bool any(const lane_bits &m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

/*
 * e^x in each lane to within an ulp or two of std::exp: x = k ln2 + r with
 * |r| <= ln2/2 (ln2 in two parts, so k ln2's leading part is exact), e^r
 * by its Taylor series to r^13 (the next term is below 1e-17 of it), times
 * 2^k built in the exponent bits. Below the smallest normal double it
 * gives 0 (std::exp would give a denormal under 2.3e-308); above the
 * largest, infinity; not a number stays one.
 */
inline __attribute__((always_inline)) void exp_lanes(const lanes &x, lanes &out)
{
    const lanes shifter = SPLAT(6755399441055744.0); /* 1.5 * 2^52: adding it rounds to an integer */
    const lanes top = SPLAT(709.782712893384), bottom = SPLAT(-708.0);
    const lane_bits low = (lane_bits)(x < bottom), high = (lane_bits)(x > top);
    const lanes xc = SELECT(low, bottom, SELECT(high, top, x));
    lanes kd = xc * SPLAT(1.4426950408889634) + shifter;
    const lane_bits k = (lane_bits)kd - (lane_bits)shifter;
    kd = kd - shifter;
    const lanes r = (xc - kd * SPLAT(6.93147180369123816490e-01)) - kd * SPLAT(1.90821492927058770002e-10);
    /* Estrin's scheme: a short chain of dependent operations. */
    const lanes r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const lanes a0 = SPLAT(1.0) + r, a1 = SPLAT(0.5) + SPLAT(1.0 / 6.0) * r;
    const lanes a2 = SPLAT(1.0 / 24.0) + SPLAT(1.0 / 120.0) * r, a3 = SPLAT(1.0 / 720.0) + SPLAT(1.0 / 5040.0) * r;
    const lanes a4 = SPLAT(1.0 / 40320.0) + SPLAT(1.0 / 362880.0) * r;
    const lanes a5 = SPLAT(1.0 / 3628800.0) + SPLAT(1.0 / 39916800.0) * r;
    const lanes a6 = SPLAT(1.0 / 479001600.0) + SPLAT(1.0 / 6227020800.0) * r;
    const lanes b0 = a0 + a1 * r2, b1 = a2 + a3 * r2, b2 = a4 + a5 * r2;
    const lanes p = (b0 + b1 * r4) + (b2 + a6 * r4) * r8;
    /* 2 p 2^(k-1): k reaches 1024 at the top of the range. */
    const lane_bits bias = {1022, 1022, 1022, 1022};
    lanes e = (p + p) * (lanes)((k + bias) << 52);
    e = SELECT(low, SPLAT(0.0), e);
    e = SELECT(high, SPLAT(HUGE_VAL), e);
    out = SELECT((lane_bits)(x != x), x, e);
}

/* depth_blended_phase of four optical paths at one phase value. */
inline __attribute__((always_inline)) void blended_lanes(const lanes &x, double phase, lanes &out)
{
    out = SPLAT(phase);
    if (phase <= 0.0)
        return;
    const lanes t = x * SPLAT(0.06666666666666667);
    const lane_bits blend = ~(lane_bits)(t <= SPLAT(2.0));
    if (!any(blend))
        return;
    lanes e;
    exp_lanes(SPLAT(-0.1) * (t - SPLAT(2.0)), e);
    out = SELECT(blend, SPLAT(phase) * e + (SPLAT(1.0) - e) * SPLAT(0.07957746910384868), out);
}

#if defined(__x86_64__)
#define ZEL_MARCH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_MARCH_CLONES
#endif

/*
 * text_source for m samples at once, four to a group: the same terms in
 * the same order, each exp of exp_lanes. Sample q has density rho[q],
 * depth tau[q] and extinction samples t[q * stride ...]; its source goes
 * to src[3q ...]. The inputs are read up to the next multiple of four
 * samples. Compiled for AVX2 and for any x86 processor with the
 * same operations (no fused multiply-add), so both give the same sources.
 */
ZEL_MARCH_CLONES void text_sources(const march_constants *k, int m, const double *rho, const double *tau,
                                   const double *t, int stride, int n, const double *phase, const double *col,
                                   double *src)
{
    for (int q0 = 0; q0 < m; q0 += 4) {
        const int lanes_used = m - q0 < 4 ? m - q0 : 4;
        const lanes rl = {rho[q0], rho[q0 + 1], rho[q0 + 2], rho[q0 + 3]};
        const lanes tl = {tau[q0], tau[q0 + 1], tau[q0 + 2], tau[q0 + 3]};
        lanes s[3] = {SPLAT(0.0), SPLAT(0.0), SPLAT(0.0)};
#define LIGHT_DEPTH(i)                                                                         \
    (i < k->fields ? lanes{t[(size_t)q0 * stride + i], t[(size_t)(q0 + 1) * stride + i],       \
                           t[(size_t)(q0 + 2) * stride + i], t[(size_t)(q0 + 3) * stride + i]} \
                   : SPLAT(0.0))
        if (k->same_sigma) {
            const double sigma = k->sigma[0];
            if (k->ambient_lit) {
                lanes e;
                exp_lanes(SPLAT(-sigma) * tl, e);
                for (int c = 0; c < 3; ++c)
                    s[c] = SPLAT(sigma * k->ambient[c]) * e;
            }
            for (int i = 0; i < n; ++i) {
                const lanes ti = LIGHT_DEPTH(i);
                lanes e;
                exp_lanes(SPLAT(-sigma) * (tl + ti), e);
                const double *ph = phase + 3 * i, *cl = col + 3 * i;
                if (k->same_scatter && ph[0] == ph[1] && ph[1] == ph[2]) {
                    lanes blended;
                    blended_lanes(SPLAT(k->scatter[0]) * (ti + tl), ph[0], blended);
                    for (int c = 0; c < 3; ++c)
                        s[c] += blended * SPLAT(cl[c]) * e;
                } else {
                    for (int c = 0; c < 3; ++c) {
                        lanes blended;
                        blended_lanes(SPLAT(k->scatter[c]) * (ti + tl), ph[c], blended);
                        s[c] += blended * SPLAT(cl[c]) * e;
                    }
                }
            }
        } else {
            for (int c = 0; c < 3; ++c) {
                const double sigma = k->sigma[c];
                if (k->ambient_lit) {
                    lanes e;
                    exp_lanes(SPLAT(-sigma) * tl, e);
                    s[c] = SPLAT(sigma * k->ambient[c]) * e;
                }
                for (int i = 0; i < n; ++i) {
                    const lanes ti = LIGHT_DEPTH(i);
                    lanes blended, e;
                    blended_lanes(SPLAT(k->scatter[c]) * (ti + tl), phase[3 * i + c], blended);
                    exp_lanes(SPLAT(-sigma) * (tl + ti), e);
                    s[c] += blended * SPLAT(col[3 * i + c]) * e;
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            const lanes v = rl * s[c];
            for (int q = 0; q < lanes_used; ++q)
                src[3 * (q0 + q) + c] = v[q];
        }
    }
#undef LIGHT_DEPTH
}
#define ZEL_MARCH_LANES 1
#endif

#if !defined(ZEL_MARCH_CLONES)
#define ZEL_MARCH_CLONES
#endif

/* The march's walk through one batch of samples: what it reads, and where
 * it stands between batches. */
struct batch_walk {
    const cloud_instance *r;
    const march_constants *k;
    double step[3];  /* dir * h, added to the position at every sample */
    double ahead[3]; /* from a sample to the one whose lines are asked for */
    double dg[3];    /* the step in grid coordinates */
    double half_h, cut_sigma, tau_cut;
    int count, look_ahead;
    /* Every sample's density, depth and (zeroed when empty) sources, or
     * one slot when stride is 0. */
    int stride;
    double *rho, *tau, *S;
    /* The batch: samples with density, their extinction samples bstride
     * apart. */
    int batch, bstride;
    int *bj;
    double *brho, *btau, *bt;
    /* Between batches. */
    double p[3];
    int j, empty_run, taken, m;
    double rho_prev, tau_prev;
    bool stopped;
};

#if defined(ZEL_MARCH_LANES) && defined(__SSE2__)
typedef int index_lanes __attribute__((vector_size(16)));

/* Trilinear interpolation in four lanes (nodes node[q] + o), term for term
 * as trilinear(): per lane the four pairs along axis 2 weighted across
 * axes 0 and 1, then the two sums along axis 2. */
inline __attribute__((always_inline)) void trilinear_lanes(const float *d, const index_lanes &node, int s1, int s0,
                                                           const lanes w[4], const lanes &wz0, const lanes &wz1,
                                                           lanes &out)
{
    const float *c[4] = {d, d + s1, d + s0, d + s0 + s1};
    lanes l[4], u[4];
    for (int q = 0; q < 4; ++q) {
        l[q] = lanes{c[q][node[0]], c[q][node[1]], c[q][node[2]], c[q][node[3]]};
        u[q] = lanes{c[q][node[0] + 1], c[q][node[1] + 1], c[q][node[2] + 1], c[q][node[3] + 1]};
    }
    const lanes lo = (w[0] * l[0] + w[1] * l[1]) + (w[2] * l[2] + w[3] * l[3]);
    const lanes hi = (w[0] * u[0] + w[1] * u[1]) + (w[2] * u[2] + w[3] * u[3]);
    out = lo * wz0 + hi * wz1;
}

/*
 * The next four samples looked up together, when each of them lies in a
 * block with density and has all its taps inside the grid: the same
 * positions (added up one step at a time), weights and sums per lane as
 * march_sample. Returns false, having changed nothing, otherwise.
 */
inline __attribute__((always_inline)) bool look_up_four(batch_walk *w, double pos[4][3], double rho[4],
                                                        double *t_out[4])
{
    const cloud_instance *r = w->r;
    const march_constants &k = *w->k;
    const int *dims = r->grid_dims;
    lanes g[3];
    for (int a = 0; a < 3; ++a) {
        double x = w->p[a];
        for (int q = 0; q < 4; ++q) {
            x += w->step[a];
            pos[q][a] = x;
        }
        g[a] = lanes{pos[0][a], pos[1][a], pos[2][a], pos[3][a]} * SPLAT(r->inv_cell[a]);
    }
    /* Base taps in 1 ... N-2 on every axis. */
    const lane_bits inside = (lane_bits)(g[0] >= SPLAT(1.0)) & (lane_bits)(g[0] < SPLAT(dims[0] - 1.0)) &
                             (lane_bits)(g[1] >= SPLAT(1.0)) & (lane_bits)(g[1] < SPLAT(dims[1] - 1.0)) &
                             (lane_bits)(g[2] >= SPLAT(1.0)) & (lane_bits)(g[2] < SPLAT(dims[2] - 1.0));
    if ((inside[0] & inside[1] & inside[2] & inside[3]) == 0)
        return false;
    const index_lanes i = __builtin_convertvector(g[0], index_lanes);
    const index_lanes jj = __builtin_convertvector(g[1], index_lanes);
    const index_lanes l = __builtin_convertvector(g[2], index_lanes);
    if (r->block_max != nullptr) {
        const int *b = r->block_dims;
        const int cells = DENSITY_BLOCK_CELLS;
        const index_lanes block = ((i / cells) * b[1] + jj / cells) * b[2] + l / cells;
        const float threshold = r->density_threshold;
        for (int q = 0; q < 4; ++q)
            if (r->block_max[block[q]] < threshold)
                return false;
    }
    const lanes fx = g[0] - __builtin_convertvector(i, lanes), fy = g[1] - __builtin_convertvector(jj, lanes),
                fz = g[2] - __builtin_convertvector(l, lanes);
    const lanes one = SPLAT(1.0);
    const lanes wt[4] = {(one - fx) * (one - fy), (one - fx) * fy, fx * (one - fy), fx * fy};
    const lanes wz0 = one - fz;
    const int s1 = dims[2], s0 = dims[1] * dims[2];
    const index_lanes node = i * s0 + jj * s1 + l;
    lanes d;
    trilinear_lanes(r->density, node, s1, s0, wt, wz0, fz, d);
    const double threshold = r->density_threshold;
    bool all = true;
    for (int q = 0; q < 4; ++q) {
        rho[q] = d[q] < threshold ? 0.0 : d[q];
        all = all && !(d[q] < threshold);
    }
    if (all) {
        for (int f = 0; f < k.fields; ++f) {
            lanes v;
            trilinear_lanes(r->extinction_fields[f], node, s1, s0, wt, wz0, fz, v);
            for (int q = 0; q < 4; ++q)
                t_out[q][f] = v[q];
        }
        if (k.sky >= 0) {
            lanes v;
            trilinear_lanes(r->sky_field, node, s1, s0, wt, wz0, fz, v);
            for (int q = 0; q < 4; ++q)
                t_out[q][k.sky] = v[q];
        }
        return true;
    }
    /* No field is read for a sample below the threshold. */
    for (int q = 0; q < 4; ++q) {
        if (d[q] < threshold)
            continue;
        const double wxy[4] = {wt[0][q], wt[1][q], wt[2][q], wt[3][q]};
        const __m128d wzq = _mm_set_pd(fz[q], wz0[q]);
        for (int f = 0; f < k.fields; ++f)
            t_out[q][f] = trilinear(r->extinction_fields[f] + node[q], s1, s0, wxy, wzq);
        if (k.sky >= 0)
            t_out[q][k.sky] = trilinear(r->sky_field + node[q], s1, s0, wxy, wzq);
    }
    return true;
}
#endif

/* Looks up samples from w->j on until the batch is full, the samples end or
 * the march stops; the batch's samples with density go to bj, brho, btau
 * and bt. */
ZEL_MARCH_CLONES void look_up_batch(batch_walk *w)
{
    const cloud_instance *r = w->r;
    const march_constants &k = *w->k;
    int j = w->j, m = 0;
    double rho_prev = w->rho_prev, tau_prev = w->tau_prev;
    const auto take = [&](int at, double rj) {
        const double tj = tau_prev + w->half_h * (rho_prev + rj);
        w->rho[at * w->stride] = rj;
        w->tau[at * w->stride] = tj;
        rho_prev = rj;
        tau_prev = tj;
        w->taken = at + 1;
        if (rj > 0.0) {
            w->bj[m] = at;
            w->brho[m] = rj;
            w->btau[m] = tj;
            ++m;
            if (w->cut_sigma * tj > w->tau_cut)
                w->stopped = true;
        } else {
            double *Sj = w->S + 3 * at * w->stride;
            Sj[0] = Sj[1] = Sj[2] = 0.0;
        }
    };
    /* After four that could not go together, the next few go one at a
     * time: near the grid's faces and the cloud's edges most fail. */
    int alone = 0;
    while (j < w->count && m < w->batch && !w->stopped) {
#if defined(ZEL_MARCH_LANES) && defined(__SSE2__)
        if (alone > 0) {
            --alone;
        } else if (w->empty_run == 0 && j + 3 < w->count && m + 4 <= w->batch) {
            double pos[4][3], rho4[4];
            double *slots[4];
            for (int q = 0; q < 4; ++q)
                slots[q] = w->bt + (size_t)(m + q) * w->bstride;
            if (look_up_four(w, pos, rho4, slots)) {
                for (int q = 0; q < 4; ++q)
                    if (j + q + w->look_ahead < w->count) {
                        const double a[3] = {pos[q][0] + w->ahead[0], pos[q][1] + w->ahead[1],
                                             pos[q][2] + w->ahead[2]};
                        prefetch_sample(r, k, a);
                    }
                int q = 0;
                for (; q < 4 && !w->stopped; ++q) {
                    const int before = m;
                    take(j + q, rho4[q]);
                    /* A sample with density keeps its extinction samples
                     * in the slot after the last one kept. */
                    if (m > before && slots[q] != w->bt + (size_t)before * w->bstride)
                        for (int f = 0; f < w->bstride; ++f)
                            w->bt[(size_t)before * w->bstride + f] = slots[q][f];
                }
                for (int a = 0; a < 3; ++a)
                    w->p[a] = pos[q - 1][a];
                j += q;
                continue;
            }
            alone = 3;
        }
#endif
        if (w->empty_run > 0) {
            /* Samples known to be empty, all at once: only the position
             * and (from 0 density on) the depth move. */
            const int run = w->empty_run < w->count - j ? w->empty_run : w->count - j;
            for (int e = 0; e < run; ++e) {
                for (int a = 0; a < 3; ++a)
                    w->p[a] += w->step[a];
                const double tj = tau_prev + w->half_h * (rho_prev + 0.0);
                rho_prev = 0.0;
                tau_prev = tj;
                if (w->stride != 0) {
                    w->rho[j + e] = 0.0;
                    w->tau[j + e] = tj;
                    double *Sj = w->S + 3 * (j + e);
                    Sj[0] = Sj[1] = Sj[2] = 0.0;
                }
            }
            w->empty_run -= run;
            j += run;
            w->taken = j;
            continue;
        }
        for (int a = 0; a < 3; ++a)
            w->p[a] += w->step[a];
        if (j + w->look_ahead < w->count) {
            const double a[3] = {w->p[0] + w->ahead[0], w->p[1] + w->ahead[1], w->p[2] + w->ahead[2]};
            prefetch_sample(r, k, a);
        }
        take(j, march_sample(r, k, w->p, w->bt + (size_t)m * w->bstride, w->dg, w->count - 1 - j, &w->empty_run));
        ++j;
    }
    w->j = j;
    w->m = m;
    w->rho_prev = rho_prev;
    w->tau_prev = tau_prev;
}

inline void source(const march_constants &k, double rho, double tau, const double *t, const double *entry, int n,
                   const double *phase, const double *col, double src[3])
{
    if (k.physical)
        physical_source(k.oct, rho, tau, t, entry, k.sky >= 0 ? t[k.sky] : 0.0, n, phase, col, src);
    else
        text_source(k, rho, tau, t, n, phase, col, src);
}

/* Applies the carried correction, the first octave's for all of them: the
 * fainter octaves change less over the trapezoid's small error in depth.
 * A source that is already zero stays zero:
 * in an opaque channel (sigma 1e8) a slightly negative correction would
 * overflow the factor and turn 0 into NaN. */
inline void correct(const march_constants &k, double delta, double S[3])
{
    if (delta == 0.0)
        return;
    if (k.same_sigma) {
        if (S[0] == 0.0 && S[1] == 0.0 && S[2] == 0.0)
            return;
        const double f = std::exp(-k.sigma[0] * delta);
        for (int c = 0; c < 3; ++c)
            if (S[c] != 0.0)
                S[c] *= f;
        return;
    }
    for (int c = 0; c < 3; ++c)
        if (S[c] != 0.0)
            S[c] *= std::exp(-k.sigma[c] * delta);
}

}  // namespace

void march_exps(const double x[4], double e[4])
{
#if defined(ZEL_MARCH_LANES)
    lanes v;
    exp_lanes(lanes{x[0], x[1], x[2], x[3]}, v);
    for (int q = 0; q < 4; ++q)
        e[q] = v[q];
#else
    for (int q = 0; q < 4; ++q)
        e[q] = std::exp(x[q]);
#endif
}

void march_cloud(const cloud_instance *r, const double p0[3], const double dir[3], const double behind[3], int n,
                 const double *col, const double *mu, double d, double out[3])
{
    for (int c = 0; c < 3; ++c)
        out[c] = behind[c];
    if (n < 0)
        n = 0;

    int count;
    double h;
    march_steps(r, dir, d, &count, &h);
    int M;
    refinement_count(r->refine_step, &M);
    march_constants k;
    prepare(r, n, &k);

    /* Per light: extinction sample and phase colours (one per octave), and
     * the sky's extinction; per sample: density, optical depth and three
     * source values. */
    /* Without refinement no sample is looked at twice: one slot serves
     * them all. A march that fits takes its storage from the stack, so a
     * shading call asks the renderer for no memory. */
    const int kept = M != 0 ? count : 1, stride = M != 0 ? 1 : 0;
    /* A batch of samples: each one's extinction samples (and the sky's),
     * on the stack unless the lights are very many. */
    const int bstride = n + 1;
    enum { BATCH_LOCAL = 536 };
    const int fits = BATCH_LOCAL / bstride - 3; /* rows on the stack, three past the batch */
    const int batch = fits < 4 ? 4 : fits > 64 ? 64 : fits;
    double batch_local[BATCH_LOCAL];
    const long long batch_doubles = (batch + 3LL) * bstride > BATCH_LOCAL ? (batch + 3LL) * bstride : 0;
    const long long doubles = (n + 1LL) + (long long)OCTAVE_ENTRY_VALUES * n + 3LL * k.octaves * n + 5LL * kept +
                              batch_doubles;
    if (doubles > INT_MAX / (long long)sizeof(double))
        return;
    double local[1024];
    double *work = local;
    if (doubles > (long long)(sizeof local / sizeof local[0])) {
        work = (double *)mi_mem_allocate((int)(doubles * (long long)sizeof(double)));
        if (work == nullptr)
            return;
    }
    double *t = work, *entry = t + n + 1, *phase = entry + OCTAVE_ENTRY_VALUES * n;
    double *rho = phase + 3 * k.octaves * n, *tau = rho + kept, *S = tau + kept;
    double *bt = batch_doubles > 0 ? S + 3 * kept : batch_local;
    int bj[64];
    double brho[64 + 3], btau[64 + 3], bsrc[3 * 64];
    /* The octaves grow with the light's depth from where the view entered
     * the cloud: the first sample with density. */
    bool entered = false;
    const auto enter = [&]() {
        if (!entered && k.physical)
            octave_entry(k.oct, t, n, entry);
        entered = true;
    };

    t[n] = 0.0;
    for (int i = 0; i < n; ++i) {
        t[i] = 0.0;
        /* As octave_entry at t = 0, until the view meets density. */
        entry[OCTAVE_ENTRY_VALUES * i] = 0.0;
        for (int c = 1; c < OCTAVE_ENTRY_VALUES; ++c)
            entry[OCTAVE_ENTRY_VALUES * i + c] = 1.0; /* e^0 and its reciprocal */
        if (k.physical) {
            weighted_octave_phases(r, mu[i], phase + 3 * k.octaves * i);
            continue;
        }
        float f[3];
        cloud_phase_color(r, mu[i], f);
        for (int c = 0; c < 3; ++c)
            phase[3 * i + c] = f[c];
    }

    double p[3] = {p0[0], p0[1], p0[2]};
    const double sigma_red = r->extinction[0];
    double sum[3];
    rho[0] = march_sample(r, k, p, t);
    tau[0] = 0.0;
    if (rho[0] != 0.0) {
        enter();
        source(k, rho[0], 0.0, t, entry, n, phase, col, S);
    } else {
        S[0] = S[1] = S[2] = 0.0;
    }
    for (int c = 0; c < 3; ++c) {
        S[c] *= h;
        sum[c] = S[c];
    }

    /* The previous sample's density and depth stay in registers: reading
     * them back from the arrays just written stalls every step. */
    int taken = 1;
    double rho_prev = rho[0], tau_prev = 0.0;
    /* The faintest octave sees deepest into the cloud. */
    const double cut_sigma = k.physical ? sigma_red * k.oct.slowest[0] : sigma_red;
    const double half_h = 0.5 * h, tau_cut = r->tau_cut;
    const int ahead = 6;
    const double ahead_step[3] = {dir[0] * h * ahead, dir[1] * h * ahead, dir[2] * h * ahead};
    /* Samples known to lie in an empty block are not looked at: each is 0
     * exactly as its look would have said. The position still advances by
     * the same additions, so every later sample lands where it did. */
    const double dg[3] = {dir[0] * h * r->inv_cell[0], dir[1] * h * r->inv_cell[1], dir[2] * h * r->inv_cell[2]};
    /* The samples are looked up a batch at a time and their sources taken
     * after: the lookups, free of exps, overlap their waits on memory, and
     * the sources of a batch share vector exps. The stop at the cutoff
     * needs only the depth, so a batch ends at the sample the march stops
     * after, and the sums are taken in the order of the samples. */
    batch_walk w;
    w.r = r;
    w.k = &k;
    for (int a = 0; a < 3; ++a) {
        w.step[a] = dir[a] * h;
        w.ahead[a] = ahead_step[a];
        w.dg[a] = dg[a];
        w.p[a] = p[a];
    }
    w.half_h = half_h;
    w.cut_sigma = cut_sigma;
    w.tau_cut = tau_cut;
    w.count = count;
    w.look_ahead = ahead;
    w.stride = stride;
    w.rho = rho;
    w.tau = tau;
    w.S = S;
    w.batch = batch;
    w.bstride = bstride;
    w.bj = bj;
    w.brho = brho;
    w.btau = btau;
    w.bt = bt;
    w.j = 1;
    w.empty_run = 0;
    w.taken = taken;
    w.m = 0;
    w.rho_prev = rho_prev;
    w.tau_prev = tau_prev;
    w.stopped = false;
    /* Lights without a field (and the sky without one) are never looked
     * up: their extinction stays 0. */
    for (long long q = 0; q < (batch + 3LL) * bstride; ++q)
        bt[q] = 0.0;
    while (w.j < count && !w.stopped) {
        look_up_batch(&w);
        const int m = w.m;
        if (m == 0)
            continue;
        if (!entered && k.physical) {
            octave_entry(k.oct, bt, n, entry);
            entered = true;
        }
#if defined(ZEL_MARCH_LANES)
        if (!k.physical) {
            for (int q = m; q % 4 != 0; ++q) {
                brho[q] = btau[q] = 0.0;
                for (int i = 0; i < n; ++i)
                    bt[(size_t)q * bstride + i] = 0.0;
            }
            text_sources(&k, m, brho, btau, bt, bstride, n, phase, col, bsrc);
        } else
#endif
            for (int q = 0; q < m; ++q)
                source(k, brho[q], btau[q], bt + (size_t)q * bstride, entry, n, phase, col, bsrc + 3 * q);
        for (int q = 0; q < m; ++q) {
            double *Sj = S + 3 * bj[q] * stride;
            for (int c = 0; c < 3; ++c) {
                Sj[c] = bsrc[3 * q + c] * h;
                sum[c] += Sj[c];
            }
        }
    }

    taken = w.taken;
    tau_prev = w.tau_prev;

    double light[3] = {sum[0], sum[1], sum[2]};
    if (M != 0) {
        /* Composite trapezoid rule; intervals carrying more than the
         * threshold's share of the red light are sub-sampled, and the
         * optical depth they gain carries over to every later sample. */
        const double threshold = r->refine_threshold * sum[0];
        const double hs = h / (M + 1);
        double delta = 0.0;
        light[0] = light[1] = light[2] = 0.0;
        for (int j = 1; j < taken; ++j) {
            const double *Sl = S + 3 * (j - 1);
            double *Sj = S + 3 * j;
            if (0.5 * (Sl[0] + Sj[0]) > threshold) {
                double tau_f = tau[j - 1] + delta, rho_f = rho[j - 1];
                for (int m = 0; m < M; ++m) {
                    const double s = (j - 1) * h + (m + 1) * hs;
                    const double q[3] = {p0[0] + dir[0] * s, p0[1] + dir[1] * s, p0[2] + dir[2] * s};
                    const double rq = march_sample(r, k, q, t);
                    tau_f += 0.5 * hs * (rho_f + rq);
                    rho_f = rq;
                    if (rq != 0.0) {
                        double src[3];
                        source(k, rq, tau_f, t, entry, n, phase, col, src);
                        for (int c = 0; c < 3; ++c)
                            light[c] += hs * src[c];
                    }
                }
                delta = tau_f + 0.5 * hs * (rho_f + rho[j]) - tau[j];
                correct(k, delta, Sj);
                for (int c = 0; c < 3; ++c)
                    light[c] += 0.5 * (Sl[c] + Sj[c]) / (M + 1);
            } else {
                correct(k, delta, Sj);
                for (int c = 0; c < 3; ++c)
                    light[c] += 0.5 * (Sl[c] + Sj[c]);
            }
        }
    }

    const double end = tau_prev;
    if (k.same_sigma) {
        const double e = std::exp(-k.sigma[0] * end);
        for (int c = 0; c < 3; ++c)
            out[c] = k.scatter[c] * light[c] + behind[c] * e;
    } else {
        for (int c = 0; c < 3; ++c)
            out[c] = k.scatter[c] * light[c] + behind[c] * std::exp(-k.sigma[c] * end);
    }
    if (work != local)
        mi_mem_release(work);
}
