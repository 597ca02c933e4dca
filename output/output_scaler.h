/*
 * Declares the parameter block and entry points for remapping frame colours linearly, after
 * optional log10, then power.
 */
#ifndef ZEL_OUTPUT_SCALER_H
#define ZEL_OUTPUT_SCALER_H

#include "framework/export.h"
#include "framework/host_interface.h"

struct output_params {
    miInteger spare_a;
    miBoolean log_scale;
    miBoolean power_scale;
    miInteger spare_b;
    /* Limits apply after log10 and power: with log alone, -2 to 2 maps 0.01 to 0 and 100 to 1. */
    miScalar range_min;
    miScalar range_max;
    miScalar power;
};

ZEL_EXPORT void zel_output_scaler_init(miState *state, output_params *params, miBoolean *instance_init_request);
ZEL_EXPORT miBoolean zel_output_scaler(miOutstate *state, output_params *params);

#endif
