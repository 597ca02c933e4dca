/* The atmosphere volume shader: attenuates what arrives along a segment,
 * adds each light scattered toward the viewer, and draws sun discs on
 * rays that leave the scene. Light and shadow rays get the sunlight's
 * attenuation through all the air above the lit point. */
#include <cmath>

#include "air/air_shader.h"
#include "air/phase_functions.h"
#include "air/vector_exp.h"
#include "framework/constants.h"
#include "framework/lifecycle.h"

static instance_registry air_registry = {nullptr, 0};

static const shader_messages air_messages = {
    "zel_air instance creation failed \n",
    "unable to allocate zel_air instance \n",
    "unable to initilialize air instance values \n",
};

/* 1 / (6.76e-5 sr), the sun's solid angle: a light spread over the sun. */
static const double sun_radiance_factor = 14792.899408284024;
/* (6.76e-5 sr) / (2 pi): one minus the cosine of the sun's angular radius. */
static const double sun_cosine_step = 1.0758874153012126e-05;

float ground_distance(const air_instance *record, const air_vector *p, const air_vector *d)
{
    if (record->air_off == 1)
        return -1.0f;
    if (!(p->y > 0.0))
        return 0.0f;
    if (d->y >= 0.0)
        return -1.0f;
    return (float)(p->y / -d->y);
}

double path_integral(double S, double dy, double h, air_path_variant variant)
{
    if (variant == AIR_PATH_TRANSMITTANCE) {
        if (S >= AIR_ENDLESS)
            return dy >= 0.0 ? 1.0 / dy : AIR_ENDLESS_LENGTH;
        const double x = dy * S / h;
        if (std::fabs(x) >= 0.001)
            return (1.0 - std::exp(-x)) / dy;
        return S / h - 0.5 * dy * (S / h) * (S / h);
    }
    if (S >= AIR_ENDLESS)
        return dy > 0.0 ? 1.0 / dy : AIR_ENDLESS;
    const double x = dy * S / h;
    if (std::fabs(x) > 0.001)
        return (1.0 - std::exp(-x)) / dy;
    return S / h - 0.5 * dy * S * S / (h * h);
}

static bool both_species(const air_instance *record)
{
    return record->mode == AIR_MOLECULES_AND_AEROSOL && record->molecules_with_haze == 1;
}

void transmittance(const air_instance *record, const air_vector *p, const air_vector *d, double S, double T[3])
{
    if (S <= 0.0)
        S = AIR_ENDLESS_LENGTH;
    if (record->air_off == 1) {
        T[0] = T[1] = T[2] = 1.0;
        return;
    }
    if (both_species(record)) {
        const double km = std::exp(-p->y / record->molecular_height) *
                          path_integral(S, d->y, record->molecular_height, AIR_PATH_TRANSMITTANCE);
        const double ka = std::exp(-p->y / record->aerosol_height) *
                          path_integral(S, d->y, record->aerosol_height, AIR_PATH_TRANSMITTANCE);
        for (int i = 0; i < 3; ++i)
            T[i] = std::exp(-(double)record->molecular_depth[i] * km - (double)record->aerosol_depth[i] * ka);
        return;
    }
    /* With aerosol the attenuation is the aerosol's alone. */
    const bool aerosol = record->mode == AIR_MOLECULES_AND_AEROSOL;
    const double h = aerosol ? record->aerosol_height : record->molecular_height;
    const float *tau = aerosol ? record->aerosol_depth : record->molecular_depth;
    const double rho0 = std::exp(-p->y / h);
    const double k = path_integral(S, d->y, h, AIR_PATH_TRANSMITTANCE);
    for (int i = 0; i < 3; ++i)
        T[i] = std::exp(-(double)tau[i] * rho0 * k);
}

/*
 * Both species along one segment. No closed form exists for two scale
 * heights, so the segment is cut where the aerosol changes (pieces even in
 * rho_a^0.3 up to where the haze no longer matters, then one piece to the
 * end). On a piece the optical depth A (toward the light plus back to the
 * eye) is a cubic through its end values and end slopes, both exact; the
 * light scattered is then e^-A integrated against the piece's own depth
 * (exact for that species alone) or along the ray, whichever leaves the
 * smaller cubic part, with that part taken to second order. 8 pieces
 * hold the result within about 1e-4 of quadrature from a 2 degree sun up.
 */
static const int haze_pieces = 8;
static const double haze_spacing = 0.3;
/* Above the height where the haze adds less than this to any optical
 * depth (and see below), the rest of the segment is one piece. */
static const double haze_negligible = 1e-7;

/* The three bands side by side in the lanes of a vector (the fourth a
 * copy of the first, never read back); each lane does the scalar
 * operations in the scalar order, so the bits are those of a band taken
 * alone. */
typedef air_v4d band4;

/* These helpers are always inlined: no call ever passes a vector by value. */
#pragma GCC diagnostic ignored "-Wpsabi"

