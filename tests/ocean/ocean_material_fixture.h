// Shared helpers of the ocean material tests: a parameter block with the
// usual sea values, a record filled by the set-up, and a fixture that
// always releases the shared record so that no test sees another's.
#pragma once

#include <cmath>
#include <memory>

#include "ocean/ocean_material.h"
#include "support/host_test.h"

// Directions in double precision for building rays and facets.
struct V3 {
    double x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 unit(V3 a) { return (1 / std::sqrt(dot(a, a))) * a; }
inline miVector mv(V3 a) { return {(float)a.x, (float)a.y, (float)a.z}; }

inline ocean_params sea_params()
{
    ocean_params p{};
    p.reserved = 0x5eed;
    p.ior = {1.333f, 1.333f, 1.333f, 9.0f};
    p.grid_spacing = 1.0f;
    p.wave_height = 0.25f;
    p.glitter = miTRUE;
    p.reserved_b = -7;
    p.glitter_shadows = miFALSE;
    p.trace = miTRUE;
    p.trace_up = miFALSE;
    p.trace_down = miFALSE;
    p.trace_both = miTRUE;
    p.reserved_c = 99;
    p.rough_table = miFALSE;
    p.water_type = 1;
    p.water_color = {0.2f, 0.4f, 0.6f, 1.0f};
    p.i_lights = 0;
    p.n_lights = 0;
    p.lights = nullptr;
    p.min_wavelength = 0.01f;
    p.instance_index = -3;
    p.units_per_metre = 1.0f;
    return p;
}

// A record filled by the set-up alone, outside the lifecycle.
inline std::unique_ptr<ocean_record> setup_record(const ocean_params &p)
{
    std::unique_ptr<ocean_record> r(new ocean_record{});
    EXPECT_EQ(ocean_setup(&p, r.get()), 1);
    return r;
}

class OceanTest : public HostTest {
protected:
    void TearDown() override { zel_ocean_shader_exit(nullptr, nullptr); }
};
