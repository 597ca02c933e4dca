/*
 * The numerical core of the cloud: phase colour, grid sampling with the
 * lights' extinction, and the ray march with its refinement of the
 * intervals that carry most of the light. All in double precision.
 */
#ifndef ZEL_CLOUD_MARCH_H
#define ZEL_CLOUD_MARCH_H

#include "cloud/cloud_instance.h"

/* Most samples one march takes. */
enum { CLOUD_MAX_SAMPLES = 2499 };

/* Henyey-Greenstein at the record's asymmetry, plus the bow per channel. */
void cloud_phase_color(const cloud_instance *record, double mu, float phase[3]);

/* Moves phase value `phase` towards isotropic as the optical path x grows. */
double depth_blended_phase(double x, double phase);

/* Density at grid-space point p (thresholded); writes the extinction sample
 * of each of the n lights to t (zero without self-shadowing). */
double sample_cloud_grid(const cloud_instance *record, const double p[3], int n, double *t);

/* e^x of four values at once, as the march takes its exps: within two
 * units in the last place of std::exp, 0 where that would be below the
 * smallest normal double. */
void march_exps(const double x[4], double e[4]);

/* Sample count and step for a segment of length d along unit direction dir. */
void march_steps(const cloud_instance *record, const double dir[3], double d, int *count, double *step);

/*
 * Light leaving a segment from p0 along unit dir (grid space) of length d,
 * with `behind` arriving from its far end and n lights of colour col[3k..]
 * and scattering cosine mu[k]. When its work storage cannot be obtained,
 * `out` is `behind` unchanged.
 */
void march_cloud(const cloud_instance *record, const double p0[3], const double dir[3], const double behind[3], int n,
                 const double *col, const double *mu, double d, double out[3]);

#endif
