// What the sea's displacement does with a wave grid that loads: sampled at
// awkward points (cell edges, the tile's wrap, far out, not finite), every
// lookup stays inside the arrays, and where the lookup is an ordinary blend
// of four samples the height lies within the samples' range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "framework/binding.h"
#include "fuzz/memory_file.h"
#include "ocean/grid_file.h"
#include "ocean/ocean_displacer.h"
#include "test_host/test_host.h"

namespace {

// Points in grid units along one axis of a grid with `inv_cell` cells per
// unit, `n` samples and lookup offset `offset`.
std::vector<double> awkward(double inv_cell, int n, double offset)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> out = {0.0, -0.0, 1e-300, -1e-300, 4.9e-324, 0.5,  -0.5,
                               1e9, -1e9, 1e300,  -1e300,  inf,      -inf, std::numeric_limits<double>::quiet_NaN()};
    if (std::isfinite(inv_cell) && inv_cell != 0) {
        const double cell = 1.0 / inv_cell;
        for (double k :
             {-1.0, 1.0, (double)n - 1, (double)n, (double)n + 0.5, -(double)n, 2147483646.0, -2147483647.0})
            out.push_back(k * cell - offset);
        // Just below and above a cell edge.
        out.push_back(std::nextafter(cell, 0.0) - offset);
        out.push_back(std::nextafter(cell, inf) - offset);
    }
    return out;
}

bool ordinary(double x, double offset, double inv_cell)
{
    const double g = (x + offset) * inv_cell;
    return std::isfinite(g) && std::fabs(g) < 1e9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool bound = false;
    if (!bound) {
        testhost::reset();
        DLL_SetModuleHandle(testhost::module_handle());
        bound = true;
    }
    static auto grid = std::make_unique<displacement_grid>();
    static zelfuzz::MemoryFile file("sample.ktg");
    file.fill(data, size);
    testhost::clear_messages();
    if (!read_grid_file(grid.get(), file.path().c_str()))
        return 0;

    const displacement_grid &g = *grid;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool finite = true;
    for (long k = 0; k < (long)g.nx * g.ny; ++k) {
        finite = finite && std::isfinite(g.samples[k]);
        lo = std::fmin(lo, g.samples[k]);
        hi = std::fmax(hi, g.samples[k]);
    }
    const std::vector<double> xs = awkward(g.inv_cell[0], g.nx, g.offset[0]);
    const std::vector<double> ys = awkward(g.inv_cell[1], g.ny, g.offset[1]);
    volatile double sink = 0;
    for (double x : xs)
        for (double y : ys) {
            sink = sink + grid_height(&g, x, y);
            // Only the primary grid, blended from four of its samples.
            if (g.layer_count == 0 && finite && ordinary(x, g.offset[0], g.inv_cell[0]) &&
                ordinary(y, g.offset[1], g.inv_cell[1])) {
                const double h = grid_surface(&g, x, y);
                const double slack = 1e-6 * std::fmax(std::fabs(lo), std::fabs(hi));
                if (!(h >= lo - slack && h <= hi + slack))
                    __builtin_trap();
            }
        }
    // Each layer at its own edges: its first and last cells, past them, and
    // the rim of a radial profile, just inside and just outside.
    for (int i = 0; i < g.layer_count; ++i) {
        const double inv = g.layer_inv_cell[i][0], cell = g.layer_cell_x[i];
        const double ox = g.layer_offset[i][0], oy = g.layer_offset[i][1];
        std::vector<double> along = awkward(inv, g.layer_nx[i], ox);
        const double rim = (g.layer_nx[i] - 1) * cell;
        for (double r : {rim, std::nextafter(rim, 0.0), std::nextafter(rim, std::numeric_limits<double>::infinity())})
            along.push_back(r - ox);
        for (double x : along)
            sink = sink + grid_height(&g, x, x + ox - oy) + grid_height(&g, x, -oy);
    }
    (void)sink;
    release_grid_arrays(grid.get());
    if (testhost::live_blocks() != 0)
        __builtin_trap();
    return 0;
}
