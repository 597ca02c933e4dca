/*
 * Computes how a cloud dims and adds to the colour a ray brings along, and lets rays pass through
 * the object that bounds it. Set-up stores one record per shader instance in a file-wide registry,
 * the shader finds it again by the index kept in the parameters, and the shader-wide exit frees
 * the records. Uniform density is solved in closed form; otherwise the lights are gathered first
 * and the density grid is marched. Both ways start from the colour already in the result.
 */
#include "cloud/cloud_shader.h"

#include <climits>
#include <cmath>

#include "cloud/cloud_light.h"
#include "cloud/cloud_march.h"
#include "framework/constants.h"
#include "framework/lifecycle.h"

namespace {

instance_registry cloud_registry = {nullptr, 0};

const shader_messages cloud_messages = {
    "zel_cloud instance creation failed \n",
    "unable to allocate zel_cloud instance \n",
    "unable to initilialize cloud instance values \n",
};

// Carries both set-up arguments through the registry's single untyped pointer. It lives on the
// init function's stack, so nothing may keep a pointer to it afterwards.
struct setup_call {
    miState *state;
    const cloud_params *params;
};

miBoolean run_setup(void *call, void *record)
{
    const setup_call *c = (const setup_call *)call;
    return setup_cloud_instance(c->state, c->params, (cloud_instance *)record);
}

void release_contents(void *record) { release_cloud_instance((cloud_instance *)record); }

/* One light's colour and cosine; a light the renderer leaves unset is black. */
void gather_light(miState *state, const cloud_instance *r, int k, double colour[3], double *cosine)
{
    const miTag tag = r->lights[r->i_lights + k];
    void *const pri = state->pri;
    const miTag volume = state->volume;
    state->pri = nullptr;
    state->volume = state->refraction_volume;
    miColor c = {0, 0, 0, 0};
    miVector towards = {0, 0, 0};
    // Needed by the call but not used: a point in a volume has no surface normal, so the cosine is
    // taken against the ray direction instead.
    miScalar dot_nl = 0;
    mi_trace_light(&c, &towards, &dot_nl, state, tag);
    state->pri = pri;
    state->volume = volume;
    colour[0] = c.r;
    colour[1] = c.g;
    colour[2] = c.b;
    *cosine = (double)towards.x * state->dir.x + (double)towards.y * state->dir.y + (double)towards.z * state->dir.z;
}

double channel_of(const miColor &colour, int c) { return c == 0 ? colour.r : c == 1 ? colour.g : colour.b; }

// Blends the colour behind with the cloud's light by transmittance e^(-extinction * d), per
// channel. With extinction 0.5 and d = 2 that is e^-1, so about 0.37 of the background remains. A
// distance of 0 stands for a ray that never ends, hence transmittance 0. Alpha is left as it came.
void closed_form(miColor *result, miState *state, const cloud_instance *r, double d)
{
    double transmittance[3], light[3] = {r->ambient_color.r, r->ambient_color.g, r->ambient_color.b};
    for (int c = 0; c < 3; ++c)
        transmittance[c] = d > 0.0 ? std::exp(-(double)r->extinction[c] * d) : 0.0;
    const double scatter[3] = {r->scatter_color.r, r->scatter_color.g, r->scatter_color.b};
    if (r->physical) {
        /* The grid path's source integrated over a uniform, unshadowed
         * segment of optical length x: the ambient gives 1 - e^-x, and so
         * does the sun's single scattering. Unshadowed light goes no deeper
         * into the cloud anywhere, so the octaves beyond the first, which
         * grow with that depth, add nothing. */
        double once[3];
        for (int c = 0; c < 3; ++c) {
            light[c] = scatter[c] * channel_of(r->ambient_color, c) * (1.0 - transmittance[c]);
            // expm1 keeps thin segments accurate: for an optical length of 1e-17, 1 - exp(-x)
            // would round to 0.
            once[c] = d > 0.0 ? -std::expm1(-(double)r->extinction[c] * d) : 0.0;
        }
        for (int k = 0; k < r->n_lights; ++k) {
            // Sized for the largest octave count because the call is given no length; only the
            // first three entries are read below.
            double colour[3], mu, phase[3 * CLOUD_MAX_OCTAVES];
            gather_light(state, r, k, colour, &mu);
            cloud_octave_phases(r, mu, phase);
            for (int c = 0; c < 3; ++c)
                light[c] += ZEL_LIGHT_SCALE * scatter[c] * colour[c] * phase[c] * once[c];
        }
        float *out[3] = {&result->r, &result->g, &result->b};
        for (int c = 0; c < 3; ++c)
            *out[c] = (float)(*out[c] * transmittance[c] + light[c]);
        return;
    }
    // Here the ambient colour is already in the sum, unscaled by the scatter colour, and the whole
    // sum is weighted by 1 - transmittance at the end.
    for (int k = 0; k < r->n_lights; ++k) {
        double colour[3], mu;
        gather_light(state, r, k, colour, &mu);
        float phase[3];
        cloud_phase_color(r, mu, phase);
        for (int c = 0; c < 3; ++c)
            light[c] += ZEL_LIGHT_SCALE * scatter[c] * phase[c] * colour[c];
    }
    float *out[3] = {&result->r, &result->g, &result->b};
    for (int c = 0; c < 3; ++c)
        *out[c] = (float)(*out[c] * transmittance[c] + (1.0 - transmittance[c]) * light[c]);
}

// The result is written only after the march, so an early return leaves the incoming colour
// unchanged.
void grid_path(miColor *result, miState *state, const cloud_instance *r, const miVector *p, const miVector *u,
               double d)
{
    const double behind[3] = {result->r, result->g, result->b};
    double p0[3], dir[3];
    object_point_to_grid(r, p, p0);
    object_direction_to_grid(r, u, dir);

    const int n = r->n_lights;
    /* The usual few lights need no memory from the renderer. */
    double local[4 * 16];
    double *colours = nullptr;
    // Each light takes four doubles, three for colour and one for the cosine, so 16 lights fill
    // the 64 local slots and a 17th needs allocated memory.
    if (n > 0 && 4 * n <= (int)(sizeof local / sizeof local[0])) {
        colours = local;
    } else if (n > 0) {
        // The allocator takes its size as an int, so the byte count must be checked before the
        // cast.
        if ((long long)n * 4 > INT_MAX / (long long)sizeof(double))
            return;
        colours = (double *)mi_mem_allocate((int)(n * 4 * sizeof(double)));
        if (colours == nullptr)
            return;
    }
    // Cosines follow the colours in the same block: with two lights, colours fill 0 to 5 and
    // cosines 6 and 7. Without lights both pointers stay null and the gathering loop does not run.
    double *cosines = colours != nullptr ? colours + 3 * n : nullptr;
    gather_cloud_lights(state, r, colours, cosines);

    double out[3];
    march_cloud(r, p0, dir, behind, n, colours, cosines, d, out);
    result->r = (float)out[0];
    result->g = (float)out[1];
    result->b = (float)out[2];
    if (colours != nullptr && colours != local)
        mi_mem_release(colours);
}

}  // namespace

