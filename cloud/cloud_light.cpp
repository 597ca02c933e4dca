/*
 * Computes how much light each sample of a physically shaded cloud sends towards the eye, with a
 * short sum of ever softer octaves added to single scattering. prepare_octaves comes first, since
 * its constants steer every exponential here. For each light the march then takes its weighted
 * phases, and calls octave_entry once the view meets density. physical_source joins these with a
 * sample's density and depths. Most exponentials are derived from one another by multiplication,
 * because this work is repeated for every sample and light.
 */
#include "cloud/cloud_light.h"

#include <cmath>

#include "air/phase_functions.h"
#include "framework/constants.h"

namespace {

inline double channel(const miColor &colour, int c) { return c == 0 ? colour.r : c == 1 ? colour.g : colour.b; }

// Needs k of at least 1, which holds for the powers 2 to 8 that prepare_octaves stores. For k = 3
// the loop multiplies twice.
inline double integer_power(double x, int k)
{
    if (k == 2)
        return x * x;
    double r = x;
    for (int i = 1; i < k; ++i)
        r *= x;
    return r;
}

/* e^(-a^o x) for o = 0 .. octaves-1, inlined where every sample needs it. */
inline void chain(const octave_constants &k, double x, double *e)
{
    const int m = k.octaves;
    // The general chain with its power written as a single multiplication. With a = 1/2, four
    // octaves and x = 8, the seed is e^-1 and squaring gives e^-2, e^-4 and e^-8.
    if (k.power == 2) {
        e[m - 1] = std::exp(-k.faintest * x);
        for (int o = m - 2; o >= 0; --o)
            e[o] = e[o + 1] * e[o + 1];
    } else if (k.power != 0) {
        /* From the faintest octave up: e^(-a^o x) = (e^(-a^(o+1) x))^k. */
        e[m - 1] = std::exp(-k.faintest * x);
        for (int o = m - 2; o >= 0; --o)
            e[o] = integer_power(e[o + 1], k.power);
    } else {
        double a = 1.0;
        for (int o = 0; o < m; ++o, a *= k.a)
            e[o] = std::exp(-a * x);
    }
}

}  // namespace

