/*
 * Reflectance of a patch roughened by sub-grid waves, seen from above:
 * the mean Fresnel reflectance of the facets the viewer sees, tabulated
 * over the incidence cosine (as a place within its range), the squared
 * tangent of the resolved tilt and the view's zenith cosine.
 */
#ifndef ZEL_ROUGH_TABLE_H
#define ZEL_ROUGH_TABLE_H

#include "ocean/ocean_material.h"

void init_rough_axes(ocean_record *record);
/* Least and greatest cosine between the view (zenith cosine mu_v) and a
 * normal of squared tilt tangent tau over all azimuths, each at least 0. */
void incidence_range(double mu_v, double tau, double *lo, double *hi);
void rough_patch_reflectance(double mu_i, double tau, double mu_v, double out[3], const ocean_record *record);
void build_rough_table(ocean_record *record);
void rough_lookup(double mu_i, double mu_v, double tau, double out[3], const ocean_record *record);

#endif
