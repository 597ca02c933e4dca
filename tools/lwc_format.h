// Cloud density files: a big-endian header (three counts, a value range) and
// 16-bit codes, axis 2 (up) varying fastest; cloud/lwc_layout.h has the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/lwc_layout.h"
#include "tools/file_io.h"

namespace zel::tools {

// Liquid water in g/m³ on a dense grid in file axis order; (i, j, k) is element (i*ny + j)*nz + k.
struct DensityGrid {
    int nx = 0, ny = 0, nz = 0;
    std::vector<float> values;

    DensityGrid() = default;
    DensityGrid(int x, int y, int z) : nx(x), ny(y), nz(z), values(std::size_t(x) * y * z, 0.0f) {}
    std::size_t index(int i, int j, int k) const { return (std::size_t(i) * ny + j) * nz + k; }
    float &at(int i, int j, int k) { return values[index(i, j, k)]; }
    float at(int i, int j, int k) const { return values[index(i, j, k)]; }
};

// The file's contents as stored.
struct LwcFile {
    std::int32_t nx = 0, ny = 0, nz = 0;
    float lwc_min = 0.0f, lwc_max = 0.0f;
    std::vector<std::int16_t> codes;
    std::uint64_t trailing_bytes = 0;  // after the last sample; readers ignore them
};

// Larger grids than this (2 GiB of samples) are refused rather than loaded.
constexpr std::uint64_t lwc_max_samples = std::uint64_t(1) << 30;

// Quantises over [0, max]: empty space stays exactly zero after decoding.
// Refuses non-finite or negative densities.
LwcFile quantise(const DensityGrid &grid);
double decode(const LwcFile &file, std::int16_t code);
DensityGrid decode(const LwcFile &file);

Bytes encode_lwc(const LwcFile &file);
// Throws ToolError naming `name` for truncated input, non-positive or oversized counts.
LwcFile parse_lwc(const unsigned char *data, std::size_t size, const std::string &name);

LwcFile read_lwc(const std::string &path);
void write_lwc(const std::string &path, const DensityGrid &grid);

struct LwcStats {
    double min = 0, max = 0, mean = 0, nonzero_fraction = 0;
};
LwcStats decoded_stats(const LwcFile &file);

}  // namespace zel::tools