// Writes 3 * octaves values, so the caller must size the buffer from the record's count.
void cloud_octave_phases(const cloud_instance *r, double mu, double *phase)
{
    double g1 = r->phase_g, g2 = r->lobe2_g;
    const double w = r->lobe2_weight;
    // Both asymmetries shrink together when c is below 1: 0.8 with c = 0.5 goes 0.8, 0.4, 0.2, so
    // later octaves scatter more evenly.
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

void weighted_octave_phases(const cloud_instance *r, double mu, double *phase)
{
    cloud_octave_phases(r, mu, phase);
    for (int c = 0; c < 3; ++c) {
        // Octave 0 keeps weight 1, as march_cloud multiplies the finished sum by the albedo. With
        // b = 0.5 and albedo 0.8 the weights are 1, 0.4, 0.16.
        const double step = r->octave_b * channel(r->scatter_color, c);
        double w = 1.0;
        for (int o = 0; o < r->octaves; ++o, w *= step)
            phase[3 * o + c] *= w;
    }
}

void prepare_octaves(const cloud_instance *r, octave_constants *k)
{
    // Kept within 1 to CLOUD_MAX_OCTAVES, because the local arrays filled from this count have
    // that fixed size.
    const int m = r->octaves > 1 ? (r->octaves < CLOUD_MAX_OCTAVES ? r->octaves : CLOUD_MAX_OCTAVES) : 1;
    k->octaves = m;
    k->a = r->octave_a;
    k->root_a = std::sqrt(r->octave_a);
    k->faintest = k->faintest_view = k->next_view = 1.0;
    for (int o = 1; o < m; ++o) {
        // Must precede the update of faintest_view, so that it stays one octave behind. With a =
        // 1/4 and four octaves, faintest ends at 1/64, faintest_view at 1/8 and next_view at 1/4.
        k->next_view = k->faintest_view;
        k->faintest *= r->octave_a;
        k->faintest_view *= k->root_a;
    }
    const double inverse = r->octave_a > 0.0 ? std::floor(1.0 / r->octave_a + 0.5) : 0.0;
    // The product must be exactly 1, or the chains would compute a different a. For a = 0.5 the
    // power is 2; for 0.4 the rounded inverse 3 gives 1.2, so the power is 0 and each octave takes
    // its own exponential.
    k->power = m > 1 && inverse >= 2.0 && inverse <= 8.0 && inverse * r->octave_a == 1.0 ? (int)inverse : 0;
    double b = 1.0, sum = 0.0;
    for (int o = 0; o < m; ++o, b *= r->octave_b)
        sum += (k->sky_weight[o] = b);
    for (int o = 0; o < m; ++o)
        k->sky_weight[o] /= sum;
    /* The phase's mean cosine, as diffusion sees it. */
    const double g = r->lobe2_weight > 0.0 ? (1.0 - r->lobe2_weight) * r->phase_g + r->lobe2_weight * r->lobe2_g
                                           : r->phase_g;
    for (int c = 0; c < 3; ++c) {
        k->sigma[c] = r->extinction[c];
        k->ambient[c] = channel(r->ambient_color, c);
        const double albedo = channel(r->scatter_color, c);
        // An albedo of 1 or more takes 0, which also keeps a negative product out of the square
        // root. Albedo 0.99 with g = 0.85 gives about 0.02.
        k->kappa[c] = albedo < 1.0 ? CLOUD_OCTAVE_ABSORPTION * std::sqrt((1.0 - albedo) * (1.0 - albedo * g)) : 0.0;
        // march_cloud scales its cutoff depth by the first band's value, so a lower rate makes it
        // look further in.
        k->slowest[c] = m > 1 ? k->faintest_view + k->kappa[c] : 1.0;
    }
    // growth_base reads e[1] and e[3], hence at least four octaves.
    k->growth_chained = m >= 4 && r->octave_a == 0.5;
    // The ambient colour and the phases may still differ between bands; physical_source applies
    // those per channel.
    k->grey = k->sigma[0] == k->sigma[1] && k->sigma[1] == k->sigma[2] && r->scatter_color.r == r->scatter_color.g &&
              r->scatter_color.g == r->scatter_color.b;
}

void octave_transmittances(const octave_constants &k, double x, double *e) { chain(k, x, e); }

void octave_view_transmittances(const octave_constants &k, double x, double *e)
{
    const int m = k.octaves;
    // Two seeds are needed, so two octaves or fewer gain nothing. With a = 1/2 and four octaves,
    // the seeds e^(-0.354x) and e^(-0.5x) are squared into e^(-0.707x) and e^(-x).
    if (k.power != 0 && m > 2) {
        /* Odd and even octaves are each a power chain in a:
         * e^(-a^(o/2) x) = (e^(-a^((o+2)/2) x))^k. */
        e[m - 1] = std::exp(-k.faintest_view * x);
        e[m - 2] = std::exp(-k.next_view * x);
        for (int o = m - 3; o >= 0; --o)
            e[o] = integer_power(e[o + 2], k.power);
        return;
    }
    double v = 1.0;
    for (int o = 0; o < m; ++o, v *= k.root_a)
        e[o] = std::exp(-v * x);
}

namespace {

/* e^(-0.625 x) from e^(-a^o x), or by itself. */
inline double growth_base(const octave_constants &k, double x, const double *e)
{
    // The array is read only in the chained case, so octave_entry can leave it unfilled otherwise.
    return k.growth_chained ? e[1] * e[3] : std::exp(-CLOUD_OCTAVE_GROWTH * x);
}

}  // namespace

// Each light's row holds its depth, then three growth exponentials, then their reciprocals, so
// that physical_source can multiply instead of divide.
void octave_entry(const octave_constants &k, const double *t, int n, double *entry)
{
    double e[CLOUD_MAX_OCTAVES];
    for (int i = 0; i < n; ++i) {
        double *v = entry + OCTAVE_ENTRY_VALUES * i;
        v[0] = t[i];
        for (int c = 0; c < 3; ++c) {
            if (c > 0 && k.grey) {
                v[1 + c] = v[1], v[4 + c] = v[4];
                continue;
            }
            const double x = k.sigma[c] * t[i];
            if (k.growth_chained)
                octave_transmittances(k, x, e);
            v[1 + c] = growth_base(k, x, e);
            // An exponential that underflowed to 0 has no reciprocal; physical_source tests the
            // exponential itself and then works from the depths.
            v[4 + c] = v[1 + c] > 0.0 ? 1.0 / v[1 + c] : 0.0;
        }
    }
}

// The entry rows and phases must come from the same octave count as k, since phases are found at a
// stride of 3 * m per light.
void physical_source(const octave_constants &k, double rho, double tau, const double *t, const double *entry,
                     double t_sky, int n, const double *phase, const double *col, double src[3])
{
    const int m = k.octaves;
    double e[CLOUD_MAX_OCTAVES], view[CLOUD_MAX_OCTAVES];
    double s[3] = {0.0, 0.0, 0.0};
    /* The bands share every exponential when their extinctions and albedos
     * agree. */
    const int bands = k.grey ? 1 : 3;
    const bool sky_lit = k.ambient[0] != 0.0 || k.ambient[1] != 0.0 || k.ambient[2] != 0.0;
    for (int c = 0; c < bands; ++c) {
        const double x_view = k.sigma[c] * tau;
        // With one octave this array stays unfilled, and the branches for m == 1 take their own
        // exponentials.
        if (m > 1)
            octave_view_transmittances(k, x_view, view);
        if (sky_lit) {
            /* Normalised: unshadowed, isotropic light of radiance A stays A
             * (exact for a cloud that absorbs nothing); the octaves only
             * soften the dimming from above. */
            double sky = 1.0;
            // At zero depth the normalised weights would add up to 1 anyway, so the exponentials
            // are spared.
            if (t_sky != 0.0) {
                octave_transmittances(k, k.sigma[c] * t_sky, e);
                sky = 0.0;
                for (int o = 0; o < m; ++o)
                    sky += k.sky_weight[o] * e[o];
            }
            sky *= m > 1 ? view[0] : std::exp(-x_view);
            if (k.grey)
                for (int b = 0; b < 3; ++b)
                    s[b] = k.ambient[b] * sky;
            else
                s[c] = k.ambient[c] * sky;
        }
        for (int i = 0; i < n; ++i) {
            const double *ph = phase + 3 * m * i, *cl = col + 3 * i;
            if (m == 1) {
                /* Single scattering: one exponential for the whole path. */
                const double f = std::exp(-k.sigma[c] * (t[i] + tau));
                if (k.grey)
                    for (int b = 0; b < 3; ++b)
                        s[b] += ZEL_LIGHT_SCALE * cl[b] * ph[b] * f;
                else
                    s[c] += ZEL_LIGHT_SCALE * cl[c] * ph[c] * f;
                continue;
            }
            const double x_light = k.sigma[c] * t[i];
            chain(k, x_light, e);
            /* The octaves' growth, e^(-0.625 sigma |t - t_entry|) as a ratio
             * of exponentials already at hand where the entry's is not 0. */
            const double *en = entry + OCTAVE_ENTRY_VALUES * i;
            const double here = growth_base(k, x_light, e), there = en[1 + c];
            double left;
            if (there > 0.0) {
                // Dividing the smaller exponential by the larger gives the absolute difference in
                // depth. With sigma 1, entry depth 2 and depth 4, left is e^-1.25, about 0.287,
                // and grow about 0.713.
                left = t[i] >= en[0] ? here * en[4 + c] : there / here;
            } else {
                const double depth = CLOUD_OCTAVE_GROWTH * k.sigma[c] * std::fabs(t[i] - en[0]);
                // Beyond 40 the exponential is under 1e-17, too small to change 1 - left in a
                // double.
                left = depth < 40.0 ? std::exp(-depth) : 0.0;
            }
            // Rounding can lift the ratio just above 1, which must not make the growth negative.
            // At the entry depth itself grow is 0 and only single scattering remains.
            const double grow = left < 1.0 ? 1.0 - left : 0.0;
            /* Absorption on the whole path of the octaves beyond the first. */
            const double fade = k.kappa[c] > 0.0 ? std::exp(-k.kappa[c] * (x_light + x_view)) : 1.0;
            const double single = e[0] * view[0];
            // Octave o needs grow^o * fade: fade enters once here, and the loops multiply by grow
            // after each octave.
            double u = grow * fade;
            if (k.grey) {
                double l0 = ph[0] * single, l1 = ph[1] * single, l2 = ph[2] * single;
                for (int o = 1; o < m; ++o, u *= grow) {
                    const double eu = e[o] * view[o] * u;
                    l0 += ph[3 * o] * eu;
                    l1 += ph[3 * o + 1] * eu;
                    l2 += ph[3 * o + 2] * eu;
                }
                s[0] += ZEL_LIGHT_SCALE * cl[0] * l0;
                s[1] += ZEL_LIGHT_SCALE * cl[1] * l1;
                s[2] += ZEL_LIGHT_SCALE * cl[2] * l2;
            } else {
                double l = ph[c] * single;
                for (int o = 1; o < m; ++o, u *= grow)
                    l += ph[3 * o + c] * e[o] * view[o] * u;
                s[c] += ZEL_LIGHT_SCALE * cl[c] * l;
            }
        }
    }
    if (k.grey) {
        // Density and extinction are common to every term, so they are applied once, after the
        // sum.
        const double f = rho * k.sigma[0];
        for (int c = 0; c < 3; ++c)
            src[c] = f * s[c];
    } else {
        for (int c = 0; c < 3; ++c)
            src[c] = rho * k.sigma[c] * s[c];
    }
}