__attribute__((always_inline)) static inline band4 band_select(air_v4i m, band4 a, band4 b)
{
    air_v4u ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    const air_v4u r = ((air_v4u)m & ua) | (~(air_v4u)m & ub);
    band4 out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

__attribute__((always_inline)) static inline band4 band_abs(band4 a) { return band_select(a < 0.0, -a, a); }

/* The series of M_n below in powers of c: (-1)^k / (k! (n + k + 1)). */
struct moment_series {
    double a[7][8];
    constexpr moment_series() : a()
    {
        for (int n = 0; n < 7; ++n) {
            double term = 1.0;
            for (int k = 0; k < 8; ++k) {
                a[n][k] = term / (n + k + 1);
                term = -term / (k + 1);
            }
        }
    }
};
static constexpr moment_series series_of_moments;

/* M_n = integral over [0, 1] of x^n e^(-c x), n = 0..6, for c >= 0 with
 * ec = e^-c. Where the bands differ on the way, both are taken and each
 * lane keeps its own. */
__attribute__((always_inline)) static inline void exp_moments(band4 c, band4 ec, band4 M[7])
{
    const air_v4i use_small = c < 0.1;
    const bool any_small = use_small[0] | use_small[1] | use_small[2] | use_small[3];
    const bool all_small = use_small[0] & use_small[1] & use_small[2] & use_small[3];
    if (any_small) {
        /* Small c: the series to c^7 (what it leaves is below 3e-13 of
         * M_n), its terms paired so that the seven sums do not wait on one
         * another nor on a long chain within. */
        const band4 c2 = c * c, c4 = c2 * c2;
        for (int n = 0; n < 7; ++n) {
            const double *a = series_of_moments.a[n];
            const band4 low = (a[0] + a[1] * c) + c2 * (a[2] + a[3] * c);
            const band4 high = (a[4] + a[5] * c) + c2 * (a[6] + a[7] * c);
            M[n] = low + c4 * high;
        }
        if (all_small)
            return;
    }
    /* Lanes that take the series divide by a c that may be 0: harmless,
     * their quotients are dropped. */
    const band4 one = {1.0, 1.0, 1.0, 1.0};
    const band4 ic = one / band_select(use_small, one, c);
    band4 large = (1.0 - ec) * ic;
    M[0] = any_small ? band_select(use_small, M[0], large) : large;
    for (int n = 1; n < 7; ++n) {
        large = ((double)n * large - ec) * ic;
        M[n] = any_small ? band_select(use_small, M[n], large) : large;
    }
}

/* Integral over [0, 1] of e^-(c x + x(1-x)(p + r x)) from the moments of
 * e^-c x, the cubic part to second order. */
__attribute__((always_inline)) static inline band4 fitted(const band4 M[7], band4 p, band4 r)
{
    const band4 d1 = p, d2 = r - p, d3 = -r;
    const band4 first = d1 * M[1] + d2 * M[2] + d3 * M[3];
    const band4 second = d1 * d1 * M[2] + 2.0 * d1 * d2 * M[3] + (d2 * d2 + 2.0 * d1 * d3) * M[4] +
                         2.0 * d2 * d3 * M[5] + d3 * d3 * M[6];
    return M[0] - first + 0.5 * second;
}

/* The integral over [0, 1] of e^-(g(x) - g(0)) for an exponent g with
 * chord slope c, times f0, where f1 = f0 e^-c; taken from the brighter
 * end so that the moments never overflow. One set of moments serves
 * every cubic part (p, r) on the same chord. */
struct piece_chord {
    band4 base;       /* the brighter end's value, 0 when both are 0 */
    air_v4i reversed; /* x -> 1 - x turns (c, p, r) into (-c, p + r, -r) */
    air_v4i dark;     /* both ends 0 */
    band4 M[7];
};

__attribute__((always_inline)) static inline void chord_moments(band4 f0, band4 f1, band4 c, piece_chord *chord)
{
    chord->reversed = c < 0.0;
    chord->dark = ~((f0 > 0.0) | (f1 > 0.0));
    chord->base = band_select(chord->reversed, f1, f0);
    const band4 other = band_select(chord->reversed, f0, f1);
    const air_v4i lit = chord->base > 0.0;
    const band4 one = {1.0, 1.0, 1.0, 1.0};
    const band4 ratio = band_select(lit, other / band_select(lit, chord->base, one), band4{0.0, 0.0, 0.0, 0.0});
    exp_moments(band_select(chord->reversed, -c, c), ratio, chord->M);
}

__attribute__((always_inline)) static inline band4 piece_integral(const piece_chord *chord, band4 p, band4 r)
{
    const band4 f = fitted(chord->M, band_select(chord->reversed, p + r, p), band_select(chord->reversed, -r, r));
    return band_select(chord->dark, band4{0.0, 0.0, 0.0, 0.0}, chord->base * f);
}

/* Sc[j][b]: integral over the segment of beta_j e^-A in band b, j = 0
 * molecules, 1 aerosol; sy the light's height, S the segment (0 or less:
 * endless). */
/* `far`: some end of a piece may lie where a density's inverse overflows
 * (thousands of kilometres up); only then are the guards below built in. */
template <bool far>
__attribute__((always_inline)) static inline void scatter_both_body(const air_instance *record, double sy,
                                                                    const air_vector *p, const air_vector *d,
                                                                    double S, double Sc[2][3])
{
    const double dy = d->y, y0 = p->y;
    const double h[2] = {record->molecular_height, record->aerosol_height};
    const float *tau[2] = {record->molecular_depth, record->aerosol_depth};
    /* The slant offsets each species has on its own. */
    const double s[2] = {sy + 0.0001, sy + 0.001};
    const double m[2] = {1.0 - dy / s[0], 1.0 - dy / s[1]};
    const bool endless = S <= 0.0 || S >= AIR_ENDLESS;
    const double t_end = endless ? (dy > 0.0 ? HUGE_VAL : AIR_ENDLESS_LENGTH) : S;
    const double Ha = h[1];

    /* Boundaries: from 0 (and from the cut when starting above it on the
     * way down) through the haze, then to the end. */
    double t_cuts[haze_pieces + 3];
    int n_cuts = 0;
    t_cuts[n_cuts++] = 0.0;
    double tau_a = 0.0;
    for (int b = 0; b < 3; ++b)
        tau_a = std::fmax(tau_a, (double)tau[1][b]);
    const double reach = tau_a * (1.0 / s[1] + 1.0 / std::fmax(std::fabs(dy), 1e-6)) / haze_negligible;
    /* ... and far enough above the segment's lowest point that what the
     * haze scatters beyond is a millionth of what it scatters below. */
    const double y_low = dy >= 0.0 ? y0 : y0 + dy * t_end;
    const double y_cut = std::fmax(reach > 1.0 ? Ha * std::log(reach) : 0.0, y_low + Ha * 13.815510557964274);
    if (dy != 0.0) {
        const double y1 = y0 + dy * t_end; /* infinite on an endless way up */
        double from = y0, to;
        if (dy > 0.0) {
            to = std::fmin(y1, y_cut);
        } else {
            if (y0 > y_cut) {
                from = y_cut;
                if (y1 < y_cut)
                    t_cuts[n_cuts++] = (y_cut - y0) / dy;
            }
            to = y1;
        }
        const bool haze = dy > 0.0 ? to > from : (from > to && y1 < y_cut);
        double ez[4];
        air_exp4(-haze_spacing * from / Ha, -haze_spacing * (haze ? to : from) / Ha, 0.0, 0.0, ez);
        const double z0 = ez[0], z1 = ez[1];
        if (haze && std::fabs(z1 - z0) > 1e-12 * z0) {
            for (int k = 1; k < haze_pieces; ++k) {
                const double z = z0 + (z1 - z0) * k / haze_pieces;
                t_cuts[n_cuts++] = (-Ha * std::log(z) / haze_spacing - y0) / dy;
            }
            if (to != y1)
                t_cuts[n_cuts++] = (to - y0) / dy;
        }
    }
    t_cuts[n_cuts++] = t_end;

    /* Lane b holds band b; the fourth lane repeats the first. Divisions
     * by the heights, slants, dy and the densities are products with
     * reciprocals taken once (a density's with its own exp). */
    const band4 tm = {tau[0][0], tau[0][1], tau[0][2], tau[0][0]};
    const band4 ta = {tau[1][0], tau[1][1], tau[1][2], tau[1][0]};
    const band4 zero = {0.0, 0.0, 0.0, 0.0};
    const double ih[2] = {record->inverse_height[0], record->inverse_height[1]};
    const double is[2] = {1.0 / s[0], 1.0 / s[1]};
    const double idy = 1.0 / dy; /* used only where dy is not 0 */
    const double slope_factor[2] = {m[0] * ih[0], m[1] * ih[1]};

    /* First the ends of the pieces (cuts that add no length dropped):
     * their densities and inverses, independent of one another, then the
     * depths, whose sums run along the segment, then their exps. The
     * pieces themselves then depend on nothing but their ends, so that
     * one piece's moments overlap the next one's. */
    const int most = haze_pieces + 3;
    double t[most], rho[most][2], inverse_rho[most][2], dk[most][2];
    band4 A[most], e[most], slope[most];
    int n = 0;
    t[n++] = 0.0;
    for (int k = 1; k < n_cuts; ++k)
        if (t_cuts[k] - t[n - 1] > 0.0)
            t[n++] = t_cuts[k];
    const bool tail = std::isinf(t[n - 1]);
    const int finite_ends = tail ? n - 1 : n;
    double e4[4];
    for (int k = 0; k < finite_ends; ++k) {
        const double y = y0 + dy * t[k];
        air_exp4(-y * ih[0], -y * ih[1], y * ih[0], y * ih[1], e4);
        rho[k][0] = e4[0];
        rho[k][1] = e4[1];
        inverse_rho[k][0] = e4[2];
        inverse_rho[k][1] = e4[3];
        /* Far above a species its density is below the normal range and
         * its inverse overflows: the density counts as 0 there. */
        for (int i = 0; i < 2; ++i)
            if (far && !(inverse_rho[k][i] < HUGE_VAL))
                rho[k][i] = 0.0;
    }
    if (tail)
        rho[n - 1][0] = rho[n - 1][1] = inverse_rho[n - 1][0] = inverse_rho[n - 1][1] = 0.0;
    double K[2] = {0.0, 0.0};
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            for (int i = 0; i < 2; ++i) {
                if (tail && k == n - 1) {
                    dk[k][i] = rho[k - 1][i] * idy;
                } else {
                    /* (1/h) x the integral over the piece of the density. */
                    const double dt = t[k] - t[k - 1];
                    const double x = dy * dt * ih[i];
                    const double ratio = rho[k - 1][i] > 0.0 ? rho[k][i] * inverse_rho[k - 1][i] : 1.0;
                    const double length = std::fabs(x) >= 0.001 ? (1.0 - ratio) * idy
                                                                : dt * ih[i] - 0.5 * dy * dt * dt * (ih[i] * ih[i]);
                    dk[k][i] = rho[k - 1][i] * length;
                    /* Down from where the density counts as 0: from both ends. */
                    if (far && rho[k - 1][i] == 0.0 && rho[k][i] > 0.0)
                        dk[k][i] = -rho[k][i] * idy;
                }
                K[i] += dk[k][i];
            }
        }
        A[k] = tm * (rho[k][0] * is[0] + K[0]) + ta * (rho[k][1] * is[1] + K[1]);
        slope[k] = tm * (rho[k][0] * slope_factor[0]) + ta * (rho[k][1] * slope_factor[1]);
    }
    for (int k = 0; k < n; ++k) {
        air_exp4(-A[k][0], -A[k][1], -A[k][2], -A[k][3], e4);
        std::memcpy(&e[k], e4, sizeof e[k]);
    }

    band4 S0 = zero, S1 = zero;
    for (int k = 1; k < n; ++k) {
        const int j = k - 1;
        const double dt = t[k] - t[j];
        const band4 cA = A[k] - A[j];
        piece_chord own;
        chord_moments(e[j], e[k], cA, &own);
        const band4 dv0 = tm * dk[k][0], dv1 = ta * dk[k][1];
        const air_v4i on0 = dv0 > 0.0, on1 = dv1 > 0.0;
        if (tail && k == n - 1) {
            /* Beyond the haze the cross term is negligible: exact. */
            const band4 f = piece_integral(&own, zero, zero);
            S0 += band_select(on0, dv0 * f, zero);
            S1 += band_select(on1, dv1 * f, zero);
            continue;
        }
        /* Cubic part of A along the ray. */
        const band4 pt = slope[j] * dt - cA, rt = 2.0 * cA - (slope[j] + slope[k]) * dt;
        /* Cubic part of A against each species' own depth. */
        const double q0 = h[0] * dk[k][0], q1 = h[1] * dk[k][1];
        const band4 a0 = slope[j] * (q0 * inverse_rho[j][0]), a1 = slope[k] * (q0 * inverse_rho[k][0]);
        const band4 pv0 = a0 - cA, rv0 = 2.0 * cA - a0 - a1;
        if (!far || (inverse_rho[j][0] < HUGE_VAL && inverse_rho[k][0] < HUGE_VAL)) {
            S0 += band_select(on0, dv0 * piece_integral(&own, pv0, rv0), zero);
        } else {
            /* An end where the molecules count as 0 has no own depth to
             * measure by: along the ray, as the aerosol may be. */
            const band4 beta_a = tm * (rho[j][0] * ih[0]), beta_z = tm * (rho[k][0] * ih[0]);
            piece_chord along;
            chord_moments(beta_a * e[j], beta_z * e[k], cA + dy * dt * ih[0], &along);
            S0 += band_select(on0, dt * piece_integral(&along, pt, rt), zero);
        }
        const band4 b0 = slope[j] * (q1 * inverse_rho[j][1]), b1 = slope[k] * (q1 * inverse_rho[k][1]);
        const band4 pv1 = b0 - cA, rv1 = 2.0 * cA - b0 - b1;
        const air_v4i by_own = (band_abs(pv1) + band_abs(rv1) <= band_abs(pt) + band_abs(rt)) | ~on1;
        band4 aerosol = dv1 * piece_integral(&own, pv1, rv1);
        if (!(by_own[0] & by_own[1] & by_own[2])) {
            const band4 beta_a = ta * (rho[j][1] * ih[1]), beta_z = ta * (rho[k][1] * ih[1]);
            piece_chord along;
            chord_moments(beta_a * e[j], beta_z * e[k], cA + dy * dt * ih[1], &along);
            aerosol = band_select(by_own, aerosol, dt * piece_integral(&along, pt, rt));
        }
        S1 += band_select(on1, aerosol, zero);
    }
    for (int b = 0; b < 3; ++b) {
        Sc[0][b] = S0[b];
        Sc[1][b] = S1[b];
    }
}

