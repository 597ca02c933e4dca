// Wave-height grid files in their two variants: native (little-endian, 8-byte
// reals) and portable (big-endian, 4-byte reals); ocean/grid_layout.h has the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ocean/grid_layout.h"
#include "tools/file_io.h"

namespace zel::tools {

enum class KtgVariant { native, portable };

// A single grid larger than this (1 GiB of samples) is refused.
constexpr std::uint64_t ktg_max_samples = std::uint64_t(1) << 28;

struct KtgWall {
    double px = 0, py = 0, dx = 1, dy = 0;  // a point on the line and its unit direction, grid units
};

struct KtgLayer {
    std::int32_t nx = 1, ny = 1;
    double cell_x = 1, cell_y = 1, inv_cell_x = 1, inv_cell_y = 1;
    std::int32_t wrap = 0, mode = LAYER_ADD_GRID, rotate = 0;
    double cos_angle = 1, sin_angle = 0, offset_x = 0, offset_y = 0;
    std::vector<float> samples;  // row by row: (ix, iy) is iy*nx + ix
};

struct KtgGrid {
    KtgVariant variant = KtgVariant::native;  // as read; the writer takes the variant separately
    std::int32_t nx = 0, ny = 0;
    double cell_x = 0, cell_y = 0;          // grid units per cell
    double inv_cell_x = 0, inv_cell_y = 0;  // cells per grid unit
    double offset_x = 0, offset_y = 0;      // grid units added before the lookup
    std::int32_t periodic_x = 1, periodic_y = 1;
    std::int32_t curvature = 0;  // 1: curved surface of `radius` grid units
    double radius = 0;
    std::vector<float> samples;  // heights in grid units, row by row
    std::vector<KtgWall> walls;
    std::vector<KtgLayer> layers;
};

// Throws ToolError when the grid cannot be stored: bad sizes, too many walls or
// layers, or (portable) a real beyond single precision.
Bytes encode_ktg(const KtgGrid &grid, KtgVariant variant);
// The size of that file, from the layout alone.
std::size_t ktg_encoded_bytes(const KtgGrid &grid, KtgVariant variant);
// Throws ToolError naming `name` for a wrong magic, truncated input, or counts
// outside the format (negative, zero sizes, more than 100 walls or layers).
KtgGrid parse_ktg(const unsigned char *data, std::size_t size, const std::string &name);

KtgGrid read_ktg(const std::string &path);
void write_ktg(const std::string &path, const KtgGrid &grid, KtgVariant variant);

// "<base>.<frame, at least four digits>.ktg", the name the displacement shader opens.
std::string ktg_frame_name(const std::string &base, int frame);

const char *variant_name(KtgVariant v);

}  // namespace zel::tools
