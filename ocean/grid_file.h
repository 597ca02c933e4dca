/*
 * Wave-height grid files: one primary height grid, up to 100 mirror walls
 * and up to 100 secondary layers, in a native (little-endian, double reals)
 * or a portable (big-endian, float reals) variant of one layout. Both give
 * the same in-memory record.
 */
#ifndef ZEL_GRID_FILE_H
#define ZEL_GRID_FILE_H

#include <stdint.h>
#include <stdio.h>

#include "ocean/grid_layout.h"

struct displacement_grid {
    int32_t nx, ny;
    double cell_x, cell_y; /* stored; the sampling does not read them */
    double inv_cell[2];    /* cells per grid unit, x and y */
    double offset[2];      /* added to x, y before the lookup */
    float *samples;        /* nx * ny, sample (ix, iy) at iy * nx + ix */
    int32_t periodic_x, periodic_y, curvature;
    double radius;

    int32_t wall_count;
    double wall_px[GRID_MAX_WALLS], wall_py[GRID_MAX_WALLS];
    double wall_dx[GRID_MAX_WALLS], wall_dy[GRID_MAX_WALLS];

    int32_t layer_count;
    int32_t layer_nx[GRID_MAX_LAYERS], layer_ny[GRID_MAX_LAYERS];
    double layer_cell_x[GRID_MAX_LAYERS], layer_cell_y[GRID_MAX_LAYERS];
    double layer_inv_cell[GRID_MAX_LAYERS][2];
    int32_t layer_wrap[GRID_MAX_LAYERS], layer_mode[GRID_MAX_LAYERS], layer_rotate[GRID_MAX_LAYERS];
    double layer_cos[GRID_MAX_LAYERS], layer_sin[GRID_MAX_LAYERS];
    double layer_offset[GRID_MAX_LAYERS][2];
    float *layer_samples[GRID_MAX_LAYERS];
};

/* Loads `path` into `grid`, which must hold no arrays (fresh, or released
 * with release_grid_arrays). Returns 1 on success. On failure returns 0
 * after reporting why through mi_error, and leaves the grid empty: no
 * arrays, all counts 0. */
int read_grid_file(displacement_grid *grid, const char *path);

/* The native body (everything after the magic) from an open file, which it
 * closes in every case; `path` names the file in messages. Same result and
 * failure state as read_grid_file. */
int read_grid_native(FILE *file, displacement_grid *grid, const char *path);

/* Releases the primary array and those of layers 0 .. layer_count - 1, and
 * empties the grid so that a second call releases nothing. */
void release_grid_arrays(displacement_grid *grid);

#endif
