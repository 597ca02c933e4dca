/*
 * Numbers every family shares. Plain C, for the library, zelray and the
 * tools alike.
 */
#ifndef ZEL_CONSTANTS_H
#define ZEL_CONSTANTS_H

/* A light's colour is relative: the irradiance it brings is 15 x colour,
 * the one convention all shaders and zelray's built-in diffuse light by. */
#define ZEL_LIGHT_SCALE 15.0

#define ZEL_PI 3.14159265358979323846
#define ZEL_SQRT_2PI 2.50662827463100050242

#endif
