// Test-only: the shader's per-call evaluation as it stood before its per-call
// work moved into the record, kept verbatim so that later speed work can be
// held to the same colours. Not built into the library.
#ifndef ZEL_TESTS_AIR_FROZEN_H
#define ZEL_TESTS_AIR_FROZEN_H

#include <cmath>

#include "framework/constants.h"
#include "air/air_shader.h"
#include "air/phase_functions.h"

namespace frozen_air {

/* 1 / (6.76e-5 sr), the sun's solid angle: a light spread over the sun. */
static const double sun_radiance_factor = 14792.899408284024;
/* (6.76e-5 sr) / (2 pi): one minus the cosine of the sun's angular radius. */
static const double sun_cosine_step = 1.0758874153012126e-05;

static bool both_species(const air_instance *record)
{
    return record->mode == AIR_MOLECULES_AND_AEROSOL && record->molecules_with_haze == 1;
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

/* M_n = integral over [0, 1] of x^n e^(-c x), n = 0..6, for c >= 0 with
 * ec = e^-c. */
static void exp_moments(double c, double ec, double M[7])
{
    static const double inverse[11] = {1.0,     1.0 / 2, 1.0 / 3, 1.0 / 4,  1.0 / 5, 1.0 / 6,
                                       1.0 / 7, 1.0 / 8, 1.0 / 9, 1.0 / 10, 1.0 / 11};
    if (c < 0.1) {
        /* Upward loses n/c per step here; downward from n = 10 each step
         * shrinks the start's error by c/(n+1), to below 1e-8 at n = 6. */
        double m = 0.0;
        for (int n = 10; n > 6; --n)
            m = (c * m + ec) * inverse[n];
        for (int n = 6; n >= 0; --n) {
            m = (c * m + ec) * inverse[n];
            M[n] = m;
        }
        return;
    }
    const double ic = 1.0 / c;
    M[0] = (1.0 - ec) * ic;
    for (int n = 1; n < 7; ++n)
        M[n] = (n * M[n - 1] - ec) * ic;
}

/* Integral over [0, 1] of e^-(c x + x(1-x)(p + r x)) from the moments of
 * e^-c x, the cubic part to second order. */
static double fitted(const double M[7], double p, double r)
{
    const double d1 = p, d2 = r - p, d3 = -r;
    const double first = d1 * M[1] + d2 * M[2] + d3 * M[3];
    const double second = d1 * d1 * M[2] + 2.0 * d1 * d2 * M[3] + (d2 * d2 + 2.0 * d1 * d3) * M[4] +
                          2.0 * d2 * d3 * M[5] + d3 * d3 * M[6];
    return M[0] - first + 0.5 * second;
}

/* The integral over [0, 1] of e^-(g(x) - g(0)) for an exponent g with
 * chord slope c, times f0, where f1 = f0 e^-c; taken from the brighter
 * end so that the moments never overflow. One set of moments serves
 * every cubic part (p, r) on the same chord. */
struct piece_chord {
    double base;   /* the brighter end's value, 0 when both are 0 */
    bool reversed; /* x -> 1 - x turns (c, p, r) into (-c, p + r, -r) */
    double M[7];
};

static void chord_moments(double f0, double f1, double c, piece_chord *chord)
{
    chord->reversed = c < 0.0;
    if (!(f0 > 0.0) && !(f1 > 0.0)) {
        chord->base = 0.0;
        return;
    }
    if (!chord->reversed) {
        chord->base = f0;
        exp_moments(c, f0 > 0.0 ? f1 / f0 : 0.0, chord->M);
    } else {
        chord->base = f1;
        exp_moments(-c, f1 > 0.0 ? f0 / f1 : 0.0, chord->M);
    }
}

static double piece_integral(const piece_chord *chord, double p, double r)
{
    if (chord->base == 0.0)
        return 0.0;
    return chord->base * (chord->reversed ? fitted(chord->M, p + r, -r) : fitted(chord->M, p, r));
}

/* (1/h) x integral over a piece of length dt of exp(-dy t/h), given the
 * density ratio e^(-dy dt/h) across it. */
static double piece_length(double dt, double dy, double h, double ratio)
{
    const double x = dy * dt / h;
    if (std::fabs(x) >= 0.001)
        return (1.0 - ratio) / dy;
    return dt / h - 0.5 * dy * dt * dt / (h * h);
}

struct haze_point {
    double t;      /* along the segment, metres */
    double rho[2]; /* molecular, aerosol density relative to the ground */
};

/* Sc[j][b]: integral over the segment of beta_j e^-A in band b, j = 0
 * molecules, 1 aerosol; sy the light's height, S the segment (0 or less:
 * endless). */
static void scatter_both(const air_instance *record, double sy, const air_vector *p, const air_vector *d, double S,
                         double Sc[2][3])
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
        const double z0 = std::exp(-haze_spacing * from / Ha), z1 = haze ? std::exp(-haze_spacing * to / Ha) : z0;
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

    for (int j = 0; j < 2; ++j)
        for (int b = 0; b < 3; ++b)
            Sc[j][b] = 0.0;

    haze_point a = {0.0, {std::exp(-y0 / h[0]), std::exp(-y0 / h[1])}};
    double K[2] = {0.0, 0.0};
    double A_a[3], e_a[3], slope_a[3];
    for (int b = 0; b < 3; ++b) {
        A_a[b] = tau[0][b] * a.rho[0] / s[0] + tau[1][b] * a.rho[1] / s[1];
        e_a[b] = std::exp(-A_a[b]);
        slope_a[b] = tau[0][b] * a.rho[0] * m[0] / h[0] + tau[1][b] * a.rho[1] * m[1] / h[1];
    }
    for (int k = 1; k < n_cuts; ++k) {
        haze_point z;
        z.t = t_cuts[k];
        const bool tail = std::isinf(z.t);
        const double dt = z.t - a.t;
        if (!(dt > 0.0))
            continue;
        double dk[2];
        for (int i = 0; i < 2; ++i) {
            if (tail) {
                z.rho[i] = 0.0;
                dk[i] = a.rho[i] / dy;
            } else {
                z.rho[i] = std::exp(-(y0 + dy * z.t) / h[i]);
                dk[i] = a.rho[i] * piece_length(dt, dy, h[i], a.rho[i] > 0.0 ? z.rho[i] / a.rho[i] : 1.0);
            }
            K[i] += dk[i];
        }
        for (int b = 0; b < 3; ++b) {
            const double A_z = tau[0][b] * (z.rho[0] / s[0] + K[0]) + tau[1][b] * (z.rho[1] / s[1] + K[1]);
            const double e_z = std::exp(-A_z);
            const double slope_z = tau[0][b] * z.rho[0] * m[0] / h[0] + tau[1][b] * z.rho[1] * m[1] / h[1];
            const double cA = A_z - A_a[b];
            /* Cubic part of A along the ray. */
            const double pt = slope_a[b] * dt - cA, rt = 2.0 * cA - (slope_a[b] + slope_z) * dt;
            piece_chord own;
            chord_moments(e_a[b], e_z, cA, &own);
            for (int j = 0; j < 2; ++j) {
                const double dv = tau[j][b] * dk[j];
                if (!(dv > 0.0))
                    continue;
                if (tail) {
                    /* Beyond the haze the cross term is negligible: exact. */
                    Sc[j][b] += dv * piece_integral(&own, 0.0, 0.0);
                    continue;
                }
                /* Cubic part of A against this species' own depth. */
                const double a0 = slope_a[b] * h[j] * dk[j] / a.rho[j], a1 = slope_z * h[j] * dk[j] / z.rho[j];
                const double pv = a0 - cA, rv = 2.0 * cA - a0 - a1;
                if (j == 0 || std::fabs(pv) + std::fabs(rv) <= std::fabs(pt) + std::fabs(rt)) {
                    Sc[j][b] += dv * piece_integral(&own, pv, rv);
                } else {
                    const double beta_a = tau[j][b] * a.rho[j] / h[j], beta_z = tau[j][b] * z.rho[j] / h[j];
                    piece_chord along;
                    chord_moments(beta_a * e_a[b], beta_z * e_z, cA + dy * dt / h[j], &along);
                    Sc[j][b] += dt * piece_integral(&along, pt, rt);
                }
            }
            A_a[b] = A_z;
            e_a[b] = e_z;
            slope_a[b] = slope_z;
        }
        a = z;
    }
}


/* scattered() with 1/m and 1/s given: no division per band. */
static double scattered_by(double tau_rho, double m, double inverse_m, double k, double inverse_s)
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
};

