/* Displacement shader of the sea plane: heights from the frame's
 * wave-height grid file, loaded once per render and shared by every
 * instance, each with its own scale. */
#ifndef ZEL_OCEAN_DISPLACER_H
#define ZEL_OCEAN_DISPLACER_H

#include "framework/export.h"
#include "framework/host_interface.h"
#include "ocean/grid_file.h"

struct ocean_displacer_params {
    miInteger reserved;
    miBoolean delete_after_load; /* remove the grid file once loaded */
    const char *base_name;       /* files are "<base_name>.<frame>.ktg" */
    miScalar scale;              /* world units per grid unit */
};

/* The path buffer, terminating zero included. */
enum { GRID_PATH_BYTES = 1024 };

ZEL_EXPORT void zel_ocean_displacer_init(miState *state, ocean_displacer_params *params,
                                         miBoolean *instance_init_request);
ZEL_EXPORT void zel_ocean_displacer_exit(miState *state, ocean_displacer_params *params);
/* Writes the displacement along the normal to *result, the scalar result
 * a host reads for a displacement shader, and nothing else. */
ZEL_EXPORT miBoolean zel_ocean_displacer(miScalar *result, miState *state, ocean_displacer_params *params);

/* The height function, in grid units at grid point (x, y). */
double grid_height(const displacement_grid *grid, double x, double y);
/* Primary grid (periodic) with its layers. */
double grid_surface(const displacement_grid *grid, double x, double y);
/* Sum of the additive layers; the product of the multiplicative ones goes
 * to *factor_out. */
double grid_layers(const displacement_grid *grid, double x, double y, double *factor_out);
/* Sum of the surface at the mirror images of (x, y) in every wall. */
double grid_walls(const displacement_grid *grid, double x, double y);

/* Layer i at layer coordinates (X, Y), after its offset and rotation. */
double layer_grid_add(const displacement_grid *grid, int i, double X, double Y);
double layer_radial_add(const displacement_grid *grid, int i, double X, double Y);
double layer_grid_mul(const displacement_grid *grid, int i, double X, double Y);
double layer_radial_mul(const displacement_grid *grid, int i, double X, double Y);

/* The shared record, for diagnostics and tests. */
const displacement_grid *ocean_displacer_grid(void);

#endif
