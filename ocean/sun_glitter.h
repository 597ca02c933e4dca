/*
 * Glitter of one light on the sub-grid waves: the facets that mirror the
 * light into the view (or, from below, refract it to the viewer), with a
 * slope density centred on the resolved slope and restricted to the facets
 * the viewer sees.
 */
#ifndef ZEL_SUN_GLITTER_H
#define ZEL_SUN_GLITTER_H

#include "ocean/ocean_material.h"

enum { NORMAL_CDF_COUNT = 801 };

/* Standard normal distribution at -4 + 0.01 i. */
extern const float normal_cdf[NORMAL_CDF_COUNT];

/* Per band, the glitter radiance per unit of light colour. N: unit shading
 * normal (facing the ray), D: unit ray direction, L: unit direction of
 * travel of the light, all in world space; side +1 from the air, -1 from
 * the water. */
void sun_glitter(float out[3], const miVector *N, const miVector *D, const miVector *L, int side,
                 const ocean_record *record);

#endif