/* Both variants of path_integral with one exp. */
static void path_integrals(double S, double dy, double h, double *k_transmittance, double *k_scattering)
{
    if (S >= AIR_ENDLESS) {
        *k_transmittance = dy >= 0.0 ? 1.0 / dy : AIR_ENDLESS_LENGTH;
        *k_scattering = dy > 0.0 ? 1.0 / dy : AIR_ENDLESS;
        return;
    }
    const double x = dy * S / h;
    if (std::fabs(x) > 0.001) {
        *k_transmittance = *k_scattering = (1.0 - std::exp(-x)) / dy;
        return;
    }
    const double series_s = S / h - 0.5 * dy * S * S / (h * h);
    *k_transmittance = std::fabs(x) >= 0.001 ? (1.0 - std::exp(-x)) / dy : S / h - 0.5 * dy * (S / h) * (S / h);
    *k_scattering = series_s;
}

static void segment_setup(const air_instance *record, const air_vector *p, const air_vector *d, double S,
                          air_segment *seg)
{
    seg->S = S <= 0.0 ? AIR_ENDLESS_LENGTH : S;
    seg->rho[0] = seg->rho[1] = seg->k[0] = seg->k[1] = 0.0;
    if (record->air_off == 1) {
        seg->T[0] = seg->T[1] = seg->T[2] = 1.0;
        return;
    }
    const bool aerosol = record->mode == AIR_MOLECULES_AND_AEROSOL;
    double kT[2] = {0.0, 0.0};
    /* Molecules-only records and two-species ones need the molecules. */
    if (!aerosol || both_species(record)) {
        seg->rho[0] = std::exp(-p->y / record->molecular_height);
        path_integrals(seg->S, d->y, record->molecular_height, &kT[0], &seg->k[0]);
    }
    if (aerosol) {
        seg->rho[1] = std::exp(-p->y / record->aerosol_height);
        path_integrals(seg->S, d->y, record->aerosol_height, &kT[1], &seg->k[1]);
    }
    for (int i = 0; i < 3; ++i) {
        if (both_species(record))
            seg->T[i] = std::exp(-(double)record->molecular_depth[i] * (seg->rho[0] * kT[0]) -
                                 (double)record->aerosol_depth[i] * (seg->rho[1] * kT[1]));
        else if (aerosol)
            seg->T[i] = std::exp(-(double)record->aerosol_depth[i] * seg->rho[1] * kT[1]);
        else
            seg->T[i] = std::exp(-(double)record->molecular_depth[i] * seg->rho[0] * kT[0]);
    }
}

