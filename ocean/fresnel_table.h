/*
 * Fresnel reflectance of the sea surface, tabulated per band into the
 * material's record over the signed incidence cosine.
 */
#ifndef ZEL_FRESNEL_TABLE_H
#define ZEL_FRESNEL_TABLE_H

#include "ocean/ocean_material.h"

/* Unpolarised Fresnel reflectance; theta from the upward normal, g the
 * index of the far side relative to the near side. */
float fresnel_reflectance(float theta, float g);
void build_fresnel_table(ocean_record *record);
/* Band reflectances for a signed cosine against the upward normal
 * (negative: arriving from the air); clamped to the table's ends. */
void fresnel_lookup(double cosine, double out[3], const ocean_record *record);

#endif
