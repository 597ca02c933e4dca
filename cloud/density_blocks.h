/*
 * Largest density per block of grid cells, so the march can step over
 * empty space without touching the density grid or the fields. Built at
 * set-up from the loaded grid; the march asks it before every sample.
 */
#ifndef ZEL_DENSITY_BLOCKS_H
#define ZEL_DENSITY_BLOCKS_H

#include <cmath>

#include "cloud/cloud_instance.h"
#include "framework/stencils.h"

/* Cells per block edge. */
enum { DENSITY_BLOCK_CELLS = 4 };

/* Fills the record's block grid: per block, the largest density of the
 * nodes its cells touch, at least 0 (+inf when one of them is not a
 * number). Returns false, leaving the record without blocks, when its
 * memory cannot be obtained. */
bool build_density_blocks(cloud_instance *record);

void release_density_blocks(cloud_instance *record);

/*
 * True when every tap of the trilinear stencil based at cell (i, j, k)
 * (floor of the grid coordinates, each in -1 ... N-1) lies in a block whose
 * densities cannot add up to the threshold, so the sample is empty.
 */
static inline bool density_block_is_empty(const cloud_instance *r, int i, int j, int k)
{
    if (r->block_max == nullptr)
        return false;
    const int *dims = r->grid_dims;
    const int c[3] = {i < 0             ? 0
                      : i > dims[0] - 2 ? dims[0] - 2
                                        : i,
                      j < 0             ? 0
                      : j > dims[1] - 2 ? dims[1] - 2
                                        : j,
                      k < 0             ? 0
                      : k > dims[2] - 2 ? dims[2] - 2
                                        : k};
    const int *b = r->block_dims;
    const size_t block =
        ((size_t)(c[0] / DENSITY_BLOCK_CELLS) * (size_t)b[1] + (size_t)(c[1] / DENSITY_BLOCK_CELLS)) * (size_t)b[2] +
        (size_t)(c[2] / DENSITY_BLOCK_CELLS);
    return r->block_max[block] < r->density_threshold;
}

/*
 * For a sample at grid coordinates g (cell (i, j, k) = their floor) in an
 * empty block: how many of the next samples, each dg further on, certainly
 * stay in that block (or leave the grid, which is as empty), at most
 * `limit`. A small margin leaves out a sample that might reach the next
 * block only by rounding of the position added up step by step.
 */
static inline int density_block_steps(const cloud_instance *r, int i, int j, int k, const double g[3],
                                      const double dg[3], int limit)
{
    const int cell[3] = {i, j, k};
    double steps = (double)limit;
    for (int a = 0; a < 3; ++a) {
        if (dg[a] == 0.0)
            continue;
        const int last_cell = r->grid_dims[a] - 2;
        const int c = cell[a] < 0 ? 0 : cell[a] > last_cell ? last_cell : cell[a];
        const int b = c / DENSITY_BLOCK_CELLS;
        double room;
        if (dg[a] > 0.0) {
            if (b == r->block_dims[a] - 1)
                continue; /* beyond the last block is outside the grid */
            room = (double)((b + 1) * DENSITY_BLOCK_CELLS) - g[a];
        } else {
            if (b == 0)
                continue;
            room = g[a] - (double)(b * DENSITY_BLOCK_CELLS);
        }
        const double s = (room - 1e-4) / std::fabs(dg[a]);
        if (s < steps)
            steps = s;
    }
    return steps < 1.0 ? 0 : (int)steps;
}

#endif