/* Whether a piece of the segment can end where a density's inverse
 * overflows: its highest finite end more than 709 scale heights up. */
static bool far_above(const air_instance *record, const air_vector *p, const air_vector *d, double S)
{
    const bool finite = S > 0.0 && S < AIR_ENDLESS;
    const double top = finite ? std::fmax(p->y, p->y + d->y * S) : p->y;
    return top * std::fmax(record->inverse_height[0], record->inverse_height[1]) > 709.0;
}

/* Out of line, so that the usual segment's code is as it was without the guards. */
__attribute__((noinline)) static void scatter_both_far(const air_instance *record, double sy, const air_vector *p,
                                                       const air_vector *d, double S, double Sc[2][3])
{
    scatter_both_body<true>(record, sy, p, d, S, Sc);
}

static void scatter_both(const air_instance *record, double sy, const air_vector *p, const air_vector *d, double S,
                         double Sc[2][3])
{
    if (far_above(record, p, d, S))
        scatter_both_far(record, sy, p, d, S, Sc);
    else
        scatter_both_body<false>(record, sy, p, d, S, Sc);
}

/* The same for 256-bit registers: the bands' lanes run together, with the
 * same operations, so the bits are those of the plain build. */
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((noinline, target("avx2"))) static void scatter_both_far_wide(const air_instance *record, double sy,
                                                                            const air_vector *p, const air_vector *d,
                                                                            double S, double Sc[2][3])
{
    scatter_both_body<true>(record, sy, p, d, S, Sc);
}

__attribute__((target("avx2"))) static void scatter_both_wide(const air_instance *record, double sy,
                                                              const air_vector *p, const air_vector *d, double S,
                                                              double Sc[2][3])
{
    if (far_above(record, p, d, S))
        scatter_both_far_wide(record, sy, p, d, S, Sc);
    else
        scatter_both_body<false>(record, sy, p, d, S, Sc);
}
#else
static void scatter_both_wide(const air_instance *record, double sy, const air_vector *p, const air_vector *d,
                              double S, double Sc[2][3])
{
    scatter_both(record, sy, p, d, S, Sc);
}
#endif

/* One band's single-scattering integral over a segment whose start sees
 * a vertical depth tau_rho toward the light at slant 1/s and a
 * density-weighted length k: exp(-tau_rho/s) (1 - exp(-m tau_rho k)) / m,
 * returned without the final division by tau_rho (folded into the scale). */
