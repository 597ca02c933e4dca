/* Sun glitter after Cox and Munk, with the slope density centred on the
 * resolved slope of the displaced surface. From above it is restricted,
 * along the view azimuth, to the facets that face the viewer; from below it
 * is the lobe of the light refracted through the same facets. */
#include "ocean/sun_glitter.h"

#include <cmath>

#include "framework/constants.h"
#include "ocean/fresnel_table.h"
#include "ocean/normal_cdf.h"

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

int glitter_refracted_view(const miVector *D, float zx, float zz, double n, double T[3])
{
    const double cn = 1.0 / std::sqrt((double)zx * zx + (double)zz * zz + 1.0);
    const double ci = ((double)zx * D->x + (double)zz * D->z - D->y) * cn;
    const double k = 1.0 - (1.0 - ci * ci) * n * n;
    if (k < 0.0)
        return 0;
    /* T = n D + (n ci + t) U with U the unit upward normal; grouped so that
     * a level patch gives exactly (n D.x, t, n D.z). */
    const double t = std::sqrt(k);
    T[0] = n * (D->x - zx * ci * cn) - zx * t * cn;
    T[1] = n * (D->y + ci * cn) + t * cn;
    T[2] = n * (D->z - zz * ci * cn) - zz * t * cn;
    return 1;
}

/* Smith's shadowing term Lambda for a Gaussian slope distribution of
 * standard deviation sigma whose mean slope, rising along the direction's
 * azimuth, is `mean`; cot is the cotangent of the direction's zenith angle.
 * Facets rising faster than the ray hide the point. */
static double smith_lambda(double cot, double mean, double sigma)
{
    const double z = (cot - mean) / sigma;
    const double tail = sigma * std::exp(-0.5 * z * z) / ZEL_SQRT_2PI -
                        (cot - mean) * 0.5 * std::erfc(z / std::sqrt(2.0));
    return tail > 0.0 ? tail / cot : 0.0;
}

/* Lambda of a direction (x, y, z) leaving the surface, with the mean slope
 * (zx, zz) seen from the side it leaves on (sign -1 below). */
static double lambda_of(double x, double y, double z, float zx, float zz, double sign, double sigma)
{
    const double h = std::sqrt(x * x + z * z);
    if (h == 0.0)
        return 0.0;
    const double cot = std::fabs(y) / h;
    if (cot == 0.0)
        return 1e30;
    return smith_lambda(cot, sign * ((double)zx * x + (double)zz * z) / h, sigma);
}

/* Seen from below: the light refracted towards the viewer by the facets
 * whose normal is the refraction half-vector of the light and the view, a
 * microfacet transmission lobe with the Gaussian slopes centred on the
 * resolved slope. Per unit of light colour, as the mirror glitter. */
static void transmitted_glitter(float out[3], const miVector *D, const miVector *L, float zx, float zz,
                                const ocean_record *record)
{
    const double mu_s = -(double)L->y, mu_v = D->y;
    if (!(mu_v > 0.0))
        return; /* the view ray does not rise to the surface */
    const double sigma = record->sigma_subgrid;
    const double g = 1.0 / (1.0 + lambda_of(-L->x, mu_s, -L->z, zx, zz, 1.0, sigma)) /
                     (1.0 + lambda_of(-D->x, mu_v, -D->z, zx, zz, -1.0, sigma));
    double acc[3] = {0.0, 0.0, 0.0};
    bool pending[3] = {true, true, true};
    for (int b = 0; b < 3; ++b) {
        if (!pending[b])
            continue;
        const double n = record->ior[b];
        /* h points into the air: -(i + n o) with i = -L towards the light
         * and o = -D towards the viewer. */
        double hx = L->x + n * D->x, hy = L->y + n * D->y, hz = L->z + n * D->z;
        const double len = std::sqrt(hx * hx + hy * hy + hz * hz);
        double r = 0.0, ih = 0.0;
        if (len > 0.0 && hy > 1e-6 * len) {
            hx /= len;
            hy /= len;
            hz /= len;
            ih = -(L->x * hx + L->y * hy + L->z * hz);
            const double oh = -(D->x * hx + D->y * hy + D->z * hz);
            /* Light on the facet's air side, leaving through its water side. */
            const double dx = -hx / hy - zx, dz = -hz / hy - zz;
            const double e = (dx * dx + dz * dz) / (2.0 * sigma * sigma);
            if (ih > 0.0 && oh < 0.0 && e < 700.0) {
                const double h2 = hy * hy;
                const double density = std::exp(-e) / (2.0 * ZEL_PI * sigma * sigma) / (h2 * h2);
                /* i.h + n o.h = -len: the refraction Jacobian's denominator. */
                r = ih * -oh * n * n * density * g / (mu_v * len * len);
            }
        }
        double f[3] = {0.0, 0.0, 0.0};
        if (r > 0.0)
            fresnel_lookup(-ih, f, record);
        for (int k = b; k < 3; ++k) {
            if (record->ior[k] == record->ior[b]) {
                acc[k] = (1.0 - f[k]) * r;
                pending[k] = false;
            }
        }
    }
    for (int k = 0; k < 3; ++k)
        out[k] = (float)acc[k];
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
    if (side < 0) {
        transmitted_glitter(out, D, L, zx, zz, record);
        return;
    }
    const double sigma = record->sigma_subgrid;

    double acc[3] = {0.0, 0.0, 0.0};
    bool pending[3] = {true, true, true};
    for (int b = 0; b < 3; ++b) {
        if (!pending[b])
            continue;
        const double mu_v = -(double)D->y;
        const double m = -sine_of(D->y);

        double vx, vz;
        azimuth(D->x, D->z, &vx, &vz);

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
            q = sigma * (sigma * tv * std::exp(-x * x / 2.0) + ZEL_SQRT_2PI * (1.0 - p) * (1.0 + sp * tv));
        } else if (sigma * tv != 0.0) {
            q = sigma * (sigma * tv * std::exp(-x * x / 2.0) + ZEL_SQRT_2PI * (1.0 + sp * tv));
        } else {
            q = ZEL_SQRT_2PI * sigma * (1.0 + sp * tv);
        }
        const double g_along = std::exp(-dp * dp / (2.0 * sigma * sigma)) * (1.0 + zeta_p * tv) / q;

        const double c2 = mu_v * mu_s + m * a;
        const double cos_omega = std::fabs(c2) >= 1.0 ? 1.0 : std::cos(std::acos(c2) / 2.0);
        double f[3];
        fresnel_lookup(-cos_omega, f, record);

        const double h_across = std::exp(-dq * dq / (2.0 * sigma * sigma)) / (sigma * ZEL_SQRT_2PI);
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
