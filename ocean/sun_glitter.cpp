/* Sun glitter after Cox and Munk, with the slope density centred on the
 * resolved slope of the displaced surface and restricted, along the view
 * azimuth, to the facets that face the viewer. */
#include "ocean/sun_glitter.h"

#include <cmath>

static const double SQRT_2PI = 2.5066283;

/* The radicands below are 1 - y^2 of float unit vectors, which rounding
 * can push just below 0. */
static double sine_of(double cosine)
{
    const double s = 1.0 - cosine * cosine;
    return s > 0.0 ? std::sqrt(s) : 0.0;
}

/* Unit horizontal vector along (x, z). A vertical ray has no azimuth; the
 * result does not depend on which one it gets, so it gets +x. */
static void azimuth(double x, double z, double *vx, double *vz)
{
    const double h = std::sqrt(x * x + z * z);
    if (h > 0.0) {
        *vx = x / h;
        *vz = z / h;
    } else {
        *vx = 1.0;
        *vz = 0.0;
    }
}

void sun_glitter(float out[3], const miVector *N, const miVector *D, const miVector *L, int side,
                 const ocean_record *record)
{
    out[0] = out[1] = out[2] = 0.0f;
    if (L->y >= 0.0f || N->y == 0.0f)
        return;

    const double mu_s = -(double)L->y;
    const double ss = sine_of(mu_s);
    double ux = -(double)L->x, uz = -(double)L->z;
    if (ss > 0.0) {
        ux /= ss;
        uz /= ss;
    }
    const float zx = -N->x / N->y, zz = -N->z / N->y;
    const double sigma = record->sigma_subgrid;

    double acc[3] = {0.0, 0.0, 0.0};
    bool pending[3] = {true, true, true};
    for (int b = 0; b < 3; ++b) {
        if (!pending[b])
            continue;
        const double n = record->ior[b];
        const double cn = 1.0 / std::sqrt((double)zx * zx + (double)zz * zz + 1.0);
        double mu_v = -(double)D->y;
        const double m = -sine_of(D->y);
        const double ci = ((double)zx * D->x + (double)zz * D->z - D->y) * cn;

        double vx, vz;
        if (side >= 0) {
            azimuth(D->x, D->z, &vx, &vz);
        } else {
            /* From below the view ray refracted through the resolved
             * surface stands in for the view. */
            const double k = 1.0 - (1.0 - ci * ci) * n * n;
            if (k < 0.0)
                continue; /* total internal reflection */
            const double t = std::sqrt(k);
            const double tx = n * (D->x - zx * ci) - zx * t;
            const double tz = n * (D->z - zz * ci) - zz * t;
            mu_v = n * (mu_v - ci * cn) + t * cn;
            azimuth(tx, tz, &vx, &vz);
        }

        const double big_m = mu_v + mu_s;
        if (big_m == 0.0)
            continue;
        const double cr = ux * vx + uz * vz, sr = uz * vx - ux * vz;
        const double a = cr * ss;
        double sp = (double)zz * vz + (double)zx * vx;
        const double sq = (double)zz * vx - (double)zx * vz;

        /* The facet that mirrors the light into the view. */
        const double zeta_p = -(m + a) / big_m, zeta_q = -(sr * ss) / big_m;
        const double dp = zeta_p - sp, dq = zeta_q - sq;

        /* A resolved facet turned away from the viewer is tilted back just
         * inside the visible range; a vertical view (m = 0) has no such
         * tilt and takes the fallback too. */
        if (mu_v - sp * m <= 0.0)
            sp = mu_v != 0.0 && m != 0.0 ? 0.999 * mu_v / m : -9.99e-10;

        const double tv = mu_v != 0.0 ? -m / mu_v : 1e9;
        const double w = tv != 0.0 ? 1.0 / tv + sp : 1e9;
        const double x = sigma * tv != 0.0 ? -w / sigma : -4.0;
        if (x > 4.0)
            continue; /* the viewer sees none of the facets */

        double q;
        if (x > -4.0) {
            int i = 400 - (int)(-100.0 * x);
            i = i < 0 ? 0 : (i > NORMAL_CDF_COUNT - 1 ? NORMAL_CDF_COUNT - 1 : i);
            const double p = normal_cdf[i];
            q = sigma * (sigma * tv * std::exp(-x * x / 2.0) + SQRT_2PI * (1.0 - p) * (1.0 + sp * tv));
        } else if (sigma * tv != 0.0) {
            q = sigma * (sigma * tv * std::exp(-x * x / 2.0) + SQRT_2PI * (1.0 + sp * tv));
        } else {
            q = SQRT_2PI * sigma * (1.0 + sp * tv);
        }
        const double g_along = std::exp(-dp * dp / (2.0 * sigma * sigma)) * (1.0 + zeta_p * tv) / q;

        const double c2 = mu_v * mu_s + m * a;
        const double cos_omega = std::fabs(c2) >= 1.0 ? 1.0 : std::cos(std::acos(c2) / 2.0);
        double f[3];
        fresnel_lookup(-cos_omega, f, record);
        if (side < 0)
            for (int k = 0; k < 3; ++k)
                f[k] = 1.0 - f[k];

        const double h_across = std::exp(-dq * dq / (2.0 * sigma * sigma)) / (sigma * SQRT_2PI);
        const double cos_beta = 1.0 / std::sqrt(zeta_p * zeta_p + zeta_q * zeta_q + 1.0);
        const double g = cos_beta * cos_beta * cos_beta * cos_omega;
        double r = 0.0;
        if (g != 0.0) {
            r = h_across * g_along / (4.0 * g);
            if (r < 0.0)
                r = 0.0;
        }
        for (int k = b; k < 3; ++k) {
            if (record->ior[k] == record->ior[b]) {
                acc[k] = f[k] * r;
                pending[k] = false;
            }
        }
    }
    for (int k = 0; k < 3; ++k)
        out[k] = (float)acc[k];
}