static double scattered(double tau_rho, double m, double k, double s)
{
    const double z = m * tau_rho * k;
    /* A sun a hair above the horizon: e^-z overflows while e^(-tau_rho/s)
     * vanishes; their product, the light that arrives, does neither. */
    if (z < -700.0)
        return (std::exp(-z - tau_rho / s) - std::exp(-tau_rho / s)) / std::fabs(m);
    const double Q = std::fabs(z) > 0.001 ? (1.0 - std::exp(-z)) / m : tau_rho * k;
    return std::fabs(Q) * std::exp(-tau_rho / s);
}

void inscatter_integrals(const air_instance *record, const air_vector *L, const double E[3], const air_vector *p,
                         const air_vector *d, double S, air_integrals *out)
{
    for (int i = 0; i < 3; ++i)
        out->molecular[i] = out->aerosol[i] = 0.0;
    if (S <= 0.0)
        S = AIR_ENDLESS_LENGTH;
    const double sy = -L->y;
    if (!(sy > 0.0))
        return;
    if (record->air_off == 1)
        return;
    const double dy = d->y;
    const double H = record->molecular_height;

    if (record->mode != AIR_MOLECULES_AND_AEROSOL) {
        const double s = sy + 0.0001;
        const double m = 1.0 - dy / s;
        const double rho0 = std::exp(-p->y / H);
        const double k = path_integral(S, dy, H, AIR_PATH_SCATTERING);
        for (int i = 0; i < 3; ++i) {
            const double tau = record->molecular_depth[i];
            out->molecular[i] = E[i] * H * scattered(rho0 * tau, m, k, s) / tau;
        }
        return;
    }

    if (both_species(record)) {
        double Sc[2][3];
        scatter_both(record, sy, p, d, S, Sc);
        for (int i = 0; i < 3; ++i) {
            out->molecular[i] = E[i] * H * Sc[0][i] / record->molecular_depth[i];
            out->aerosol[i] = E[i] * record->aerosol_height * Sc[1][i] / record->aerosol_depth[i];
        }
        return;
    }

    /* Molecules with aerosol: only the endless upward view gets them, as a
     * whole column seen from the ground, dimmed by the aerosol. */
    if (S > 94999999.05 && dy > 0.0) {
        double Ta[3];
        transmittance(record, p, d, S, Ta);
        const double s = sy + 0.01;
        const double q = 1.0 / (dy + 0.01);
        const double m = 1.0 - (dy + 0.01) / s;
        for (int i = 0; i < 3; ++i) {
            const double tau = record->molecular_depth[i];
            out->molecular[i] = E[i] * Ta[i] * H * scattered(tau, m, q, s) / tau;
        }
    }

    const double Ha = record->aerosol_height;
    const double s = sy + 0.001;
    const double m = 1.0 - dy / s;
    const double rho_a = std::exp(-p->y / Ha);
    const double k = path_integral(S, dy, Ha, AIR_PATH_SCATTERING);
    for (int i = 0; i < 3; ++i) {
        const double tau = record->aerosol_depth[i];
        out->aerosol[i] = E[i] * Ha * scattered(tau * rho_a, m, k, s) / tau;
    }
}

void inscatter_colour(const air_instance *record, const air_vector *d, const air_vector *L,
                      const air_integrals *integrals, double colour[3])
{
    const double mu = -(d->x * L->x + d->y * L->y + d->z * L->z);
    const double P = rayleigh_phase(mu);
    const bool aerosol = record->mode > AIR_MOLECULES;
    const double H = record->molecular_height;
    for (int i = 0; i < 3; ++i) {
        double a = 0.0;
        if (aerosol)
            a = ((double)record->aerosol_depth[i] / record->aerosol_height) *
                henyey_greenstein(record->aerosol_g[i], mu);
        const double f = record->bow_mode != 0
                             ? bow_lobe(record->bow_amplitude[i], record->bow_centre[i], record->bow_width[i], mu)
                             : 0.0;
        double r = record->molecular_depth[i] * P / H;
        /* The molecular bow takes the red band's depth in every band, so the
         * ring's colours come from the lobes alone. */
        if (record->bow_mode == 2)
            r += record->molecular_depth[0] * f / H;
        if (record->bow_mode == 1 && aerosol)
            a += f * record->aerosol_depth[i] / record->aerosol_height;
        colour[i] = integrals->molecular[i] * r;
        if (aerosol)
            colour[i] += integrals->aerosol[i] * a;
    }
}

/* scattered() with 1/m and 1/s given: no division per band. */
static inline double scattered_by(double tau_rho, double m, double inverse_m, double k, double inverse_s)
{
    const double z = m * tau_rho * k;
    if (z < -700.0)
        return (std::exp(-z - tau_rho * inverse_s) - std::exp(-tau_rho * inverse_s)) * std::fabs(inverse_m);
    const double Q = std::fabs(z) > 0.001 ? (1.0 - std::exp(-z)) * inverse_m : tau_rho * k;
    return std::fabs(Q) * std::exp(-tau_rho * inverse_s);
}

/* What the shader needs of one segment before its lights: the densities at
 * the origin and the path integrals (one exp each, shared by the
 * transmittance and every light) and the transmittance. */
struct air_segment {
    double S;      /* metres; endless: AIR_ENDLESS_LENGTH */
    double rho[2]; /* molecules, aerosol, relative to the ground */
    double k[2];   /* scattering variant of path_integral */
    double T[3];
    double column_q; /* 1 / (dy + 0.01): the aerosol record's molecular column */
};

/* Both variants of path_integral with one exp; inverse_dy is 1/dy. */
static inline void path_integrals(double S, double dy, double inverse_dy, double inverse_h, double *k_transmittance,
                                  double *k_scattering)
{
    if (S >= AIR_ENDLESS) {
        *k_transmittance = dy >= 0.0 ? inverse_dy : AIR_ENDLESS_LENGTH;
        *k_scattering = dy > 0.0 ? inverse_dy : AIR_ENDLESS;
        return;
    }
    const double Sh = S * inverse_h;
    const double x = dy * Sh;
    if (std::fabs(x) >= 0.001) {
        const double k = (1.0 - std::exp(-x)) * inverse_dy;
        *k_transmittance = k;
        /* The scattering variant takes the series at exactly 0.001. */
        *k_scattering = std::fabs(x) > 0.001 ? k : Sh - 0.5 * dy * Sh * Sh;
        return;
    }
    *k_transmittance = *k_scattering = Sh - 0.5 * dy * Sh * Sh;
}

/* path_integrals given e^-(dy S / h) (read only where it is needed). */
static inline void path_integrals_from(double S, double dy, double inverse_dy, double inverse_h, double e,
                                       double *k_transmittance, double *k_scattering)
{
    if (S >= AIR_ENDLESS) {
        *k_transmittance = dy >= 0.0 ? inverse_dy : AIR_ENDLESS_LENGTH;
        *k_scattering = dy > 0.0 ? inverse_dy : AIR_ENDLESS;
        return;
    }
    const double Sh = S * inverse_h;
    const double x = dy * Sh;
    if (std::fabs(x) >= 0.001) {
        const double k = (1.0 - e) * inverse_dy;
        *k_transmittance = k;
        *k_scattering = std::fabs(x) > 0.001 ? k : Sh - 0.5 * dy * Sh * Sh;
        return;
    }
    *k_transmittance = *k_scattering = Sh - 0.5 * dy * Sh * Sh;
}

