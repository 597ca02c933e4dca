/*
 * The wave-height grid file, as stored. One layout in two variants that
 * differ only in byte order and the width of a real:
 *
 *   native    magic 4598, little-endian, reals 8 bytes (double)
 *   portable  magic 4599, big-endian,    reals 4 bytes (float)
 *
 * Integers are 4 bytes and samples 4-byte floats in both. In file order:
 *
 *   magic
 *   header        nx ny | cell_x cell_y inv_cell_x inv_cell_y offset_x
 *                 offset_y | periodic_x periodic_y curvature | radius
 *   samples       nx * ny, row by row: (ix, iy) is iy * nx + ix
 *   wall count    0 .. GRID_MAX_WALLS, then per wall: px py dx dy (reals)
 *   layer count   0 .. GRID_MAX_LAYERS, then per layer:
 *     header      nx ny | cell_x cell_y inv_cell_x inv_cell_y | wrap mode
 *                 rotate | cos_angle sin_angle offset_x offset_y
 *     samples     nx * ny, as above
 *
 * Plain C, shared by the library's reader and the tools' reader and writer.
 */
#ifndef ZEL_GRID_LAYOUT_H
#define ZEL_GRID_LAYOUT_H

enum {
    GRID_MAGIC_NATIVE = 4598,   /* little-endian */
    GRID_MAGIC_PORTABLE = 4599, /* big-endian */
    GRID_MAX_WALLS = 100,
    GRID_MAX_LAYERS = 100,

    GRID_INT_BYTES = 4, /* magic, sizes, flags, counts */
    GRID_SAMPLE_BYTES = 4,
    GRID_NATIVE_REAL_BYTES = 8,
    GRID_PORTABLE_REAL_BYTES = 4,

    /* How many integers and reals each fixed part holds. */
    GRID_HEADER_INTS = 5,
    GRID_HEADER_REALS = 7,
    GRID_WALL_REALS = 4,
    GRID_LAYER_HEADER_INTS = 5,
    GRID_LAYER_HEADER_REALS = 8,

    /* Their sizes in bytes; the header's excludes the magic. */
    GRID_NATIVE_HEADER_BYTES = GRID_HEADER_INTS * GRID_INT_BYTES + GRID_HEADER_REALS * GRID_NATIVE_REAL_BYTES,
    GRID_PORTABLE_HEADER_BYTES = GRID_HEADER_INTS * GRID_INT_BYTES + GRID_HEADER_REALS * GRID_PORTABLE_REAL_BYTES,
    GRID_NATIVE_WALL_BYTES = GRID_WALL_REALS * GRID_NATIVE_REAL_BYTES,
    GRID_PORTABLE_WALL_BYTES = GRID_WALL_REALS * GRID_PORTABLE_REAL_BYTES,
    GRID_NATIVE_LAYER_HEADER_BYTES = GRID_LAYER_HEADER_INTS * GRID_INT_BYTES +
                                     GRID_LAYER_HEADER_REALS * GRID_NATIVE_REAL_BYTES,
    GRID_PORTABLE_LAYER_HEADER_BYTES = GRID_LAYER_HEADER_INTS * GRID_INT_BYTES +
                                       GRID_LAYER_HEADER_REALS * GRID_PORTABLE_REAL_BYTES
};

/* How a layer combines with the primary grid (its `mode` field). */
enum layer_mode_kind { LAYER_ADD_GRID = 0, LAYER_ADD_RADIAL = 1, LAYER_MUL_GRID = 2, LAYER_MUL_RADIAL = 3 };

#endif
