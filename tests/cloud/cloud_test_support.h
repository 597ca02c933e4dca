// Fixtures of the cloud tests: a writer for density files and records
// built by hand over a density grid the test owns.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/cloud_instance.h"
#include "cloud/density_blocks.h"

namespace cloudtest {

inline void put_be32(std::vector<unsigned char> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((unsigned char)(v >> shift));
}

inline uint32_t float_bits(float f)
{
    uint32_t v;
    static_assert(sizeof v == sizeof f, "");
    __builtin_memcpy(&v, &f, 4);
    return v;
}

// A density file: header, range, then the codes as given (axis 2 fastest).
inline std::vector<unsigned char> lwc_bytes(int32_t nx, int32_t ny, int32_t nz, float lo, float hi,
                                            const std::vector<int16_t> &codes)
{
    std::vector<unsigned char> out;
    put_be32(out, (uint32_t)nx);
    put_be32(out, (uint32_t)ny);
    put_be32(out, (uint32_t)nz);
    put_be32(out, float_bits(lo));
    put_be32(out, float_bits(hi));
    for (int16_t c : codes) {
        out.push_back((unsigned char)((uint16_t)c >> 8));
        out.push_back((unsigned char)((uint16_t)c & 0xff));
    }
    return out;
}

// Codes for every sample, from a function of the sample's indices.
inline std::vector<int16_t> codes_for(int nx, int ny, int nz, const std::function<int16_t(int, int, int)> &code)
{
    std::vector<int16_t> out;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k)
                out.push_back(code(i, j, k));
    return out;
}

// Density that code s stands for, straight from the format's definition.
inline double decoded(int s, double lo, double hi) { return lo + (hi - lo) * (s + 32768.0) / 65535.0; }

// A record over a grid the fixture owns, as set-up would leave it for the
// given counts and cell sizes (grid-axis order). Channels: red, green, blue.
struct GridCloud {
    cloud_instance rec{};
    std::vector<float> density;
    std::vector<std::vector<float>> fields;
    std::vector<float *> field_pointers;

    GridCloud(int n0, int n1, int n2, double h0, double h1, double h2)
    {
        const int n[3] = {n0, n1, n2};
        const double h[3] = {h0, h1, h2};
        for (int a = 0; a < 3; ++a) {
            rec.grid_dims[a] = rec.res[a] = n[a];
            rec.cell[a] = h[a];
            rec.inv_cell[a] = 1.0 / h[a];
            rec.size[a] = (float)(h[a] * (n[a] - 1));
            rec.axis_scale[a] = 1.0;
        }
        density.assign((size_t)n0 * n1 * n2, 0.0f);
        rec.density = density.data();
        rec.refine_step = 1.0f;
        rec.tau_cut = 1e8f;
        set_extinction(1, 1, 1);
        rec.scatter_color = miColor{1, 1, 1, 1};
        rec.ambient_color = miColor{0, 0, 0, 1};
    }
    ~GridCloud() { release_density_blocks(&rec); }
    GridCloud(const GridCloud &) = delete;
    GridCloud &operator=(const GridCloud &) = delete;

    size_t index(int i0, int i1, int i2) const
    {
        return ((size_t)i0 * rec.grid_dims[1] + i1) * rec.grid_dims[2] + i2;
    }
    float &at(int i0, int i1, int i2) { return density[index(i0, i1, i2)]; }

    // Node position in grid space.
    double x(int axis, int i) const { return i * rec.cell[axis]; }

    void fill(const std::function<double(double, double, double)> &f)
    {
        for (int i = 0; i < rec.grid_dims[0]; ++i)
            for (int j = 0; j < rec.grid_dims[1]; ++j)
                for (int k = 0; k < rec.grid_dims[2]; ++k)
                    at(i, j, k) = (float)f(x(0, i), x(1, j), x(2, k));
    }

    void set_extinction(double r, double g, double b)
    {
        rec.extinction[0] = (float)r;
        rec.extinction[1] = (float)g;
        rec.extinction[2] = (float)b;
    }

    // Self-shadowing with one field per light, each filled by f(light, x, y, z).
    void set_fields(int lights, const std::function<double(int, double, double, double)> &f)
    {
        fields.assign(lights, std::vector<float>(density.size(), 0.0f));
        field_pointers.clear();
        for (int l = 0; l < lights; ++l) {
            for (int i = 0; i < rec.grid_dims[0]; ++i)
                for (int j = 0; j < rec.grid_dims[1]; ++j)
                    for (int k = 0; k < rec.grid_dims[2]; ++k)
                        fields[l][index(i, j, k)] = (float)f(l, x(0, i), x(1, j), x(2, k));
            field_pointers.push_back(fields[l].data());
        }
        rec.n_lights = lights;
        rec.self_shadow = miTRUE;
        rec.extinction_fields = field_pointers.data();
    }

    // The empty-space blocks, as set-up builds them from the loaded grid
    // (call after the density is final; memory from the host).
    void build_blocks()
    {
        release_density_blocks(&rec);
        build_density_blocks(&rec);
    }

    std::vector<float> empty_field() const { return std::vector<float>(density.size(), -1.0f); }
};

}  // namespace cloudtest
