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
     * m*B ... m*B+B: a node on a block face belongs to both neighbours. */
    const size_t s1 = (size_t)n[2], s0 = (size_t)n[1] * (size_t)n[2];
    for (int b0 = 0; b0 < b[0]; ++b0)
        for (int b1 = 0; b1 < b[1]; ++b1)
            for (int b2 = 0; b2 < b[2]; ++b2) {
                const int lo[3] = {b0 * DENSITY_BLOCK_CELLS, b1 * DENSITY_BLOCK_CELLS, b2 * DENSITY_BLOCK_CELLS};
                int hi[3];
                for (int a = 0; a < 3; ++a)
                    hi[a] = lo[a] + DENSITY_BLOCK_CELLS < n[a] - 1 ? lo[a] + DENSITY_BLOCK_CELLS : n[a] - 1;
                float m = 0.0f;
                for (int i = lo[0]; i <= hi[0]; ++i)
                    for (int j = lo[1]; j <= hi[1]; ++j) {
                        const float *row = r->density + (size_t)i * s0 + (size_t)j * s1;
                        for (int k = lo[2]; k <= hi[2]; ++k) {
                            const float d = row[k];
                            if (d > m)
                                m = d;
                            else if (d != d)
                                m = HUGE_VALF;
                        }
                    }
                r->block_max[((size_t)b0 * (size_t)b[1] + (size_t)b1) * (size_t)b[2] + (size_t)b2] = m;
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