const cloud_instance *cloud_record(miInteger instance_index)
{
    return (const cloud_instance *)registry_record(&cloud_registry, instance_index);
}

void gather_cloud_lights(miState *state, const cloud_instance *r, double *colours, double *cosines)
{
    for (int k = 0; k < r->n_lights; ++k)
        gather_light(state, r, k, colours + 3 * k, cosines + k);
}

ZEL_EXPORT void zel_cloud_shader_init(miState *state, cloud_params *params, miBoolean *instance_init_request)
{
    // Must come before params is dereferenced, since the renderer's shader-wide init call passes
    // null parameters.
    if (shader_wide_init(params, instance_init_request))
        return;
    setup_call call = {state, params};
    /* Status 1: a cloud that could not be set up must not look like a
     * finished render. */
    registry_instance_init(&cloud_registry, (int)sizeof(cloud_instance), &params->instance_index, &call, run_setup,
                           &cloud_messages, 1);
}

ZEL_EXPORT void zel_cloud_shader_exit(miState *state, cloud_params *params)
{
    (void)state;
    // Null parameters mark the shader-wide exit. An exit for a single instance frees nothing, as
    // all records go together.
    if (params == nullptr)
        release_instances(&cloud_registry, release_contents);
}

ZEL_EXPORT miBoolean zel_cloud_shader(miColor *result, miState *state, cloud_params *params)
{
    const cloud_instance *r = cloud_record(params->instance_index);
    if (r == nullptr)
        return miTRUE;
    /* The cloud neither dims light that reaches other objects nor is shaded
     * along light paths. */
    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return miTRUE;

    miVector p, u;
    mi_point_to_object(state, &p, &state->org);
    mi_vector_to_object(state, &u, &state->dir);
    const double len = std::sqrt((double)u.x * u.x + (double)u.y * u.y + (double)u.z * u.z);
    // The object transform may scale the direction: (0, 0, 2) becomes (0, 0, 1). A zero vector is
    // left alone to avoid dividing by zero.
    if (len != 0.0) {
        u.x = (float)(u.x / len);
        u.y = (float)(u.y / len);
        u.z = (float)(u.z / len);
    }
    const double d = state->dist;
    if (r->uniform_density)
        closed_form(result, state, r, d);
    else
        grid_path(result, state, r, &p, &u, d);
    return miTRUE;
}

ZEL_EXPORT miBoolean zel_cloud_surface(miColor *result, miState *state, void *params)
{
    (void)params;
    // Returning success with the colour untouched keeps the boundary from casting a shadow of its
    // own.
    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return miTRUE;
    if (state->inv_normal) {
        /* Leaving: the segment just crossed is the cloud's, what follows
         * the camera's medium. */
        state->volume = state->refraction_volume;
        // Must follow the line above, which still needs the old refraction volume.
        state->refraction_volume = state->camera->volume;
    }
    /* Passing the boundary must not use up the ray's refraction depth. */
    state->refraction_level -= 1;
    mi_trace_transparent(result, state);
    return miTRUE;
}