/* The general path out of line: the single-species one keeps its registers. */
__attribute__((noinline)) static void segment_setup(const air_instance *record, const air_vector *p,
                                                    const air_vector *d, double inverse_dy, double S,
                                                    air_segment *seg)
{
    seg->S = S <= 0.0 ? AIR_ENDLESS_LENGTH : S;
    seg->rho[0] = seg->rho[1] = seg->k[0] = seg->k[1] = 0.0;
    seg->column_q = 0.0;
    if (record->air_off == 1) {
        seg->T[0] = seg->T[1] = seg->T[2] = 1.0;
        return;
    }
    const double dy = d->y;
    const bool aerosol = record->mode == AIR_MOLECULES_AND_AEROSOL;
    const bool molecules = !aerosol || both_species(record);
    double kT[2] = {0.0, 0.0};
    if (molecules && aerosol) {
        /* Both densities and both path integrals' exps four at a time. */
        const double ih[2] = {record->inverse_height[0], record->inverse_height[1]};
        const bool finite = seg->S < AIR_ENDLESS;
        const double x[2] = {dy * (seg->S * ih[0]), dy * (seg->S * ih[1])};
        double e[4];
        air_exp4(-p->y * ih[0], -p->y * ih[1], finite ? -x[0] : 0.0, finite ? -x[1] : 0.0, e);
        double a[2];
        for (int j = 0; j < 2; ++j) {
            seg->rho[j] = e[j];
            path_integrals_from(seg->S, dy, inverse_dy, ih[j], e[2 + j], &kT[j], &seg->k[j]);
            a[j] = seg->rho[j] * kT[j];
            /* From far above the species the density at the origin
             * underflows while the path integral overflows: their product
             * from both ends of the segment instead. */
            if (!(kT[j] < HUGE_VAL))
                a[j] = (std::exp(-p->y * ih[j]) - std::exp(-(p->y + dy * seg->S) * ih[j])) * inverse_dy;
        }
        const double am = a[0], aa = a[1];
        const double *tm = record->depth[0], *ta = record->depth[1];
        air_exp4(-tm[0] * am - ta[0] * aa, -tm[1] * am - ta[1] * aa, -tm[2] * am - ta[2] * aa, 0.0, e);
        for (int i = 0; i < 3; ++i)
            seg->T[i] = e[i];
        return;
    }
    if (molecules) {
        seg->rho[0] = std::exp(-p->y * record->inverse_height[0]);
        path_integrals(seg->S, dy, inverse_dy, record->inverse_height[0], &kT[0], &seg->k[0]);
    }
    if (aerosol) {
        seg->rho[1] = std::exp(-p->y * record->inverse_height[1]);
        path_integrals(seg->S, dy, inverse_dy, record->inverse_height[1], &kT[1], &seg->k[1]);
    }
    const double am = seg->rho[0] * kT[0], aa = seg->rho[1] * kT[1];
    const double *tm = record->depth[0], *ta = record->depth[1];
    if (molecules && aerosol) {
        for (int i = 0; i < 3; ++i)
            seg->T[i] = std::exp(-tm[i] * am - ta[i] * aa);
    } else if (aerosol) {
        for (int i = 0; i < 3; ++i)
            seg->T[i] = std::exp(-ta[i] * seg->rho[1] * kT[1]);
        if (seg->S > 94999999.05 && dy > 0.0)
            seg->column_q = 1.0 / (dy + 0.01);
    } else {
        for (int i = 0; i < 3; ++i)
            seg->T[i] = std::exp(-tm[i] * seg->rho[0] * kT[0]);
    }
}

/* The aerosol phase of every band; one evaluation when they share g. */
static inline void aerosol_phase_of(const air_instance *record, double mu, double hg[3])
{
    if (record->hg_shared) {
        const double d = record->hg_sum - record->hg_twice * mu;
        /* d^1.5 without pow. */
        const double q = d * air_sqrt(d);
        hg[0] = hg[1] = hg[2] = record->hg_scale * (q > 0.0 ? 1.0 / q : 99999999.0);
        return;
    }
    for (int i = 0; i < 3; ++i)
        hg[i] = henyey_greenstein(record->aerosol_g[i], mu);
}

/* The bow lobes f at cosine mu (0 without a bow) and the molecular phase
 * per band; the molecular bow has red's coefficient. */
__attribute__((always_inline)) static inline void bow_and_molecular_phase(const air_instance *record, double mu,
                                                                          double f[3], double molecular_phase[3])
{
    const double P = 0.060709651179326155 * (1.0 + 0.9324 * mu * mu);
    for (int i = 0; i < 3; ++i) {
        f[i] = 0.0;
        molecular_phase[i] = P;
    }
    if (record->bow_mode != 0)
        for (int i = 0; i < 3; ++i)
            f[i] = bow_lobe(record->bow_amplitude[i], record->bow_centre[i], record->bow_width[i], mu);
    if (record->bow_mode == 2)
        for (int i = 0; i < 3; ++i)
            molecular_phase[i] = P + record->bow_ratio[i] * f[i];
}

/* One light's in-scattered colour, as inscatter_colour of inscatter_integrals
 * gives it, with the coefficients folded into the integrals (H/tau times
 * tau/H) and the aerosol's phase taken once for its three equal bands. */
__attribute__((noinline)) static void light_colour(const air_instance *record, const air_segment *seg,
                                                   const air_vector *p, const air_vector *d, const air_vector *L,
                                                   double mu, const double E[3], bool wide, double colour[3])
{
    colour[0] = colour[1] = colour[2] = 0.0;
    const double sy = -L->y;
    if (!(sy > 0.0) || record->air_off == 1)
        return;
    const double dy = d->y;
    const bool aerosol = record->mode == AIR_MOLECULES_AND_AEROSOL;
    double f[3], molecular_phase[3];
    bow_and_molecular_phase(record, mu, f, molecular_phase);
    const double *tm = record->depth[0], *ta = record->depth[1];

    if (!aerosol) {
        const double s = sy + 0.0001, inverse_s = 1.0 / s;
        const double m = 1.0 - dy * inverse_s, inverse_m = s / (s - dy);
        for (int i = 0; i < 3; ++i)
            colour[i] = E[i] * scattered_by(seg->rho[0] * tm[i], m, inverse_m, seg->k[0], inverse_s) *
                        molecular_phase[i];
        return;
    }

    double aerosol_phase[3];
    aerosol_phase_of(record, mu, aerosol_phase);
    if (record->bow_mode == 1)
        for (int i = 0; i < 3; ++i)
            aerosol_phase[i] += f[i];

    if (both_species(record)) {
        double Sc[2][3];
        if (wide)
            scatter_both_wide(record, sy, p, d, seg->S, Sc);
        else
            scatter_both(record, sy, p, d, seg->S, Sc);
        for (int i = 0; i < 3; ++i)
            colour[i] = E[i] * (Sc[0][i] * molecular_phase[i] + Sc[1][i] * aerosol_phase[i]);
        return;
    }

    if (seg->column_q != 0.0) {
        const double s = sy + 0.01, inverse_s = 1.0 / s;
        const double m = 1.0 - (dy + 0.01) * inverse_s, inverse_m = s / (s - (dy + 0.01));
        for (int i = 0; i < 3; ++i)
            colour[i] = E[i] * seg->T[i] * scattered_by(tm[i], m, inverse_m, seg->column_q, inverse_s) *
                        molecular_phase[i];
    }
    const double s = sy + 0.001, inverse_s = 1.0 / s;
    const double m = 1.0 - dy * inverse_s, inverse_m = s / (s - dy);
    for (int i = 0; i < 3; ++i)
        colour[i] += E[i] * scattered_by(ta[i] * seg->rho[1], m, inverse_m, seg->k[1], inverse_s) * aerosol_phase[i];
}

