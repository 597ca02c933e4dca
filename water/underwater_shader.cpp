#include "water/underwater_shader.h"

#include <cmath>

#include "framework/lifecycle.h"
#include "water/water_model.h"

static shared_slot underwater_slot;

static const shader_messages underwater_messages = {
    "zel_underwater instance creation failed \n",
    "unable to allocate underwater instance\n",
    "unable to initilialize underwater instance values \n",
};

static miBoolean underwater_setup(void *params_in, void *record_in)
{
    const underwater_params *params = (const underwater_params *)params_in;
    underwater_instance *record = (underwater_instance *)record_in;

    record->water_type = params->water_type;
    if (params->water_type > WATER_TYPE_MAX) {
        mi_error("underwater water_type %d is out of range: use %d to %d, or 0 or less for attenuation_distance \n",
                 params->water_type, WATER_TYPE_MIN, WATER_TYPE_MAX);
        return miFALSE;
    }
    if (params->water_type > 0) {
        for (int k = 0; k < 3; ++k)
            record->attenuation[k] = water_attenuation(params->water_type, band_wavelengths[k]);
        return miTRUE;
    }

    static const char *const channel[3] = {"red", "green", "blue"};
    const float distance[3] = {params->attenuation_distance.r, params->attenuation_distance.g,
                               params->attenuation_distance.b};
    for (int k = 0; k < 3; ++k) {
        /* A negative coefficient would brighten with depth; "not at least 0"
         * also catches a NaN. */
        if (!(distance[k] >= 0.0f)) {
            mi_error("underwater attenuation_distance %s is %g: it must be 0 or more (0 absorbs that channel) \n",
                     channel[k], (double)distance[k]);
            return miFALSE;
        }
        /* Zero distance: the channel is absorbed at once. */
        record->attenuation[k] = distance[k] == 0.0f ? HUGE_VAL : 1.0 / (double)distance[k];
    }
    return miTRUE;
}

ZEL_EXPORT void zel_underwater_shader_init(miState *state, underwater_params *params, miBoolean *instance_init_request)
{
    (void)state;
    if (shader_wide_init(params, instance_init_request))
        return;
    /* Every instance divides by its own scale. */
    if (!(params->scale > 0.0f) || !std::isfinite(params->scale)) {
        mi_error("underwater scale %g is not usable: it must be greater than 0 \n", (double)params->scale);
        mi_error("%s", underwater_messages.setup);
        end_process(1);
    }
    /* The host runs init calls one at a time, so the record is filled before
     * any instance shades. */
    shared_record_init(&underwater_slot, (int)sizeof(underwater_instance), &params->instance_index, params,
                       underwater_setup, &underwater_messages);
}

ZEL_EXPORT void zel_underwater_shader_exit(miState *state, underwater_params *params)
{
    (void)state;
    if (params != nullptr)
        return;
    shared_record_release(&underwater_slot);
}

ZEL_EXPORT miBoolean zel_underwater_shader(miColor *result, miState *state, underwater_params *params)
{
    if (state->type == miRAY_LIGHT || state->type == miRAY_SHADOW)
        return miFALSE;
    const underwater_instance *record = (const underwater_instance *)underwater_slot.shared_record;
    if (record == nullptr)
        return miFALSE; /* never initialised: leave the ray as it came */

    /* dist is an internal-space length: the unit internal direction's world
     * length carries the scale between the spaces. */
    miVector w;
    mi_vector_to_world(state, &w, &state->dir);
    const double world_length = state->dist * std::sqrt((double)w.x * w.x + (double)w.y * w.y + (double)w.z * w.z);
    const float d = (float)(world_length / (double)params->scale);
    double t[3] = {0.0, 0.0, 0.0};
    if (d > 0.0f)
        for (int k = 0; k < 3; ++k)
            t[k] = std::exp(-(double)d * record->attenuation[k]);
    result->r = (float)(result->r * t[0]);
    result->g = (float)(result->g * t[1]);
    result->b = (float)(result->b * t[2]);
    result->a = (float)((t[0] + t[1] + t[2]) * 0.3333333333333333);
    return miTRUE;
}
