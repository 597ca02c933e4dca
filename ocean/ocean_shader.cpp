/* The sea surface material: glitter, the water body's own light, and the
 * Fresnel-weighted reflection and transmission, from above or below. */
#include <cmath>

#include "framework/constants.h"
#include "ocean/fresnel_table.h"
#include "ocean/ocean_material.h"
#include "ocean/rough_table.h"
#include "ocean/sun_glitter.h"

// A vector of length 0 is left as it is instead of turning into NaN. The light loop relies on
// this: an unknown light keeps a zero direction, so its world y is not below 0 and it adds neither
// water light nor glitter.
static void normalise(miVector *v)
{
    const double n = std::sqrt((double)v->x * v->x + (double)v->y * v->y + (double)v->z * v->z);
    if (n > 0.0) {
        v->x = (float)(v->x / n);
        v->y = (float)(v->y / n);
        v->z = (float)(v->z / n);
    }
}

int keep_on_side(miVector *dir, const miVector *up, int side)
{
    // The signed height of dir along up. The mirroring below reverses exactly this part, which
    // holds only for a unit-length up. With side 1 and d = -0.2, subtracting 2 * -0.2 * up leaves
    // +0.2. A direction lying in the plane (d = 0) passes for both sides.
    const double d = (double)dir->x * up->x + (double)dir->y * up->y + (double)dir->z * up->z;
    if (side * d >= 0.0)
        return 1;
    dir->x = (float)(dir->x - 2.0 * d * up->x);
    dir->y = (float)(dir->y - 2.0 * d * up->y);
    dir->z = (float)(dir->z - 2.0 * d * up->z);
    return 0;
}

static void add_weighted(miColor *result, const double w[3], const miColor &c)
{
    result->r = (float)(result->r + w[0] * c.r);
    result->g = (float)(result->g + w[1] * c.g);
    result->b = (float)(result->b + w[2] * c.b);
}

/* What a ray into the water saw, over the water body's own light for the
 * share its alpha leaves. */
static void add_through_water(miColor *result, const double w[3], const miColor &c, const float u[3])
{
    // The caller has already added w * u in full through add_water_body with the same weights, so
    // this takes back the part the ray covers. The sum is w * (c + (1 - a) * u): alpha 1 leaves
    // only what the ray saw, alpha 0 keeps all of u.
    result->r = (float)(result->r + w[0] * (c.r - u[0] * c.a));
    result->g = (float)(result->g + w[1] * (c.g - u[1] * c.a));
    result->b = (float)(result->b + w[2] * (c.b - u[2] * c.a));
}

static void add_water_body(miColor *result, const double w[3], const float u[3])
{
    result->r = (float)(result->r + w[0] * u[0]);
    result->g = (float)(result->g + w[1] * u[1]);
    result->b = (float)(result->b + w[2] * u[2]);
}

/* A ray into the air, traced as a reflection ray from either side. */
static void trace_into_air(miColor *result, miState *state, miVector *dir, const double w[3])
{
    miColor c{0, 0, 0, 0};
    if (mi_trace_reflection(&c, state, dir) || mi_trace_environment(&c, state, dir))
        add_weighted(result, w, c);
}

/* A ray into the water, with the refraction volume installed as the
 * state's volume for the trace. */
static void trace_into_water(miColor *result, miState *state, miVector *dir, const double w[3], const float u[3])
{
    const miTag volume = state->volume;
    state->volume = state->refraction_volume;
    miColor c{0, 0, 0, 0};
    if (mi_trace_refraction(&c, state, dir))
        add_through_water(result, w, c, u);
    else if (mi_trace_environment(&c, state, dir))
        add_weighted(result, w, c);
    // The caller goes on using this state, so its own volume must be back whichever branch ran.
    state->volume = volume;
}

