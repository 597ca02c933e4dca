/*
 * The cloud's light in physical units: the scattering albedo, extinction
 * per unit of liquid water, a two-lobe phase function and the octave sum
 * that stands in for multiple scattering. Octave i adds (b albedo)^i times
 * single scattering with the lobes' asymmetries scaled by c^i, the
 * extinction towards the light scaled by s_i = a^i + kappa and towards the
 * eye by v_i = a^(i/2) + kappa, kappa = 0.5 sqrt((1 - albedo)(1 - albedo g)):
 * the diffuse light of a cloud that absorbs fades at a rate of the diffusion
 * exponent's form, however faint the octave. Octave i also carries
 * (1 - e^(-0.625 D))^i, D the optical depth towards the light between the
 * sample and the point where the view entered the cloud: light has
 * scattered many times only where it has gone deep, and it runs out near
 * any face it can leave by, the shaded one included. A thin cloud is its
 * single scattering, and faces seen edge-on are not lit from deep inside.
 * Octave 0 is exact single scattering. The octaves cost exponentials,
 * never grid lookups.
 */
#ifndef ZEL_CLOUD_LIGHT_H
#define ZEL_CLOUD_LIGHT_H

#include "cloud/cloud_instance.h"

/* The octaves' absorption factor (kappa's 0.5) and how fast they grow
 * with depth (0.625 = 1/2 + 1/8: with a = 1/2 two of the octaves' own
 * exponentials give it), fitted with the octave defaults to the slab path
 * tracer (tests/cloud/fit_octaves.cpp). */
#define CLOUD_OCTAVE_ABSORPTION 0.5
#define CLOUD_OCTAVE_GROWTH 0.625

/* Phase value per channel of each octave at cosine mu: phase[3o + c]. The
 * bow is a single-scattering effect and joins the first octave only. */
void cloud_octave_phases(const cloud_instance *record, double mu, double *phase);

/* What the octave sum needs of a record, worked out once per march. */
struct octave_constants {
    int octaves;
    int power;            /* k when a = 1/k exactly (2..8), else 0 */
    double faintest;      /* a^(octaves-1) */
    double faintest_view; /* a^((octaves-1)/2) */
    double next_view;     /* a^((octaves-2)/2) */
    double a, root_a;
    double sky_weight[CLOUD_MAX_OCTAVES]; /* b^o / sum_o b^o */
    double kappa[3];                      /* per band; s_o = a^o + kappa, v_o = a^(o/2) + kappa for o > 0 */
    double slowest[3];                    /* the smallest v_o per band: how far the march must see */
    double sigma[3];
    double ambient[3];
    bool grey;           /* the bands' extinctions and albedos agree: one exponential serves all */
    bool growth_chained; /* a = 1/2: e^(-0.625 x) = e^(-x/2) e^(-x/8) from octave_transmittances */
};

void prepare_octaves(const cloud_instance *record, octave_constants *k);

/* exp(-a^o x) for o = 0 .. octaves-1 into e[o]: the sky's octaves. */
void octave_transmittances(const octave_constants &k, double x, double *e);

/* exp(-v_o x) without kappa (a^(o/2) x; o = 0 .. octaves-1) into e[o]:
 * towards the eye. */
void octave_view_transmittances(const octave_constants &k, double x, double *e);

/* What physical_source needs of the lights where the view entered the
 * cloud, from their extinction samples t[0..n-1] there: seven values a
 * light. */
enum { OCTAVE_ENTRY_VALUES = 7 };
void octave_entry(const octave_constants &k, const double *t, int n, double *entry);

/* Per light, the phase values of cloud_octave_phases times (b albedo)^o,
 * as the source wants them. */
void weighted_octave_phases(const cloud_instance *record, double mu, double *phase);

/*
 * Source density per channel (before the albedo, which the march applies
 * to the sum) at a sample of density rho, optical depth tau from the
 * segment's start and extinction samples t[0..n-1] towards the lights
 * (entry from octave_entry where the view entered the cloud), t_sky
 * straight up, with e_i the light's depth below that entry;
 * phase holds weighted_octave_phases per light and col three values per
 * light:
 *   rho sigma (A e^(-sigma tau) sum_o b^o e^(-a^o sigma t_sky) / sum_o b^o
 *              + 15 sum_i col_i sum_o (b albedo)^o phase_io
 *                e^(-s_o sigma t_i - v_o sigma tau) (1 - e^(-0.625 sigma |t_i - e_i|))^o)
 */
void physical_source(const octave_constants &k, double rho, double tau, const double *t, const double *entry,
                     double t_sky, int n, const double *phase, const double *col, double src[3]);

#endif
