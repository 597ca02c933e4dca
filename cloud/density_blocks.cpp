/* The block grid of largest densities. */
#include "cloud/density_blocks.h"

#include <climits>
#include <cmath>

bool build_density_blocks(cloud_instance *r)
{
    r->block_max = nullptr;
    const int *n = r->grid_dims;
    int *b = r->block_dims;
    for (int a = 0; a < 3; ++a)
        b[a] = n[a] < 2 ? 0 : (n[a] - 2) / DENSITY_BLOCK_CELLS + 1;
    const size_t blocks = (size_t)b[0] * (size_t)b[1] * (size_t)b[2];
    if (blocks == 0 || blocks > (size_t)INT_MAX / sizeof(float) || r->density == nullptr)
        return false;
    r->block_max = (float *)mi_mem_allocate((int)(blocks * sizeof(float)));
    if (r->block_max == nullptr)
        return false;

    /* Block m along an axis holds cells m*B ... m*B+B-1, so its nodes are
     * m*B ... m*B+B: a node on a block face belongs to both neighbours.
     * Row by row of nodes along axis 2, each row folded into the blocks of
     * its (b0, b1) column of blocks, so every loop runs along memory. */
    const size_t s1 = (size_t)n[2], s0 = (size_t)n[1] * (size_t)n[2];
    for (int b0 = 0; b0 < b[0]; ++b0)
        for (int b1 = 0; b1 < b[1]; ++b1) {
            float *out = r->block_max + ((size_t)b0 * (size_t)b[1] + (size_t)b1) * (size_t)b[2];
            for (int b2 = 0; b2 < b[2]; ++b2)
                out[b2] = 0.0f;
            const int i_lo = b0 * DENSITY_BLOCK_CELLS, j_lo = b1 * DENSITY_BLOCK_CELLS;
            const int i_hi = i_lo + DENSITY_BLOCK_CELLS < n[0] - 1 ? i_lo + DENSITY_BLOCK_CELLS : n[0] - 1;
            const int j_hi = j_lo + DENSITY_BLOCK_CELLS < n[1] - 1 ? j_lo + DENSITY_BLOCK_CELLS : n[1] - 1;
            for (int i = i_lo; i <= i_hi; ++i)
                for (int j = j_lo; j <= j_hi; ++j) {
                    const float *row = r->density + (size_t)i * s0 + (size_t)j * s1;
                    for (int b2 = 0; b2 < b[2]; ++b2) {
                        const int k_lo = b2 * DENSITY_BLOCK_CELLS;
                        const int k_hi = k_lo + DENSITY_BLOCK_CELLS < n[2] - 1 ? k_lo + DENSITY_BLOCK_CELLS
                                                                               : n[2] - 1;
                        float m = out[b2];
                        for (int k = k_lo; k <= k_hi; ++k) {
                            const float d = row[k];
                            /* Not a number counts as infinitely dense. */
                            m = d != d ? HUGE_VALF : d > m ? d : m;
                        }
                        out[b2] = m;
                    }
                }
        }
    return true;
}

void release_density_blocks(cloud_instance *r)
{
    if (r->block_max != nullptr) {
        mi_mem_release(r->block_max);
        r->block_max = nullptr;
    }
}