/*
 * One species along the ray: the molecules alone, or the aerosol alone with
 * the molecular column of endless rising views. The bands ride in the lanes
 * of a vector (the fourth a copy of the first), each lane with the scalar
 * operations in the scalar order. On an endless rising ray each band's light
 * at the far end, e^-(a + z) of scattered(), is the band's transmittance
 * (both path integrals are 1/dy), and the column's is the same for every
 * light.
 */
struct single_segment {
    bool closed;   /* endless and rising */
    double k;      /* scattering variant of path_integral */
    band4 tau_rho; /* the species' band depths times the density at the origin */
    /* From far above the species, down through more than 709 scale heights,
     * the density at the origin underflows while k overflows: their product
     * (per band, times the depth) is taken from both ends instead. */
    bool from_above;
    band4 tau_rho_k;
    band4 T;
    double column_q;  /* 1 / (dy + 0.01), or 0: no molecular column */
    band4 column_end; /* e^-(tau_molecules column_q) */
};

/* The bands' exps: with `outside` null each lane is the library's where the
 * fast range ends; otherwise out-of-range lanes only set *outside, and the
 * ray is then shaded again the careful way (a few rays in a picture, such
 * as those along the horizon), so that its colour is the same either way. */
__attribute__((always_inline)) static inline band4 band_exp(band4 x, bool *outside)
{
    return outside != nullptr ? air_exp3v_inside(x, outside) : air_exp3v(x);
}

__attribute__((always_inline)) static inline band4 band_lanes(const double v[4])
{
    band4 b;
    std::memcpy(&b, v, sizeof b);
    return b;
}

__attribute__((always_inline)) static inline band4 band_lanes3(const double v[3])
{
    return band4{v[0], v[1], v[2], v[0]};
}

/* `aerosol`: the record's mode is AIR_MOLECULES_AND_AEROSOL (each record
 * kind gets its own build of the path). */
template <bool aerosol>
__attribute__((always_inline)) static inline void single_setup(const air_instance *record, double y0, double rho,
                                                               double dy, double inverse_dy, double S,
                                                               single_segment *seg, bool *outside)
{
    if (S <= 0.0)
        S = AIR_ENDLESS_LENGTH;
    const int j = aerosol ? 1 : 0;
    const double inverse_h = record->inverse_height[j];
    const band4 tau = band_lanes(record->depth_lanes[j]);
    seg->tau_rho = rho * tau;
    const bool endless = S >= AIR_ENDLESS;
    seg->closed = endless && dy > 0.0;
    seg->column_q = aerosol && S > 94999999.05 && dy > 0.0 ? 1.0 / (dy + 0.01) : 0.0;
    const double Sh = S * inverse_h, x = dy * Sh;
    const double q = seg->column_q;
    seg->column_end = q != 0.0 ? band_exp(-band_lanes(record->depth_lanes[0]) * q, outside)
                               : band4{1.0, 1.0, 1.0, 1.0};
    double kT;
    if (endless) {
        kT = dy >= 0.0 ? inverse_dy : AIR_ENDLESS_LENGTH;
        seg->k = dy > 0.0 ? inverse_dy : AIR_ENDLESS;
    } else if (std::fabs(x) >= 0.001) {
        kT = (1.0 - air_exp1(-x, outside)) * inverse_dy;
        /* The scattering variant takes the series at exactly 0.001. */
        seg->k = std::fabs(x) > 0.001 ? kT : Sh - 0.5 * dy * Sh * Sh;
    } else {
        kT = seg->k = Sh - 0.5 * dy * Sh * Sh;
    }
    /* Only the careful way meets it: the exp of the path integral is
     * outside the fast range. */
    seg->from_above = outside == nullptr && !(kT < HUGE_VAL);
    if (seg->from_above) {
        const double density_k = (std::exp(-y0 * inverse_h) - std::exp(-(y0 + dy * S) * inverse_h)) * inverse_dy;
        seg->tau_rho_k = tau * density_k;
        seg->T = band_exp(-seg->tau_rho_k, outside);
        return;
    }
    seg->T = band_exp(-tau * rho * kT, outside);
}

/* std::fabs in each lane: the sign bit cleared. */
__attribute__((always_inline)) static inline band4 band_fabs(band4 a)
{
    air_v4u bits;
    std::memcpy(&bits, &a, sizeof bits);
    bits &= 0x7fffffffffffffffULL;
    std::memcpy(&a, &bits, sizeof a);
    return a;
}

/* scattered() from e^-a and e^-(a + z) (the light at the ray's two ends). */
__attribute__((always_inline)) static inline band4 scattered_from(band4 z, band4 near, band4 far, double inverse_m,
                                                                  band4 tau_rho, double k)
{
    return band_select(band_fabs(z) > 0.001, band_fabs(near - far) * std::fabs(inverse_m),
                       band_fabs(tau_rho * k) * near);
}

/* light_colour for a single species. */
template <bool aerosol>
__attribute__((always_inline)) static inline band4 single_light(const air_instance *record, const single_segment *seg,
                                                                double dy, const air_vector *L, const air_vector *w,
                                                                double length, double mu, band4 E, bool *outside)
{
    const band4 zero = {0.0, 0.0, 0.0, 0.0};
    const double sy = -L->y;
    if (!(sy > 0.0))
        return zero;
    const double P = 0.060709651179326155 * (1.0 + 0.9324 * mu * mu);
    band4 molecular_phase = {P, P, P, P}, f = zero;
    if (record->bow_mode != 0) {
        double lobe[3];
        for (int i = 0; i < 3; ++i)
            lobe[i] = bow_lobe(record->bow_amplitude[i], record->bow_centre[i], record->bow_width[i], mu);
        f = band_lanes3(lobe);
        if (record->bow_mode == 2)
            molecular_phase = P + band_lanes3(record->bow_ratio) * f;
    }
    band4 phase = molecular_phase;
    if (aerosol) {
        double hg[3];
        aerosol_phase_of(record, mu, hg);
        phase = band_lanes3(hg);
        if (record->bow_mode == 1)
            phase += f;
    }

    /* 1/s from the unnormalised direction: one division on the way to the
     * exps instead of two. */
    const double eps = aerosol ? 0.001 : 0.0001;
    const double s = sy + eps, inverse_s = length / (eps * length - w->y);
    const double m = 1.0 - dy * inverse_s, inverse_m = s / (s - dy);
    const band4 tr = seg->tau_rho;
    const band4 z = seg->from_above ? m * seg->tau_rho_k : m * tr * seg->k;
    const band4 a = -(tr * inverse_s);
    const band4 near = band_exp(a, outside);
    const band4 far = seg->closed ? seg->T : band_exp(a - z, outside);
    band4 colour = zero;
    /* The molecular column of an endless rising view. */
    if (aerosol && seg->column_q != 0.0) {
        const double cs = sy + 0.01, inverse_cs = length / (0.01 * length - w->y);
        const double cm = 1.0 - (dy + 0.01) * inverse_cs, inverse_cm = cs / (cs - (dy + 0.01));
        const band4 tm = band_lanes(record->depth_lanes[0]);
        const band4 column_near = band_exp(-(tm * inverse_cs), outside);
        const double q = seg->column_q;
        colour = E * seg->T * scattered_from(cm * tm * q, column_near, seg->column_end, inverse_cm, tm, q) *
                 molecular_phase;
    }
    if (seg->from_above)
        return colour + E * scattered_from(z, near, far, inverse_m, seg->tau_rho_k, 1.0) * phase;
    return colour + E * scattered_from(z, near, far, inverse_m, tr, seg->k) * phase;
}

