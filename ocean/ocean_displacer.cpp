#include "ocean/ocean_displacer.h"

#include <cmath>
#include <cstdio>

#include "framework/lifecycle.h"
#include "framework/stencils.h"

/* One grid per render for every instance. The host runs init calls one at
 * a time, so the load is complete before anything shades. */
static displacement_grid ocean_grid;
static int grid_loaded;

/* Remainder truncated towards zero, moved into 0 .. n - 1. */
static inline int wrap_index(int i, int n)
{
    const int r = i % n;
    return r < 0 ? r + n : r;
}

/* Bilinear lookup of layer i; a tap outside a non-wrapping layer counts as
 * `outside` (0 for an additive layer, 1 for a multiplicative one). */
static double layer_grid(const displacement_grid *grid, int i, double X, double Y, double outside)
{
    const int nx = grid->layer_nx[i], ny = grid->layer_ny[i];
    const float *s = grid->layer_samples[i];
    int count, ix[4], iy[4];
    double w[4];
    bilinear_stencil(X, Y, grid->layer_inv_cell[i], &count, ix, iy, w);
    double sum = 0.0;
    for (int t = 0; t < count; ++t) {
        int cx = ix[t], cy = iy[t];
        if (grid->layer_wrap[i]) {
            cx = wrap_index(cx, nx);
            cy = wrap_index(cy, ny);
        } else if (cx < 0 || cx >= nx || cy < 0 || cy >= ny) {
            sum += w[t] * outside;
            continue;
        }
        sum += w[t] * s[(long)cy * nx + cx];
    }
    return sum;
}

/* Radial profile of layer i: its first row, by distance from the origin. */
static double layer_radial(const displacement_grid *grid, int i, double X, double Y, double outside)
{
    const int last = grid->layer_nx[i] - 1;
    const float *s = grid->layer_samples[i];
    const double r = std::sqrt(X * X + Y * Y);
    if (r >= last * grid->layer_cell_x[i])
        return outside;
    const double u = r * grid->layer_inv_cell[i][0];
    /* Just below the rim rounding can bring u to the last sample, where
     * k + 1 would lie past the profile; a NaN ends here too. */
    if (!(u < last))
        return s[last];
    if (u <= 0.0)
        return s[0];
    const int k = floor_index(u);
    const double f = u - k;
    return (1.0 - f) * s[k] + f * s[k + 1];
}

double layer_grid_add(const displacement_grid *grid, int i, double X, double Y)
{
    return layer_grid(grid, i, X, Y, 0.0);
}

double layer_radial_add(const displacement_grid *grid, int i, double X, double Y)
{
    return layer_radial(grid, i, X, Y, 0.0);
}

double layer_grid_mul(const displacement_grid *grid, int i, double X, double Y)
{
    return layer_grid(grid, i, X, Y, 1.0);
}

double layer_radial_mul(const displacement_grid *grid, int i, double X, double Y)
{
    return layer_radial(grid, i, X, Y, 1.0);
}

double grid_layers(const displacement_grid *grid, double x, double y, double *factor_out)
{
    double sum = 0.0, factor = 1.0;
    for (int i = 0; i < grid->layer_count; ++i) {
        const double X = x + grid->layer_offset[i][0];
        const double Y = y + grid->layer_offset[i][1];
        double Xr = X, Yr = Y;
        if (grid->layer_rotate[i]) {
            Xr = X * grid->layer_cos[i] - Y * grid->layer_sin[i];
            Yr = X * grid->layer_sin[i] + Y * grid->layer_cos[i];
        }
        switch ((unsigned)grid->layer_mode[i]) {
        case LAYER_ADD_GRID: sum += layer_grid_add(grid, i, Xr, Yr); break;
        case LAYER_ADD_RADIAL: sum += layer_radial_add(grid, i, Xr, Yr); break;
        case LAYER_MUL_GRID: factor *= layer_grid_mul(grid, i, Xr, Yr); break;
        case LAYER_MUL_RADIAL: factor *= layer_radial_mul(grid, i, Xr, Yr); break;
        default: break; /* unknown modes are ignored */
        }
    }
    *factor_out = factor;
    return sum;
}