/* One light's in-scattered colour, as inscatter_colour of inscatter_integrals
 * gives it, with the coefficients folded into the integrals (H/tau times
 * tau/H) and the aerosol's phase taken once for its three equal bands. */
static void light_colour(const air_instance *record, const air_segment *seg, const air_vector *p, const air_vector *d,
                         const air_vector *L, const double E[3], double colour[3])
{
    colour[0] = colour[1] = colour[2] = 0.0;
    const double sy = -L->y;
    if (!(sy > 0.0) || record->air_off == 1)
        return;
    const double dy = d->y;
    const double mu = -(d->x * L->x + d->y * L->y + d->z * L->z);
    const double P = rayleigh_phase(mu);
    const bool aerosol = record->mode == AIR_MOLECULES_AND_AEROSOL;
    double f[3] = {0.0, 0.0, 0.0};
    if (record->bow_mode != 0)
        for (int i = 0; i < 3; ++i)
            f[i] = bow_lobe(record->bow_amplitude[i], record->bow_centre[i], record->bow_width[i], mu);
    /* Molecular phase per band; the molecular bow has red's coefficient. */
    double molecular_phase[3];
    for (int i = 0; i < 3; ++i)
        molecular_phase[i] =
            record->bow_mode == 2 ? P + (double)record->molecular_depth[0] / record->molecular_depth[i] * f[i] : P;

    if (!aerosol) {
        const double s = sy + 0.0001, inverse_s = 1.0 / s;
        const double m = 1.0 - dy * inverse_s, inverse_m = 1.0 / m;
        for (int i = 0; i < 3; ++i)
            colour[i] = E[i] *
                        scattered_by(seg->rho[0] * record->molecular_depth[i], m, inverse_m, seg->k[0], inverse_s) *
                        molecular_phase[i];
        return;
    }

    double hg[3];
    hg[0] = henyey_greenstein(record->aerosol_g[0], mu);
    hg[1] = record->aerosol_g[1] == record->aerosol_g[0] ? hg[0] : henyey_greenstein(record->aerosol_g[1], mu);
    hg[2] = record->aerosol_g[2] == record->aerosol_g[0] ? hg[0] : henyey_greenstein(record->aerosol_g[2], mu);
    double aerosol_phase[3];
    for (int i = 0; i < 3; ++i)
        aerosol_phase[i] = record->bow_mode == 1 ? hg[i] + f[i] : hg[i];

    if (both_species(record)) {
        double Sc[2][3];
        scatter_both(record, sy, p, d, seg->S, Sc);
        for (int i = 0; i < 3; ++i)
            colour[i] = E[i] * (Sc[0][i] * molecular_phase[i] + Sc[1][i] * aerosol_phase[i]);
        return;
    }

    if (seg->S > 94999999.05 && dy > 0.0) {
        const double s = sy + 0.01, inverse_s = 1.0 / s;
        const double q = 1.0 / (dy + 0.01);
        const double m = 1.0 - (dy + 0.01) * inverse_s, inverse_m = 1.0 / m;
        for (int i = 0; i < 3; ++i)
            colour[i] = E[i] * seg->T[i] * scattered_by(record->molecular_depth[i], m, inverse_m, q, inverse_s) *
                        molecular_phase[i];
    }
    const double s = sy + 0.001, inverse_s = 1.0 / s;
    const double m = 1.0 - dy * inverse_s, inverse_m = 1.0 / m;
    for (int i = 0; i < 3; ++i)
        colour[i] += E[i] * scattered_by(record->aerosol_depth[i] * seg->rho[1], m, inverse_m, seg->k[1], inverse_s) *
                     aerosol_phase[i];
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
    return std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
}