static air_vector normalised(const miVector &v)
{
    air_vector out = {v.x, v.y, v.z};
    const double len = std::sqrt(out.x * out.x + out.y * out.y + out.z * out.z);
    if (len != 0.0) {
        const double inverse = 1.0 / len;
        out.x *= inverse;
        out.y *= inverse;
        out.z *= inverse;
    }
    return out;
}

static double length_of(const miVector &v)
{
    return air_sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
}

/* World-space point in metres, height above the ground. */
static air_vector position_in_metres(miState *state, miVector *internal, const air_instance *record)
{
    miVector w;
    mi_point_to_world(state, &w, internal);
    const double inverse = record->inverse_units;
    air_vector p = {w.x * inverse, w.y * inverse, w.z * inverse};
    p.y -= record->ground_height;
    return p;
}

static miBoolean setup_record(void *params, void *record)
{
    return air_setup((const air_params *)params, (air_instance *)record);
}

ZEL_EXPORT void zel_air_shader_init(miState *state, air_params *params, miBoolean *instance_init_request)
{
    (void)state;
    if (shader_wide_init(params, instance_init_request))
        return;
    registry_instance_init(&air_registry, (int)sizeof(air_instance), &params->instance_index, params, setup_record,
                           &air_messages, -1);
}

ZEL_EXPORT void zel_air_shader_exit(miState *state, air_params *params)
{
    (void)state;
    if (params == nullptr)
        release_instances(&air_registry, nullptr);
}

/* Out of line: the eye-ray dispatch keeps no frame of its own. */
__attribute__((noinline)) static miBoolean attenuate_sunlight(miColor *result, miState *state,
                                                              const air_instance *record)
{
    miVector wdir;
    mi_vector_to_world(state, &wdir, &state->dir);
    air_vector toward = normalised(wdir);
    toward.x = -toward.x;
    toward.y = -toward.y;
    toward.z = -toward.z;
    const air_vector p = position_in_metres(state, &state->point, record);
    if (ground_distance(record, &p, &toward) >= 0.0f) {
        result->r = result->g = result->b = 0.0f;
        return miFALSE;
    }
    double T[3];
    transmittance(record, &p, &toward, 0.0, T);
    result->r = (float)(result->r * T[0]);
    result->g = (float)(result->g * T[1]);
    result->b = (float)(result->b * T[2]);
    return miTRUE;
}

/* A light as the renderer describes it now: its colour (null when it
 * cannot be described), its world direction of travel w and the unit one. */
struct light_view {
    const float *colour;
    air_vector w, L;
    double length, inverse_length;
};

static inline void view_light(miState *state, const air_params *params, int m, light_view *out)
{
    miVector org, ldir;
    void *light_params = nullptr;
    out->colour = nullptr;
    /* A light the renderer cannot describe has no colour to read. */
    if (!mi_light_info(params->lights[params->i_lights + m], &org, &ldir, &light_params) || light_params == nullptr)
        return;
    out->colour = (const float *)light_params;
    miVector wl;
    mi_vector_to_world(state, &wl, &ldir);
    const double wl_length = length_of(wl);
    const double inverse_l = wl_length != 0.0 ? 1.0 / wl_length : 1.0;
    out->w = {wl.x, wl.y, wl.z};
    out->L = {wl.x * inverse_l, wl.y * inverse_l, wl.z * inverse_l};
    out->length = wl_length;
    out->inverse_length = inverse_l;
}

/* The scattering cosine from the unnormalised direction, so that the dot
 * product does not wait for the square root. */
static inline double cosine_of(const light_view *light, const air_vector *d)
{
    return -(d->x * light->w.x + d->y * light->w.y + d->z * light->w.z) * light->inverse_length;
}

/* The colour that arrives: what came along the ray dimmed, the discs
 * clamped to sun_max, and the light scattered toward the viewer. */
__attribute__((always_inline)) static inline miBoolean finish_ray(miColor *result, const air_instance *record,
                                                                  const double T[3], bool disc, const double Z[3],
                                                                  const double I[3])
{
    double z[3] = {0.0, 0.0, 0.0};
    /* Without a disc z is 0 (T is at most 1): nothing to clamp. */
    if (disc) {
        for (int i = 0; i < 3; ++i)
            z[i] = T[i] * Z[i];
        const double g = std::fmax(z[0], std::fmax(z[1], z[2]));
        if (g > record->sun_max && g > 0.0)
            for (int i = 0; i < 3; ++i)
                z[i] *= record->sun_max / g;
    }
    result->r = (float)(result->r * T[0] + z[0] + I[0]);
    result->g = (float)(result->g * T[1] + z[1] + I[1]);
    result->b = (float)(result->b * T[2] + z[2] + I[2]);
    return miTRUE;
}

/* finish_ray with the bands in lanes. */
__attribute__((always_inline)) static inline miBoolean finish_bands(miColor *result, const air_instance *record,
                                                                    band4 T, bool disc, band4 Z, band4 I)
{
    band4 z = {0.0, 0.0, 0.0, 0.0};
    if (disc) {
        z = T * Z;
        const double g = std::fmax(z[0], std::fmax(z[1], z[2]));
        if (g > record->sun_max && g > 0.0)
            z *= record->sun_max / g;
    }
    /* The fourth lane takes alpha along, never written back. */
    const band4 in = {result->r, result->g, result->b, result->a};
    const band4 out = in * T + z + I;
    result->r = (float)out[0];
    result->g = (float)out[1];
    result->b = (float)out[2];
    return miTRUE;
}

/* What the lights of one eye ray add up to. */
struct single_sums {
    band4 I, Z; /* scattered light, discs */
    bool disc;
};

/* One light's share; a light the renderer could not describe adds nothing. */
template <bool aerosol>
__attribute__((always_inline)) static inline void
single_add_light(const air_instance *record, const single_segment *one, const light_view *light, const air_vector *d,
                 bool disc_sky, double c0, single_sums *sums, bool *outside)
{
    if (light->colour == nullptr)
        return;
    const float *colour = light->colour;
    const band4 E = ZEL_LIGHT_SCALE * band4{colour[0], colour[1], colour[2], colour[0]};
    const double mu = cosine_of(light, d);
    sums->I += single_light<aerosol>(record, one, d->y, &light->L, &light->w, light->length, mu, E, outside);
    if (disc_sky && mu >= c0) {
        sums->disc = true;
        sums->Z += band4{colour[0], colour[1], colour[2], colour[0]} * sun_radiance_factor;
    }
}

/* Lights after the first, described a few at a time before they are
 * shaded: a light's arithmetic then keeps its registers, with no renderer
 * call in between. */
enum { air_light_batch = 4 };

/* The eye-ray path is built twice on x86, for 256-bit registers and for
 * any processor; the exps' operations and their order are the same (no
 * fused multiply-add), so either gives the same picture to the bit. */

