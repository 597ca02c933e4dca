/*
 * The sea surface material: its parameter block, the record that its first
 * instance fills once per render and every call reads, and the set-up that
 * fills it. World +y is up and the mean sea surface is horizontal; bands are
 * red, green, blue.
 */
#ifndef ZEL_OCEAN_MATERIAL_H
#define ZEL_OCEAN_MATERIAL_H

#include "framework/export.h"
#include "framework/host_interface.h"

/* Plain codes; only ever compared for equality. */
enum { GLITTER_NONE = 0, GLITTER_DIRECT = 1, GLITTER_TRACED = 202 };

enum { TRACE_UP = 1, TRACE_DOWN = 2, TRACE_BOTH = 3 };

/* Written into every state the material shades, so that a ray spawned at
 * an ocean hit recognises the surface when it meets it again. */
enum { OCEAN_MARKER = 1912 };

enum {
    FRESNEL_COUNT = 201,
    ROUGH_POSITION_COUNT = 16,
    ROUGH_TILT_COUNT = 15,
    ROUGH_VIEW_COUNT = 9,
    ROUGH_TABLE_SIZE = 3 * ROUGH_POSITION_COUNT * ROUGH_TILT_COUNT * ROUGH_VIEW_COUNT
};

/* Field order is the contract with the scene's declaration. */
struct ocean_params {
    miInteger reserved;
    miColor ior;           /* sea water relative to air, per band */
    miScalar grid_spacing; /* scene units; shorter waves are sub-grid roughness */
    miScalar wave_height;  /* scene units; sets the wind speed */
    miBoolean glitter;
    miInteger reserved_b;
    miBoolean glitter_shadows;
    miBoolean trace;
    miBoolean trace_up;
    miBoolean trace_down;
    miBoolean trace_both;
    miInteger reserved_c;
    miBoolean rough_table;
    miInteger water_type; /* 1..5 from the water model; 0 or less: water_color */
    miColor water_color;
    miInteger i_lights;
    miInteger n_lights;
    miTag *lights;
    miScalar min_wavelength; /* metres */
    miInteger instance_index;
    miScalar units_per_metre;
    miScalar glitter_max; /* brightest glitter band; 0: 1 */
};

/* One axis of the rough-surface table. */
struct table_axis {
    int count;
    float first;
    float last;
    float step;
    float inv_step;
};

struct ocean_record {
    float ior[3];
    float grid_spacing_m;
    float wind_speed;     /* m/s */
    float min_wavelength; /* metres */
    int glitter_mode;
    int trace;
    int trace_dirs; /* 0 when tracing is on but no direction is */
    int rough_table;
    int water_type;
    float glitter_max;
    float sigma_subgrid;  /* rms slope per horizontal axis, sub-grid waves */
    float sigma_resolved; /* rms slope of the resolved waves */
    float fresnel_start;
    float fresnel_step;
    float fresnel_count;
    float fresnel[3][FRESNEL_COUNT]; /* per band, signed cosine -1..+1 */
    double water_leaving[3];         /* radiance factor of the water body */
    table_axis position_axis;
    table_axis tilt_axis;
    table_axis view_axis;
    /* ((band * 16 + position) * 15 + tilt) * 9 + view */
    float rough_reflectance[ROUGH_TABLE_SIZE];
};

/* Fills `record` (which starts cleared) from `params`. Returns 0 after
 * reporting a length that cannot be used. */
int ocean_setup(const ocean_params *params, ocean_record *record);

/* The record the material reads, or null outside init..exit. */
const ocean_record *ocean_shared_record(void);

/* Mirrors `dir` in the plane normal to `up` unless it lies on the side
 * `side` (+1: the side up points to, -1: the other). 1 when unchanged. */
int keep_on_side(miVector *dir, const miVector *up, int side);

ZEL_EXPORT void zel_ocean_shader_init(miState *state, ocean_params *params, miBoolean *instance_init_request);
ZEL_EXPORT miBoolean zel_ocean_shader(miColor *result, miState *state, ocean_params *params);
ZEL_EXPORT void zel_ocean_shader_exit(miState *state, ocean_params *params);

#endif
