/*
 * The atmosphere: single scattering by molecules and optional aerosol in a
 * plane-parallel exponential layer above a flat ground, in three colour
 * bands (red, green, blue), with sun discs and an optional coloured bow.
 * Every integral along a ray is a closed form; nothing is marched.
 */
#ifndef ZEL_AIR_SHADER_H
#define ZEL_AIR_SHADER_H

#include "framework/export.h"
#include "framework/host_interface.h"

/* Parameter block; the field order is the contract with zelShaders.mi.
 * Distances are world units unless noted. */
struct air_params {
    miInteger spare_a;
    miScalar aerosol_distance; /* about one optical depth per this distance (white aerosol) */
    miColor aerosol_color;     /* relative aerosol strength per band */
    miInteger i_lights;
    miInteger n_lights;
    miTag *lights;
    miInteger spare_b;
    miBoolean air_off; /* no attenuation, scattering or ground: sun discs only */
    miBoolean aerosol_on;
    miScalar aerosol_height;  /* aerosol scale height */
    miScalar aerosol_peaking; /* v in g = 1 - 10^(-4v) */
    miScalar scatter_exponent;
    miScalar spare_c;
    miScalar sun_max; /* largest component of an attenuated sun disc */
    miScalar sun_size;
    miInteger instance_index; /* written by the per-instance init */
    miScalar ground_height;   /* metres */
    miScalar units_per_metre;
    miInteger bow_mode; /* 0 none, 1 on the aerosol, 2 on the molecules */
    miScalar bow_angle; /* degrees */
    miScalar bow_strength;
    miScalar bow_spread;           /* degrees */
    miBoolean molecules_with_haze; /* molecules keep scattering and dimming when the aerosol is on */
};

enum { AIR_MOLECULES = 1, AIR_MOLECULES_AND_AEROSOL = 3 };

/* What an instance's parameters fix, in metres. Aerosol fields are set
 * only in mode 3 and bow fields only with a bow; otherwise never read. */
struct air_instance {
    miInteger mode;
    float molecular_height;
    float molecular_density;
    float molecular_exponent;
    float molecular_depth[3]; /* vertical optical depth of the whole layer */
    float aerosol_height;
    float aerosol_factor;
    float aerosol_depth[3];
    float aerosol_g[3];
    miInteger bow_mode;
    double bow_centre[3];
    double bow_width[3];
    double bow_amplitude[3];
    miInteger air_off;
    float ground_height;
    float sun_max;
    float sun_size;                /* disc solid angle in units of the sun's */
    miInteger molecules_with_haze; /* 1: an aerosol record keeps its molecules everywhere */
    float units_per_metre;         /* the parameter, or 1 where it is unusable */
    /* Derived by the set-up from the fields above, so that a call divides
     * and converts only what its ray brings. */
    double inverse_units;              /* 1 / units_per_metre */
    double inverse_height[2];          /* 1 / scale height: molecules, aerosol (mode 3) */
    double depth[2][3];                /* molecular_depth, aerosol_depth (mode 3) */
    double bow_ratio[3];               /* molecular_depth red / band: the molecular bow's coefficient */
    double hg_sum, hg_twice, hg_scale; /* g^2 + 1, 2g, (1 - g^2) / (4 pi) per band (mode 3) */
    miInteger hg_shared;               /* 1: the three bands share one asymmetry */
    miInteger single_species;          /* 1: the air on and one species scattering (no haze mix) */
    double depth_lanes[2][4];          /* depth with the first band again in a fourth lane */
};

/* Positions are metres with y above the ground; directions are unit. */
struct air_vector {
    double x, y, z;
};

/* Per-light integrals, scaled so that inscatter_colour only has to apply
 * the scattering coefficients and phase functions. */
struct air_integrals {
    double molecular[3];
    double aerosol[3];
};

enum air_path_variant { AIR_PATH_TRANSMITTANCE, AIR_PATH_SCATTERING };

/* Segments this long or longer count as endless. */
#define AIR_ENDLESS 99999999.0
/* Stands for an endless segment where an integral needs a length. */
#define AIR_ENDLESS_LENGTH 1e8

miBoolean air_setup(const air_params *params, air_instance *record);

/* Distance along d to the ground: 0 from at or below it, -1 when never
 * reached (and always -1 with the air off). */
float ground_distance(const air_instance *record, const air_vector *p, const air_vector *d);

/* (1/h) x integral over [0, S] of exp(-dy t / h) dt. */
double path_integral(double S, double dy, double h, air_path_variant variant);

/* Band factors of a segment of length S (0 or less: endless). */
void transmittance(const air_instance *record, const air_vector *p, const air_vector *d, double S, double T[3]);

/* Single scattering of one light travelling along L with colour E. */
void inscatter_integrals(const air_instance *record, const air_vector *L, const double E[3], const air_vector *p,
                         const air_vector *d, double S, air_integrals *out);

void inscatter_colour(const air_instance *record, const air_vector *d, const air_vector *L,
                      const air_integrals *integrals, double colour[3]);

/* Tests: shade with the build of the eye-ray path for any processor even
 * where the one for 256-bit registers could run (false: choose by the
 * processor). */
void air_plain_path_only(bool plain);

ZEL_EXPORT void zel_air_shader_init(miState *state, air_params *params, miBoolean *instance_init_request);
ZEL_EXPORT miBoolean zel_air_shader(miColor *result, miState *state, air_params *params);
ZEL_EXPORT void zel_air_shader_exit(miState *state, air_params *params);

#endif
