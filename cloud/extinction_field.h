/*
 * Per-light extinction fields: at every grid node the density integral along
 * the straight path towards a parallel light, up to where the path leaves
 * the grid. Built by plane sweeps from the face nearest the light; sweeps
 * along the axes the light favours are blended by weight.
 */
#ifndef ZEL_EXTINCTION_FIELD_H
#define ZEL_EXTINCTION_FIELD_H

#include "cloud/cloud_instance.h"

struct plane_sample {
    double density; /* thresholded */
    double value;   /* interpolated plane-buffer value */
};

/* Interpolation on a plane across grid axis 0, 1 or 2 at the two in-plane
 * grid-space coordinates; taps outside the grid are skipped. The buffer is
 * laid out as a sweep's plane buffer for that axis. */
plane_sample sample_plane_x(const cloud_instance *record, int plane, double y, double z, const float *buffer);
plane_sample sample_plane_y(const cloud_instance *record, double x, int plane, double z, const float *buffer);
plane_sample sample_plane_z(const cloud_instance *record, double x, double y, int plane, const float *buffer);

/* Weight of the sweep along each axis for direction v (towards the light). */
void extinction_sweep_weights(const cloud_instance *record, const double v[3], double weights[3]);

/* Adds weight * (the sweep's integral) to every node of `field`. Returns 0
 * when its plane buffers cannot be obtained. */
int sweep_extinction(const cloud_instance *record, const double v[3], int axis, double weight, float *field);

/* v: unit grid-space vector from the cloud towards the light. Returns 0
 * when work buffers cannot be obtained. A zero v leaves the field zero. */
int build_extinction_field(const cloud_instance *record, const double v[3], float *field);

/* The same with the plain code (wide 0) or with the wider vectors where
 * the processor has them (1, what build_extinction_field takes): the same
 * field to the bit either way. */
int build_extinction_field_with(const cloud_instance *record, const double v[3], float *field, int wide);

#endif
