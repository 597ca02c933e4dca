#include "cloud/cloud_light.h"

#include <cmath>

#include "air/phase_functions.h"

namespace {

inline double channel(const miColor &colour, int c)
{
    return c == 0 ? colour.r : c == 1 ? colour.g : colour.b;
}

/* k when a is exactly 1/k for a small integer k: the octaves' factors are
 * then powers of one exponential. */
int reciprocal_power(double a)
{
    const double k = std::floor(1.0 / a + 0.5);
    return k >= 2.0 && k <= 8.0 && k * a == 1.0 ? (int)k : 0;
}

inline double integer_power(double x, int k)
{
    double r = x;
    for (int i = 1; i < k; ++i)
        r *= x;
    return r;
}

}  // namespace

void cloud_octave_phases(const cloud_instance *r, double mu, double *phase)
{
    double g1 = r->phase_g, g2 = r->lobe2_g;
    const double w = r->lobe2_weight;
    for (int o = 0; o < r->octaves; ++o, g1 *= r->octave_c, g2 *= r->octave_c) {
        double p = henyey_greenstein(g1, mu);
        if (w > 0.0)
            p = (1.0 - w) * p + w * henyey_greenstein(g2, mu);
        for (int c = 0; c < 3; ++c) {
            double v = p;
            if (o == 0 && r->bow_enabled)
                v += bow_lobe(r->bow_amplitude[c], r->bow_centre[c], r->bow_width[c], mu);
            phase[3 * o + c] = v;
        }
    }
}

void octave_transmittances(const cloud_instance *r, double x, double *e)
{
    const int m = r->octaves;
    const int k = m > 1 ? reciprocal_power(r->octave_a) : 0;
    if (k != 0) {
        /* From the faintest octave up: e^(-a^o x) = (e^(-a^(o+1) x))^k. */
        e[m - 1] = std::exp(-std::pow(r->octave_a, m - 1) * x);
        for (int o = m - 2; o >= 0; --o)
            e[o] = integer_power(e[o + 1], k);
        return;
    }
    double a = 1.0;
    for (int o = 0; o < m; ++o, a *= r->octave_a)
        e[o] = std::exp(-a * x);
}

void physical_source(const cloud_instance *r, double rho, double tau, const double *t, int n, const double *phase,
                     const double *col, double src[3])
{
    const int m = r->octaves;
    const double sky = r->sky_field != nullptr ? t[n] : 0.0;
    const bool grey = r->extinction[0] == r->extinction[1] && r->extinction[1] == r->extinction[2];
    double e[CLOUD_MAX_OCTAVES], weight[CLOUD_MAX_OCTAVES];
    double b = 1.0, weight_sum = 0.0;
    for (int o = 0; o < m; ++o, b *= r->octave_b) {
        weight[o] = b;
        weight_sum += b;
    }
    for (int c = 0; c < 3; ++c) {
        const double sigma = r->extinction[c];
        if (c == 0 || !grey) {
            /* The bands share every exponential when their extinctions agree. */
            double s_sky = 0.0;
            octave_transmittances(r, sigma * sky, e);
            for (int o = 0; o < m; ++o)
                s_sky += weight[o] * e[o];
            /* Normalised: unshadowed, isotropic light of radiance A stays A
             * (exact for a cloud that absorbs nothing); the octaves only
             * soften the dimming from above. */
            src[c] = s_sky / weight_sum;
        } else {
            src[c] = src[0];
        }
    }
    double lights[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < n; ++i) {
        const double *ph = phase + 3 * m * i;
        for (int c = 0; c < 3; ++c) {
            if (c == 0 || !grey)
                octave_transmittances(r, (double)r->extinction[c] * t[i], e);
            double s = 0.0;
            for (int o = 0; o < m; ++o)
                s += weight[o] * ph[3 * o + c] * e[o];
            lights[c] += CLOUD_LIGHT_SCALE * col[3 * i + c] * s;
        }
    }
    const double view = grey ? std::exp(-(double)r->extinction[0] * tau) : 0.0;
    for (int c = 0; c < 3; ++c) {
        const double sigma = r->extinction[c];
        const double v = grey ? view : std::exp(-sigma * tau);
        src[c] = rho * sigma * v * (channel(r->ambient_color, c) * src[c] + lights[c]);
    }
}