double grid_surface(const displacement_grid *grid, double x, double y)
{
    /* Periodic in both directions whatever the file's flags say. */
    int count, ix[4], iy[4];
    double w[4];
    bilinear_stencil(x + grid->offset[0], y + grid->offset[1], grid->inv_cell, &count, ix, iy, w);
    double primary = 0.0;
    for (int t = 0; t < count; ++t)
        primary += w[t] * grid->samples[(long)wrap_index(iy[t], grid->ny) * grid->nx + wrap_index(ix[t], grid->nx)];
    double factor;
    const double added = grid_layers(grid, x, y, &factor);
    return (primary + added) * factor;
}

double grid_walls(const displacement_grid *grid, double x, double y)
{
    double sum = 0.0;
    for (int j = 0; j < grid->wall_count; ++j) {
        const double px = grid->wall_px[j], py = grid->wall_py[j];
        const double dx = grid->wall_dx[j], dy = grid->wall_dy[j];
        const double t = (x - px) * dx + (y - py) * dy;
        const double mx = 2.0 * (px + dx * t) - x;
        const double my = 2.0 * (py + dy * t) - y;
        sum += grid_surface(grid, mx, my);
    }
    return sum;
}

double grid_height(const displacement_grid *grid, double x, double y)
{
    double h = grid_surface(grid, x, y);
    if (grid->wall_count != 0)
        h += grid_walls(grid, x, y);
    /* The drop of a sphere of that radius, once, at the shaded point only. */
    if (grid->curvature == 1)
        h -= (x * x + y * y) * 0.5 / grid->radius;
    return h;
}

const displacement_grid *ocean_displacer_grid(void) { return &ocean_grid; }

ZEL_EXPORT void zel_ocean_displacer_init(miState *state, ocean_displacer_params *params,
                                         miBoolean *instance_init_request)
{
    if (shader_wide_init(params, instance_init_request)) {
        grid_loaded = 0;
        return;
    }
    /* Positions are divided by the scale: each instance's own must serve. */
    if (!(std::isfinite(params->scale) && params->scale > 0.0f)) {
        mi_error("zel_ocean_displacer: scale is %g, it must be a finite number greater than 0 \n",
                 (double)params->scale);
        end_process(1);
    }
    if (grid_loaded)
        return;
    grid_loaded = 1;

    const char *base = params->base_name != nullptr ? params->base_name : "";
    const int frame = state->camera->frame;
    char path[GRID_PATH_BYTES];
    /* At least four digits, zero-filled: frame 7 is 0007, 12345 stays. */
    const int length = std::snprintf(path, sizeof path, "%s.%.4d.ktg", base, frame);
    if (length < 0 || length >= (int)sizeof path) {
        mi_error("grid file name of %d characters is too long: at most %d fit \n", length, (int)sizeof path - 1);
        mi_error("unable to process file %s.%.4d.ktg\n", base, frame);
        end_process(1);
    }
    /* A host that skipped the last shader-wide exit would otherwise leave
     * the previous frame's arrays behind. */
    release_grid_arrays(&ocean_grid);
    if (!read_grid_file(&ocean_grid, path)) {
        mi_error("unable to process file %s\n", path);
        end_process(1);
    }
    if (params->delete_after_load)
        std::remove(path); /* a file that cannot be removed is left as it is */
}

ZEL_EXPORT void zel_ocean_displacer_exit(miState *state, ocean_displacer_params *params)
{
    (void)state;
    if (params != nullptr)
        return;
    /* Empties the record too, so an exit after no fresh load releases
     * nothing. */
    release_grid_arrays(&ocean_grid);
}

ZEL_EXPORT miBoolean zel_ocean_displacer(miScalar *result, miState *state, ocean_displacer_params *params)
{
    if (ocean_grid.samples == nullptr) {
        /* No grid loaded in this render: leave the surface where it is. */
        *result = 0.0f;
        return miFALSE;
    }
    miVector world;
    mi_point_to_world(state, &world, &state->point);
    const double scale = params->scale;
    const double x = world.x / scale;
    const double y = -(world.z / scale);
    *result = (float)(scale * grid_height(&ocean_grid, x, y));
    return miTRUE;
}