ZEL_EXPORT miBoolean zel_ocean_shader(miColor *result, miState *state, ocean_params *params)
{
    /* The sea casts no shadow through its material. */
    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return miTRUE;
    const ocean_record *rec = ocean_shared_record();
    if (rec == nullptr)
        return miFALSE;

    // +1 when the surface is seen from above, -1 from below. Since up is scaled by it, up points
    // to the viewer's side of the mean surface in both cases.
    const int side = state->inv_normal ? -1 : 1;
    result->r = result->g = result->b = 0.0f;

    // Taken out of world space because the ray directions it is compared with are not in world
    // space, and normalised because keep_on_side needs unit length.
    miVector up{0.0f, (float)side, 0.0f};
    mi_vector_from_world(state, &up, &up);
    normalise(&up);
    miVector dw, nw;
    mi_vector_to_world(state, &dw, &state->dir);
    mi_vector_to_world(state, &nw, &state->normal);
    normalise(&dw);
    normalise(&nw);
    // The normal faces the viewer, so this dot product is negative from either side. Flipping it
    // below the surface gives the signed cosine the Fresnel table is indexed by: -1 looking
    // straight down, +1 looking straight up.
    double mu = (double)nw.x * dw.x + (double)nw.y * dw.y + (double)nw.z * dw.z;
    if (side < 0)
        mu = -mu;

    /* A ray spawned at an ocean hit that meets the surface again (a
     * reflection grazing a wave) passes through it in its own medium. */
    state->marker = OCEAN_MARKER;
    if (state->type != miRAY_EYE && state->parent != nullptr && state->parent->marker == OCEAN_MARKER) {
        state->refraction_volume = state->volume;
        if (mi_trace_transparent(result, state))
            return miTRUE;
        return mi_trace_environment(result, state, &state->dir) ? miTRUE : miFALSE;
    }

    double f[3], t[3];
    // The rough table covers only views from above. Its tilt argument is the squared tangent of
    // the normal's angle to the vertical: a normal of (0.6, 0.8, 0) gives 0.36 / 0.64 = 0.5625.
    if (rec->rough_table == 1 && side > 0)
        rough_lookup(-mu, -(double)dw.y, ((double)nw.x * nw.x + (double)nw.z * nw.z) / ((double)nw.y * nw.y), f, rec);
    else
        fresnel_lookup(mu, f, rec);
    for (int b = 0; b < 3; ++b)
        t[b] = 1.0 - f[b];

    float glitter[3] = {0.0f, 0.0f, 0.0f};
    float u[3] = {0.0f, 0.0f, 0.0f};
    // The loop runs even with glitter off, because the water body's light u is gathered here too.
    for (int k = 0; k < params->n_lights; ++k) {
        const miTag tag = params->lights[params->i_lights + k];
        float lc[3] = {0.0f, 0.0f, 0.0f};
        miVector d{0.0f, 0.0f, 0.0f};
        if (rec->glitter_mode == GLITTER_TRACED) {
            miColor c{0, 0, 0, 0};
            miScalar cosine = 1.0f;
            mi_trace_light(&c, &d, &cosine, state, tag);
            lc[0] = (float)ZEL_LIGHT_SCALE * c.r;
            lc[1] = (float)ZEL_LIGHT_SCALE * c.g;
            lc[2] = (float)ZEL_LIGHT_SCALE * c.b;
            /* The light query answers towards the light. */
            d.x = -d.x;
            d.y = -d.y;
            d.z = -d.z;
        } else {
            miVector origin;
            void *light_params = nullptr;
            /* An unknown light leaves its colour at 0. */
            if (mi_light_info(tag, &origin, &d, &light_params) && light_params != nullptr) {
                // The light's parameter block must begin with three floats, red, green and blue.
                const float *colour = (const float *)light_params;
                lc[0] = (float)ZEL_LIGHT_SCALE * colour[0];
                lc[1] = (float)ZEL_LIGHT_SCALE * colour[1];
                lc[2] = (float)ZEL_LIGHT_SCALE * colour[2];
            }
        }
        miVector lw;
        mi_vector_to_world(state, &lw, &d);
        normalise(&lw);
        // lw is the way the light travels, so only light coming down counts, weighted by the
        // cosine of its zenith angle.
        if (lw.y < 0.0f)
            for (int b = 0; b < 3; ++b)
                u[b] = (float)(u[b] + rec->water_leaving[b] * lc[b] * -lw.y);
        if (rec->glitter_mode != GLITTER_NONE) {
            float g[3];
            sun_glitter(g, &nw, &dw, &lw, side, rec);
            for (int b = 0; b < 3; ++b)
                glitter[b] += g[b] * lc[b];
        }
    }

    /* Bright glitter keeps its hue. */
    float peak = glitter[0] > glitter[1] ? glitter[0] : glitter[1];
    peak = peak > glitter[2] ? peak : glitter[2];
    // Applied to the sum over the lights, not to each one. With a limit of 1, (4, 2, 1) becomes
    // (1, 0.5, 0.25).
    if (peak > rec->glitter_max)
        for (int b = 0; b < 3; ++b)
            glitter[b] = glitter[b] / peak * rec->glitter_max;

    result->r += glitter[0];
    result->g += glitter[1];
    result->b += glitter[2];
    // The share that looks into the water is the transmitted one from above and the mirrored one
    // from below.
    add_water_body(result, side > 0 ? t : f, u);

    // One refracted ray serves the three bands, so its direction uses the mean index while the
    // weights stay per band.
    const double n_mean = ((double)rec->ior[2] + rec->ior[1] + rec->ior[0]) * 0.3333333333333333;
    miVector dir;
    if (rec->trace == 0) {
        miColor c{0, 0, 0, 0};
        if (side > 0) {
            mi_reflection_dir(&dir, state);
            keep_on_side(&dir, &up, 1);
            if (mi_trace_environment(&c, state, &dir))
                add_weighted(result, f, c);
        } else if (!mi_refraction_dir(&dir, state, n_mean, 1.0)) {
            // The test uses the mean index, so a band with a lower index may still have some t
            // left. Giving it the water's light keeps the weights f + t at 1.
            add_water_body(result, t, u); /* beyond the critical angle */
        } else {
            keep_on_side(&dir, &up, -1);
            if (mi_trace_environment(&c, state, &dir))
                add_weighted(result, t, c);
        }
        return miTRUE;
    }

    const bool up_rays = rec->trace_dirs == TRACE_UP || rec->trace_dirs == TRACE_BOTH;
    const bool down_rays = rec->trace_dirs == TRACE_DOWN || rec->trace_dirs == TRACE_BOTH;
    if (side > 0 && up_rays) {
        mi_reflection_dir(&dir, state);
        keep_on_side(&dir, &up, 1);
        trace_into_air(result, state, &dir, f);
    }
    if (side < 0 && down_rays) {
        /* Up points down here: the mirror ray stays in the water. */
        mi_reflection_dir(&dir, state);
        keep_on_side(&dir, &up, 1);
        trace_into_water(result, state, &dir, f, u);
    }
    if (side > 0 && down_rays) {
        const miTag volume = state->volume;
        // Installed only while the direction is computed. It must be undone before
        // trace_into_water, which saves and restores the volume it finds.
        state->volume = state->refraction_volume;
        const miBoolean refracted = mi_refraction_dir(&dir, state, 1.0, n_mean);
        state->volume = volume;
        if (refracted) {
            keep_on_side(&dir, &up, -1);
            trace_into_water(result, state, &dir, t, u);
        } else {
            add_water_body(result, t, u);
        }
    }
    if (side < 0 && up_rays) {
        if (mi_refraction_dir(&dir, state, n_mean, 1.0)) {
            // Up points down here, so side -1 keeps the refracted ray rising into the air.
            keep_on_side(&dir, &up, -1);
            trace_into_air(result, state, &dir, t);
        } else {
            add_water_body(result, t, u); /* total internal reflection */
        }
    }
    return miTRUE;
}
