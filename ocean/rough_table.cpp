/* Rough-patch reflectance: a two-dimensional integral over the sub-grid
 * facet slopes, evaluated once per render into a 16 x 15 x 9 table per band
 * and read back by trilinear interpolation. */
#include "ocean/rough_table.h"

#include <cmath>

#include "framework/stencils.h"
#include "ocean/fresnel_table.h"

static int table_index(int band, int ip, int it, int iv)
{
    return ((band * ROUGH_POSITION_COUNT + ip) * ROUGH_TILT_COUNT + it) * ROUGH_VIEW_COUNT + iv;
}

void init_rough_axes(ocean_record *record)
{
    /* The constant steps are the float values themselves, not recomputed
     * from first and last. */
    record->position_axis = table_axis{ROUGH_POSITION_COUNT, 0.1f, 0.995f, 0.059666667f, 16.759777f};
    record->view_axis = table_axis{ROUGH_VIEW_COUNT, 0.005f, 0.995f, 0.12375f, 8.080808f};
    const float sr = record->sigma_resolved;
    const float last = 9.0f * sr * sr;
    const float step = last * 0.0714285746f;
    record->tilt_axis = table_axis{ROUGH_TILT_COUNT, 0.0f, last, step, 1.0f / step};
}

void incidence_range(double mu_v, double tau, double *lo, double *hi)
{
    double l, h;
    if (std::isinf(tau)) {
        /* A vertical normal: the limit of the finite expressions, which
         * would otherwise give infinity over infinity. */
        const double sv = std::sqrt(1.0 - mu_v * mu_v);
        l = -sv;
        h = sv;
    } else {
        const double d = std::sqrt((1.0 - mu_v * mu_v) * tau);
        const double e = std::sqrt(tau + 1.0);
        l = (mu_v - d) / e;
        h = (mu_v + d) / e;
    }
    *lo = l < 0.0 ? 0.0 : l;
    *hi = h < 0.0 ? 0.0 : h;
}

void rough_patch_reflectance(double mu_i, double tau, double mu_v, double out[3], const ocean_record *record)
{
    const double sigma = record->sigma_subgrid;
    /* Frame: first axis along the horizontal travel of the incoming ray;
     * the direction towards the viewer is (-sv, 0, mu_v). */
    const double sv = std::sqrt(1.0 - mu_v * mu_v);
    double p = (mu_v - std::sqrt(tau + 1.0) * mu_i) / (-sv);
    double q;
    if (p * p > tau) {
        p = std::sqrt(tau);
        q = 0.0;
    } else {
        q = std::sqrt(tau - p * p);
    }
    const double tv = std::fabs(mu_v) >= 0.00001 ? sv / std::fabs(mu_v) : sv * 99999.99999999999;

    double a[3] = {0.0, 0.0, 0.0};
    double total = 0.0;
    for (int i = 0; i <= 70; ++i) {
        const double u = -3.0 - i * -0.1;
        const double s1 = p + sigma * u;
        if (tv * s1 <= -1.0)
            continue; /* this row of facets faces away from the viewer */
        const double w1 = std::exp(-u * u / 2.0) * (1.0 + tv * s1);
        for (int j = 0; j <= 30; ++j) {
            const double v = -3.0 + 0.2 * j;
            const double s2 = q + sigma * v;
            const double w = std::exp(-v * v / 2.0) * w1;
            total += w;
            const double r = std::sqrt(s1 * s1 + s2 * s2 + 1.0);
            const double chi = (sv * s1 + mu_v) / r;
            /* Facets whose mirror direction stays below the horizon keep
             * their weight but reflect nothing the viewer can see. */
            if (2.0 * chi / r - mu_v > 0.0) {
                double f[3];
                fresnel_lookup(-chi, f, record);
                for (int b = 0; b < 3; ++b)
                    a[b] += f[b] * w;
            }
        }
    }
    for (int b = 0; b < 3; ++b)
        out[b] = total > 0.0 ? a[b] / total : 0.0;
}

void build_rough_table(ocean_record *record)
{
    const table_axis &ta = record->tilt_axis, &va = record->view_axis, &pa = record->position_axis;
    for (int it = 0; it < ROUGH_TILT_COUNT; ++it) {
        const double tau = it * (double)ta.step + ta.first;
        for (int iv = 0; iv < ROUGH_VIEW_COUNT; ++iv) {
            const double mu_v = iv * (double)va.step + va.first;
            double lo, hi;
            incidence_range(mu_v, tau, &lo, &hi);
            for (int ip = 0; ip < ROUGH_POSITION_COUNT; ++ip) {
                const double p = ip * (double)pa.step + pa.first;
                double out[3];
                rough_patch_reflectance(lo + p * (hi - lo), tau, mu_v, out, record);
                for (int b = 0; b < 3; ++b)
                    record->rough_reflectance[table_index(b, ip, it, iv)] = (float)out[b];
            }
        }
    }
}

/* Two nodes and weights on one axis: below the first node or above the
 * last the value clamps to that node; a node past the end is the last. */
static void axis_nodes(double x, double first, double last, double inv_step, int count, int ix[2], double w[2])
{
    if (x < first) {
        ix[0] = ix[1] = 0;
        w[0] = 1.0;
        w[1] = 0.0;
        return;
    }
    if (x > last) {
        ix[0] = ix[1] = count - 1;
        w[0] = 1.0;
        w[1] = 0.0;
        return;
    }
    int n;
    linear_stencil(x - first, inv_step, &n, ix, w);
    for (int t = 0; t < 2; ++t) {
        if (ix[t] > count - 1)
            ix[t] = count - 1;
        if (ix[t] < 0)
            ix[t] = 0;
    }
}

void rough_lookup(double mu_i, double mu_v, double tau, double out[3], const ocean_record *record)
{
    const table_axis &ta = record->tilt_axis, &va = record->view_axis, &pa = record->position_axis;
    int it[2], ip[2], iv[2];
    double wt[2], wp[2], wv[2];
    axis_nodes(tau, ta.first, ta.last, ta.inv_step, ROUGH_TILT_COUNT, it, wt);

    double lo, hi;
    incidence_range(mu_v, tau, &lo, &hi);
    /* Seen straight down on a level patch the range is a single cosine. */
    const double p = lo != hi ? (mu_i - lo) / (hi - lo) : 0.1;
    axis_nodes(p, pa.first, pa.last, pa.inv_step, ROUGH_POSITION_COUNT, ip, wp);
    axis_nodes(mu_v, va.first, va.last, va.inv_step, ROUGH_VIEW_COUNT, iv, wv);

    for (int b = 0; b < 3; ++b) {
        double sum = 0.0;
        for (int a = 0; a < 2; ++a)
            for (int c = 0; c < 2; ++c)
                for (int d = 0; d < 2; ++d)
                    sum += wp[a] * wt[c] * wv[d] * record->rough_reflectance[table_index(b, ip[a], it[c], iv[d])];
        out[b] = sum;
    }
}
