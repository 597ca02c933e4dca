// Writes wave-height grid files in either variant from plain content, for
// tests and tools. It writes exactly what it is given: counts that do not
// match the samples, or out-of-range counts, go into the file unchanged so
// that readers can be tested against them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ocean/grid_layout.h"

namespace gridfile {

enum class Variant { native, portable };

struct Wall {
    double px = 0, py = 0, dx = 1, dy = 0;
};

struct Layer {
    std::int32_t nx = 1, ny = 1;
    double cell_x = 1, cell_y = 1, inv_cell_x = 1, inv_cell_y = 1;
    std::int32_t wrap = 0, mode = 0, rotate = 0;
    double cos_angle = 1, sin_angle = 0, offset_x = 0, offset_y = 0;
    std::vector<float> samples{0.0f};
};

struct Content {
    std::int32_t nx = 1, ny = 1;
    double cell_x = 1, cell_y = 1, inv_cell_x = 1, inv_cell_y = 1, offset_x = 0, offset_y = 0;
    std::int32_t periodic_x = 1, periodic_y = 1, curvature = 0;
    double radius = 0;
    std::vector<float> samples{0.0f};  // row by row: (ix, iy) at iy * nx + ix
    std::vector<Wall> walls;
    std::vector<Layer> layers;
    std::optional<std::int32_t> wall_count;   // written instead of walls.size()
    std::optional<std::int32_t> layer_count;  // written instead of layers.size()
};

class Writer {
public:
    explicit Writer(Variant v) : variant_(v) {}

    void integer(std::int32_t v)
    {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        word(u, 4);
    }
    // Native reals are doubles; portable ones are rounded to float.
    void real(double v)
    {
        if (variant_ == Variant::portable) {
            sample(static_cast<float>(v));
            return;
        }
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        word(u, 8);
    }
    void sample(float v)
    {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        word(u, 4);
    }
    std::vector<unsigned char> &bytes() { return bytes_; }

private:
    void word(std::uint64_t u, int size)
    {
        for (int i = 0; i < size; ++i) {
            const int shift = variant_ == Variant::native ? 8 * i : 8 * (size - 1 - i);
            bytes_.push_back(static_cast<unsigned char>(u >> shift));
        }
    }
    Variant variant_;
    std::vector<unsigned char> bytes_;
};

inline std::vector<unsigned char> encode(const Content &c, Variant v)
{
    Writer w(v);
    w.integer(v == Variant::native ? GRID_MAGIC_NATIVE : GRID_MAGIC_PORTABLE);
    w.integer(c.nx);
    w.integer(c.ny);
    for (double r : {c.cell_x, c.cell_y, c.inv_cell_x, c.inv_cell_y, c.offset_x, c.offset_y})
        w.real(r);
    w.integer(c.periodic_x);
    w.integer(c.periodic_y);
    w.integer(c.curvature);
    w.real(c.radius);
    for (float s : c.samples)
        w.sample(s);
    w.integer(c.wall_count.value_or(static_cast<std::int32_t>(c.walls.size())));
    for (const Wall &wall : c.walls)
        for (double r : {wall.px, wall.py, wall.dx, wall.dy})
            w.real(r);
    w.integer(c.layer_count.value_or(static_cast<std::int32_t>(c.layers.size())));
    for (const Layer &l : c.layers) {
        w.integer(l.nx);
        w.integer(l.ny);
        for (double r : {l.cell_x, l.cell_y, l.inv_cell_x, l.inv_cell_y})
            w.real(r);
        w.integer(l.wrap);
        w.integer(l.mode);
        w.integer(l.rotate);
        for (double r : {l.cos_angle, l.sin_angle, l.offset_x, l.offset_y})
            w.real(r);
        for (float s : l.samples)
            w.sample(s);
    }
    return std::move(w.bytes());
}

}  // namespace gridfile