/* World-space point in metres, height above the ground. */
static air_vector position_in_metres(miState *state, miVector *internal, double U, const air_instance *record)
{
    miVector w;
    mi_point_to_world(state, &w, internal);
    const double inverse = 1.0 / U;
    air_vector p = {w.x * inverse, w.y * inverse, w.z * inverse};
    p.y -= record->ground_height;
    return p;
}

static miBoolean attenuate_sunlight(miColor *result, miState *state, const air_instance *record, double U)
{
    miVector wdir;
    mi_vector_to_world(state, &wdir, &state->dir);
    air_vector toward = normalised(wdir);
    toward.x = -toward.x;
    toward.y = -toward.y;
    toward.z = -toward.z;
    const air_vector p = position_in_metres(state, &state->point, U, record);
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

inline miBoolean shade(miColor *result, miState *state, const air_params *params, const air_instance *record)
{
    const double U = record->units_per_metre;

    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return attenuate_sunlight(result, state, record, U);

    miVector wdir;
    mi_vector_to_world(state, &wdir, &state->dir);
    /* The ray length is in internal units; the world direction's length
     * carries the scale between the spaces. */
    const double world_length = length_of(wdir);
    const double D = state->dist * world_length / U;
    air_vector d = {wdir.x, wdir.y, wdir.z};
    if (world_length != 0.0) {
        const double inverse = 1.0 / world_length;
        d.x *= inverse;
        d.y *= inverse;
        d.z *= inverse;
    }
    const air_vector o = position_in_metres(state, &state->org, U, record);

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
    segment_setup(record, &o, &d, S, &seg);
    const double c0 = 1.0 - (double)record->sun_size * sun_cosine_step;
    const bool disc_ray = state->type == miRAY_EYE || state->type == miRAY_TRANSPARENT;
    double I[3] = {0.0, 0.0, 0.0}, Z[3] = {0.0, 0.0, 0.0};
    for (int m = 0; m < params->n_lights; ++m) {
        miVector org, ldir;
        void *light_params = nullptr;
        /* A light the renderer cannot describe has no colour to read. */
        if (!mi_light_info(params->lights[params->i_lights + m], &org, &ldir, &light_params) ||
            light_params == nullptr)
            continue;
        const float *colour = (const float *)light_params;
        miVector wl;
        mi_vector_to_world(state, &wl, &ldir);
        const air_vector L = normalised(wl);
        const double E[3] = {ZEL_LIGHT_SCALE * colour[0], ZEL_LIGHT_SCALE * colour[1], ZEL_LIGHT_SCALE * colour[2]};
        double c[3];
        light_colour(record, &seg, &o, &d, &L, E, c);
        for (int i = 0; i < 3; ++i)
            I[i] += c[i];
        if (disc_ray && sky && -(L.x * d.x + L.y * d.y + L.z * d.z) >= c0)
            for (int i = 0; i < 3; ++i)
                Z[i] += colour[i] * sun_radiance_factor;
    }

    const double *T = seg.T;
    double z[3];
    for (int i = 0; i < 3; ++i)
        z[i] = T[i] * Z[i];
    const double g = std::fmax(z[0], std::fmax(z[1], z[2]));
    if (g > record->sun_max && g > 0.0)
        for (int i = 0; i < 3; ++i)
            z[i] *= record->sun_max / g;

    result->r = (float)(result->r * T[0] + z[0] + I[0]);
    result->g = (float)(result->g * T[1] + z[1] + I[1]);
    result->b = (float)(result->b * T[2] + z[2] + I[2]);
    return miTRUE;
}

}  // namespace frozen_air

#endif