/* One species, the air on: the closed forms alone. */
template <bool aerosol>
__attribute__((always_inline)) static inline miBoolean
single_ray(miColor *result, miState *state, const air_params *params, const air_instance *record,
           miBoolean (*careful)(miColor *, miState *, const air_params *, const air_instance *))
{
    /* Null `careful`: this is the careful way. */
    bool outside = false;
    bool *check = careful != nullptr ? &outside : nullptr;
    /* The origin first: the density's exp starts while the renderer
     * answers for the direction and the first light. */
    const air_vector o = position_in_metres(state, &state->org, record);
    /* From at or below the ground nothing changes (ground_distance 0). */
    if (!(o.y > 0.0))
        return miTRUE;
    const double rho = air_exp1(-o.y * record->inverse_height[aerosol ? 1 : 0], check);
    miVector wdir;
    mi_vector_to_world(state, &wdir, &state->dir);
    const int n_lights = params->n_lights;
    light_view first = {};
    if (n_lights > 0)
        view_light(state, params, 0, &first);

    /* The ray length is in internal units; the world direction's length
     * carries the scale between the spaces. */
    const double world_length = length_of(wdir);
    const double D = state->dist * world_length * record->inverse_units;
    air_vector d = {wdir.x, wdir.y, wdir.z};
    if (world_length != 0.0) {
        const double inverse = 1.0 / world_length;
        d.x *= inverse;
        d.y *= inverse;
        d.z *= inverse;
    }
    const double inverse_dy = world_length != 0.0 ? world_length / wdir.y : 1.0 / d.y;

    const float t = d.y >= 0.0 ? -1.0f : (float)(o.y / -d.y);
    if (t == 0.0f)
        return miTRUE;
    double S;
    bool sky;
    if (t < 0.0f) {
        sky = !(D > 0.0);
        S = sky ? (double)t : D;
    } else {
        sky = false;
        S = (D > 0.0 && D < t) ? D : (double)t;
    }

    single_segment one;
    single_setup<aerosol>(record, o.y, rho, d.y, inverse_dy, S, &one, check);
    const double c0 = 1.0 - (double)record->sun_size * sun_cosine_step;
    const bool disc_sky = (state->type == miRAY_EYE || state->type == miRAY_TRANSPARENT) && sky;
    single_sums sums = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, false};
    if (n_lights > 0)
        single_add_light<aerosol>(record, &one, &first, &d, disc_sky, c0, &sums, check);
    for (int next = 1; next < n_lights; next += air_light_batch) {
        const int count = n_lights - next < air_light_batch ? n_lights - next : air_light_batch;
        light_view views[air_light_batch];
        for (int m = 0; m < count; ++m)
            view_light(state, params, next + m, &views[m]);
        for (int m = 0; m < count; ++m)
            single_add_light<aerosol>(record, &one, &views[m], &d, disc_sky, c0, &sums, check);
    }
    if (outside)
        return careful(result, state, params, record);
    return finish_bands(result, record, one.T, sums.disc, sums.Z, sums.I);
}

/* The air off, or both species. */
__attribute__((always_inline)) static inline miBoolean
air_shade_ray(miColor *result, miState *state, const air_params *params, const air_instance *record, bool wide)
{
    miVector wdir;
    mi_vector_to_world(state, &wdir, &state->dir);
    const air_vector o = position_in_metres(state, &state->org, record);
    /* From at or below the ground nothing changes (ground_distance 0). */
    if (record->air_off != 1 && !(o.y > 0.0))
        return miTRUE;
    const int n_lights = params->n_lights;
    light_view next;
    if (n_lights > 0)
        view_light(state, params, 0, &next);

    const double world_length = length_of(wdir);
    const double D = state->dist * world_length * record->inverse_units;
    air_vector d = {wdir.x, wdir.y, wdir.z};
    if (world_length != 0.0) {
        const double inverse = 1.0 / world_length;
        d.x *= inverse;
        d.y *= inverse;
        d.z *= inverse;
    }
    const double inverse_dy = world_length != 0.0 ? world_length / wdir.y : 1.0 / d.y;

    const float t = ground_distance(record, &o, &d);
    if (t == 0.0f)
        return miTRUE;
    double S;
    bool sky;
    if (t < 0.0f) {
        sky = !(D > 0.0);
        S = sky ? (double)t : D;
    } else {
        sky = false;
        S = (D > 0.0 && D < t) ? D : (double)t;
    }

    air_segment seg;
    segment_setup(record, &o, &d, inverse_dy, S, &seg);
    const double c0 = 1.0 - (double)record->sun_size * sun_cosine_step;
    const bool disc_ray = state->type == miRAY_EYE || state->type == miRAY_TRANSPARENT;
    double I[3] = {0.0, 0.0, 0.0}, Z[3] = {0.0, 0.0, 0.0};
    bool disc = false;
    for (int m = 0; m < n_lights; ++m) {
        const light_view light = next;
        if (m + 1 < n_lights)
            view_light(state, params, m + 1, &next);
        if (light.colour == nullptr)
            continue;
        const float *colour = light.colour;
        const double E[3] = {ZEL_LIGHT_SCALE * colour[0], ZEL_LIGHT_SCALE * colour[1], ZEL_LIGHT_SCALE * colour[2]};
        double c[3];
        const double mu = cosine_of(&light, &d);
        light_colour(record, &seg, &o, &d, &light.L, mu, E, wide, c);
        for (int i = 0; i < 3; ++i)
            I[i] += c[i];
        if (disc_ray && sky && mu >= c0) {
            disc = true;
            for (int i = 0; i < 3; ++i)
                Z[i] += colour[i] * sun_radiance_factor;
        }
    }
    return finish_ray(result, record, seg.T, disc, Z, I);
}

static miBoolean air_shade_ray_plain(miColor *result, miState *state, const air_params *params,
                                     const air_instance *record)
{
    return air_shade_ray(result, state, params, record, false);
}

template <bool aerosol>
__attribute__((noinline)) static miBoolean single_careful_plain(miColor *result, miState *state,
                                                                const air_params *params, const air_instance *record)
{
    return single_ray<aerosol>(result, state, params, record, nullptr);
}

static miBoolean single_ray_plain(miColor *result, miState *state, const air_params *params,
                                  const air_instance *record)
{
    return record->mode == AIR_MOLECULES_AND_AEROSOL
               ? single_ray<true>(result, state, params, record, single_careful_plain<true>)
               : single_ray<false>(result, state, params, record, single_careful_plain<false>);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) static miBoolean
air_shade_ray_wide(miColor *result, miState *state, const air_params *params, const air_instance *record)
{
    return air_shade_ray(result, state, params, record, true);
}

template <bool aerosol>
__attribute__((noinline, target("avx2"))) static miBoolean
single_careful_wide(miColor *result, miState *state, const air_params *params, const air_instance *record)
{
    return single_ray<aerosol>(result, state, params, record, nullptr);
}

__attribute__((target("avx2"))) static miBoolean single_ray_wide(miColor *result, miState *state,
                                                                 const air_params *params, const air_instance *record)
{
    return record->mode == AIR_MOLECULES_AND_AEROSOL
               ? single_ray<true>(result, state, params, record, single_careful_wide<true>)
               : single_ray<false>(result, state, params, record, single_careful_wide<false>);
}
#endif

/* Written by tests only, before they shade. */
static bool air_plain_only = false;

void air_plain_path_only(bool plain) { air_plain_only = plain; }

ZEL_EXPORT miBoolean zel_air_shader(miColor *result, miState *state, air_params *params)
{
    /* An instance that could not be registered has no record: pass. */
    const air_instance *record = (const air_instance *)registry_record(&air_registry, params->instance_index);
    if (record == nullptr)
        return miTRUE;
    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return attenuate_sunlight(result, state, record);
#if defined(__x86_64__) && defined(__GNUC__)
    if (!air_plain_only && __builtin_cpu_supports("avx2"))
        return record->single_species ? single_ray_wide(result, state, params, record)
                                      : air_shade_ray_wide(result, state, params, record);
#endif
    return record->single_species ? single_ray_plain(result, state, params, record)
                                  : air_shade_ray_plain(result, state, params, record);
}
