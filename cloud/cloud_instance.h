/*
 * The cloud volume shader's parameter block and instance record, and the
 * mapping of the cloud's object space onto its density grid.
 *
 * Grid space is right-handed: its axes are object x, object -z and object y
 * (the third, fastest axis of the grid points up), its origin the grid's
 * lower corner, its unit the world unit. Counts and extents are kept in that
 * axis order: (res_x, res_z, res_y) and (size_x, size_z, size_y).
 */
#ifndef ZEL_CLOUD_INSTANCE_H
#define ZEL_CLOUD_INSTANCE_H

#include "framework/host_interface.h"

/* As the scene declares it; field order is the contract. */
struct cloud_params {
    miInteger spare_a;
    miInteger res_x;
    miInteger res_y;
    miInteger res_z;
    miScalar size_x;
    miScalar size_y;
    miScalar size_z;
    miVector centre;
    miInteger spare_b;
    const char *base_name;
    miBoolean frame_numbered;
    miBoolean delete_after_load;
    miBoolean uniform_density;
    miInteger spare_c;
    miInteger i_lights;
    miInteger n_lights;
    miTag *lights;
    miColor mean_free_path;
    miColor scatter_color;
    miBoolean self_shadow;
    miColor ambient_color;
    miScalar phase_peaking;
    miBoolean bow;
    miScalar bow_angle;
    miScalar bow_strength;
    miScalar bow_spread;
    miInteger spare_d;
    miScalar density_threshold;
    miScalar refine_step;
    miScalar cutoff_transmittance;
    miScalar refine_threshold;
    miInteger instance_index;
    /* Physical units and multiple scattering; every 0 keeps the behaviour
     * above, or means the documented default. */
    miBoolean physical;
    miScalar droplet_radius;      /* effective radius, micrometres; 0: mean_free_path */
    miInteger scatter_octaves;    /* 0 or 1: single scattering */
    miScalar octave_extinction;   /* a */
    miScalar octave_contribution; /* b */
    miScalar octave_eccentricity; /* c */
    miScalar units_per_metre;     /* 0: 1 */
    miScalar second_lobe_asymmetry;
    miScalar second_lobe_weight; /* 0: one lobe */
};

/* Octave parameters that stand for 0. */
#define CLOUD_DEFAULT_OCTAVE_EXTINCTION 0.5
#define CLOUD_DEFAULT_OCTAVE_CONTRIBUTION 0.62
#define CLOUD_DEFAULT_OCTAVE_ECCENTRICITY 0.52
enum { CLOUD_MAX_OCTAVES = 16 };

struct cloud_instance {
    /* The parameters, counts and extents in grid-axis order. */
    miInteger res[3];
    miScalar size[3];
    miVector centre;
    miInteger spare_b;
    char *base_name; /* owned copy */
    miBoolean frame_numbered;
    miBoolean delete_after_load;
    miBoolean uniform_density;
    miInteger spare_c;
    miInteger i_lights;
    miInteger n_lights; /* never negative */
    miTag *lights;
    miScalar extinction[4]; /* 1 / mean free path per channel; alpha unused */
    miColor scatter_color;
    miBoolean self_shadow;
    miColor ambient_color;
    miScalar phase_peaking;
    miBoolean bow;
    miScalar bow_angle;
    miScalar bow_strength;
    miScalar bow_spread;
    miInteger spare_d;
    miScalar density_threshold;
    miScalar refine_step; /* 1 when the scene's value would not bound the refinement */
    miScalar tau_cut;     /* red optical depth at which the march stops */
    miScalar refine_threshold;
    miInteger instance_index;

    /* Derived. */
    double phase_g;
    miInteger bow_enabled;
    double bow_centre[3];
    double bow_width[3];
    double bow_amplitude[3];
    double axis_scale[3]; /* internal-space lengths of object x, y, z */
    miInteger grid_dims[3];
    double inv_cell[3];
    double cell[3];
    float *density;            /* grid_dims[0] * grid_dims[1] * grid_dims[2] */
    float **extinction_fields; /* one per light when self_shadow is on, else null */
    float *block_max;          /* largest density per block of cells, or null (density_blocks.h) */
    miInteger block_dims[3];

    /* Physical mode (all zero when it is off). */
    miBoolean physical;
    int octaves; /* at least 1 */
    double octave_a, octave_b, octave_c;
    double units_per_metre;
    double droplet_radius; /* micrometres; 0 when mean_free_path sets the extinction */
    double lobe2_g, lobe2_weight;
    float *sky_field; /* density integral straight up, with self-shadowing; else null */
};

/* Fills `record` (cleared by the registry) from `params`; reads the density
 * file and builds the extinction fields. Returns 0 after reporting. */
miBoolean setup_cloud_instance(miState *state, const cloud_params *params, cloud_instance *record);

/* Releases what set-up obtained for the record (not the record itself). */
void release_cloud_instance(cloud_instance *record);

void object_point_to_grid(const cloud_instance *record, const miVector *p, double g[3]);
/* Unit length unless zero. */
void object_direction_to_grid(const cloud_instance *record, const miVector *d, double g[3]);

/* Sub-samples per refined march interval minus one for a refine_step; false
 * (and 0) when the value would give no or an unbounded count. */
bool refinement_count(double refine_step, int *count);

#endif
