/* The cloud's volume shader and the invisible material of its bounding
 * object. */
#ifndef ZEL_CLOUD_SHADER_H
#define ZEL_CLOUD_SHADER_H

#include "cloud/cloud_instance.h"
#include "framework/export.h"
#include "framework/host_interface.h"

ZEL_EXPORT void zel_cloud_shader_init(miState *state, cloud_params *params, miBoolean *instance_init_request);
ZEL_EXPORT void zel_cloud_shader_exit(miState *state, cloud_params *params);
ZEL_EXPORT miBoolean zel_cloud_shader(miColor *result, miState *state, cloud_params *params);

/* Passes every ray on; the parameter block is not read. */
ZEL_EXPORT miBoolean zel_cloud_surface(miColor *result, miState *state, void *params);

/* Colour (colours[3k..3k+2]) and scattering cosine of each light of the
 * record at the state's point; pri and volume are restored after each. */
void gather_cloud_lights(miState *state, const cloud_instance *record, double *colours, double *cosines);

/* The record of an instance, null for an index set-up never gave out. */
const cloud_instance *cloud_record(miInteger instance_index);

#endif
