/* Volume shader of the water body: dims what arrives along a ray segment
 * by the exponential attenuation of sea water and leaves the mean
 * transmittance in alpha. */
#ifndef ZEL_UNDERWATER_SHADER_H
#define ZEL_UNDERWATER_SHADER_H

#include "framework/export.h"
#include "framework/host_interface.h"

struct underwater_params {
    miInteger reserved;
    miInteger water_type;         /* 1..19: Jerlov type; 0 or less: attenuation_distance */
    miColor water_colour;         /* not read here */
    miColor attenuation_distance; /* per channel 1/e distance; alpha not read */
    miScalar scale;               /* scene units per metre */
    miInteger instance_index;     /* written by the init: always 1 */
};

/* Shared by every instance; filled by the first instance initialised. */
struct underwater_instance {
    miInteger water_type;
    double attenuation[3]; /* red, green, blue, per unit of scaled length */
};

ZEL_EXPORT void zel_underwater_shader_init(miState *state, underwater_params *params,
                                           miBoolean *instance_init_request);
ZEL_EXPORT void zel_underwater_shader_exit(miState *state, underwater_params *params);
ZEL_EXPORT miBoolean zel_underwater_shader(miColor *result, miState *state, underwater_params *params);

#endif
