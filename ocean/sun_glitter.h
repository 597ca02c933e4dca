/*
 * Glitter of one light on the sub-grid waves: the facets that mirror the
 * light into the view or, from below, refract it to the viewer, with a
 * slope density centred on the resolved slope. From below it is the
 * microfacet transmission of the Gaussian slopes: the half-vector facet's
 * density, the refraction Jacobian (with the n^2 gain of radiance in the
 * water), Smith shadowing and the facet's Fresnel transmittance.
 */
#ifndef ZEL_SUN_GLITTER_H
#define ZEL_SUN_GLITTER_H

#include "ocean/ocean_material.h"

/* The view ray D, arriving from the water, refracted into the air through a
 * patch of slopes (zx, zz) with refractive index n of the water: T is unit
 * length, on the air side. Returns 0 (T untouched) on total internal
 * reflection. */
int glitter_refracted_view(const miVector *D, float zx, float zz, double n, double T[3]);

/* Per band, the glitter radiance per unit of light colour (the light's
 * irradiance across its beam). N: unit shading
 * normal (facing the ray), D: unit ray direction, L: unit direction of
 * travel of the light, all in world space; side +1 from the air, -1 from
 * the water. */
void sun_glitter(float out[3], const miVector *N, const miVector *D, const miVector *L, int side,
                 const ocean_record *record);

#endif
