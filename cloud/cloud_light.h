/*
 * The cloud's light in physical units: the scattering albedo, extinction
 * per unit of liquid water, a two-lobe phase function and the octave sum
 * that stands in for multiple scattering. Octave i adds b^i times single
 * scattering with the extinction on the path to the light scaled by a^i
 * and the lobes' asymmetries by c^i; the view path keeps the full
 * extinction, so the octaves cost exponentials, never grid lookups.
 */
#ifndef ZEL_CLOUD_LIGHT_H
#define ZEL_CLOUD_LIGHT_H

#include "cloud/cloud_instance.h"

/* Irradiance per unit of light colour, as every shader of the library
 * lights. */
#define CLOUD_LIGHT_SCALE 15.0

/* Phase value per channel of each octave at cosine mu: phase[3o + c]. The
 * bow is a single-scattering effect and joins the first octave only. */
void cloud_octave_phases(const cloud_instance *record, double mu, double *phase);

/* exp(-a^o x) for o = 0 .. octaves-1 into e[o]. */
void octave_transmittances(const cloud_instance *record, double x, double *e);

/*
 * Source density per channel (before the albedo, which the march applies
 * to the sum) at a sample of density rho, optical depth tau from the
 * segment's start and extinction samples t[0..n-1] towards the lights,
 * t[n] straight up (the sky); phase holds octaves*3 values per light and
 * col three per light:
 *   rho sigma e^(-sigma tau) (A sum_o b^o e^(-a^o sigma t_sky) / sum_o b^o
 *                             + 15 sum_i col_i sum_o b^o phase_io e^(-a^o sigma t_i))
 */
void physical_source(const cloud_instance *record, double rho, double tau, const double *t, int n,
                     const double *phase, const double *col, double src[3]);

#endif
