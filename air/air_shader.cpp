/* The atmosphere volume shader: attenuates what arrives along a segment,
 * adds each light scattered toward the viewer, and draws sun discs on
 * rays that leave the scene. Light and shadow rays get the sunlight's
 * attenuation through all the air above the lit point. */
#include <cmath>

#include "air/air_shader.h"
#include "air/phase_functions.h"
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
/* The light's colour is an irradiance; scattering wants it scaled up. */
static const double light_scale = 15.0;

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

void transmittance(const air_instance *record, const air_vector *p, const air_vector *d, double S, double T[3])
{
    if (S <= 0.0)
        S = AIR_ENDLESS_LENGTH;
    if (record->air_off == 1) {
        T[0] = T[1] = T[2] = 1.0;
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

/* One band's single-scattering integral over a segment whose start sees
 * a vertical depth tau_rho toward the light at slant 1/s and a
 * density-weighted length k: exp(-tau_rho/s) (1 - exp(-m tau_rho k)) / m,
 * returned without the final division by tau_rho (folded into the scale). */
static double scattered(double tau_rho, double m, double k, double s)
{
    const double z = m * tau_rho * k;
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

static air_vector normalised(const miVector &v)
{
    air_vector out = {v.x, v.y, v.z};
    const double len = std::sqrt(out.x * out.x + out.y * out.y + out.z * out.z);
    if (len != 0.0) {
        out.x /= len;
        out.y /= len;
        out.z /= len;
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
    air_vector p = {w.x / U, w.y / U, w.z / U};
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
    registry_instance_init(&air_registry, (int)sizeof(air_instance), &params->instance_index, params,
                           setup_record,
                           &air_messages, -1);
}

ZEL_EXPORT void zel_air_shader_exit(miState *state, air_params *params)
{
    (void)state;
    if (params == nullptr)
        release_instances(&air_registry, nullptr);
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

ZEL_EXPORT miBoolean zel_air_shader(miColor *result, miState *state, air_params *params)
{
    /* An instance that could not be registered has no record: pass. */
    const air_instance *record = (const air_instance *)registry_record(&air_registry, params->instance_index);
    if (record == nullptr)
        return miTRUE;
    const double U = params->units_per_metre;

    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return attenuate_sunlight(result, state, record, U);

    miVector wdir;
    mi_vector_to_world(state, &wdir, &state->dir);
    /* The ray length is in internal units; the world direction's length
     * carries the scale between the spaces. */
    const double D = state->dist * length_of(wdir) / U;
    const air_vector d = normalised(wdir);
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
        const double E[3] = {light_scale * colour[0], light_scale * colour[1], light_scale * colour[2]};
        air_integrals integrals;
        inscatter_integrals(record, &L, E, &o, &d, S, &integrals);
        double c[3];
        inscatter_colour(record, &d, &L, &integrals, c);
        for (int i = 0; i < 3; ++i)
            I[i] += c[i];
        if (disc_ray && sky && -(L.x * d.x + L.y * d.y + L.z * d.z) >= c0)
            for (int i = 0; i < 3; ++i)
                Z[i] += colour[i] * sun_radiance_factor;
    }

    double T[3];
    transmittance(record, &o, &d, S, T);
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
