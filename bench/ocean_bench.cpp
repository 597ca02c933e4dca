// Cost of the ocean material per call, of its glitter, of the rough-table
// build that runs once per render, and of the Fresnel table lookup against
// evaluating the Fresnel formula directly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "framework/binding.h"
#include "ocean/ocean_material.h"
#include "ocean/rough_table.h"
#include "ocean/sun_glitter.h"
#include "test_host/test_host.h"

namespace {

ocean_params sea(bool rough)
{
    ocean_params p{};
    p.ior = {1.331f, 1.333f, 1.336f, 0};
    p.grid_spacing = 1.0f;
    p.wave_height = 0.25f;
    p.glitter = miTRUE;
    p.trace = miFALSE;
    p.rough_table = rough ? miTRUE : miFALSE;
    p.water_type = 2;
    p.min_wavelength = 0.01f;
    p.units_per_metre = 1.0f;
    return p;
}

miVector unit(double x, double y, double z)
{
    const double n = std::sqrt(x * x + y * y + z * z);
    return {(float)(x / n), (float)(y / n), (float)(z / n)};
}

// Eye rays over a patch of gently tilted normals, near the sun's mirror.
struct Rays {
    std::vector<miVector> dirs, normals;
    explicit Rays(int n)
    {
        for (int i = 0; i < n; ++i) {
            const double a = 0.7 * std::sin(i * 0.37), b = 0.3 * std::cos(i * 0.91);
            dirs.push_back(unit(0.6 + 0.2 * a, -0.7, 0.1 + 0.2 * b));
            normals.push_back(unit(0.1 * b, 1.0, 0.1 * a));
        }
    }
};

void shade_calls(benchmark::State &bm, bool rough)
{
    testhost::reset();
    DLL_SetModuleHandle(testhost::module_handle());
    testhost::add_light(7, unit(-0.6, -0.6, -0.1), {1, 0.95, 0.9, 1});
    testhost::script_trace("environment", [](miColor *c, miState *, const miVector *) {
        *c = {0.3f, 0.5f, 0.8f, 1};
        return miTRUE;
    });
    miTag lights[1] = {7};
    ocean_params p = sea(rough);
    p.i_lights = 0;
    p.n_lights = 1;
    p.lights = lights;
    miBoolean request;
    zel_ocean_shader_init(nullptr, nullptr, &request);
    zel_ocean_shader_init(nullptr, &p, nullptr);

    const Rays rays(1024);
    std::vector<miVector> dirs, normals;
    for (size_t i = 0; i < rays.dirs.size(); ++i) {
        const miVector d = testhost::world_vector_to_internal(rays.dirs[i]);
        dirs.push_back(unit(d.x, d.y, d.z));
        const miVector n = testhost::world_vector_to_internal(rays.normals[i]);
        normals.push_back(unit(n.x, n.y, n.z));
    }
    testhost::State st;
    st->volume = 1;
    st->refraction_volume = 2;
    size_t i = 0;
    for (auto _ : bm) {
        st->dir = dirs[i];
        st->normal = normals[i];
        st->marker = 0;
        miColor result{0, 0, 0, 0};
        benchmark::DoNotOptimize(zel_ocean_shader(&result, st.get(), &p));
        benchmark::DoNotOptimize(result);
        i = (i + 1) & 1023;
    }
    zel_ocean_shader_exit(nullptr, nullptr);
}

void BM_ocean_shader_smooth(benchmark::State &bm) { shade_calls(bm, false); }
void BM_ocean_shader_rough(benchmark::State &bm) { shade_calls(bm, true); }

std::unique_ptr<ocean_record> record(bool rough)
{
    std::unique_ptr<ocean_record> r(new ocean_record{});
    const ocean_params p = sea(rough);
    ocean_setup(&p, r.get());
    return r;
}

void glitter_calls(benchmark::State &bm, bool equal_ior)
{
    auto r = record(false);
    if (equal_ior) {
        r->ior[0] = r->ior[2] = r->ior[1];
    }
    const Rays rays(1024);
    const miVector l = unit(-0.6, -0.6, -0.1);
    size_t i = 0;
    for (auto _ : bm) {
        float out[3];
        sun_glitter(out, &rays.normals[i], &rays.dirs[i], &l, 1, r.get());
        benchmark::DoNotOptimize(out);
        i = (i + 1) & 1023;
    }
}

// Three refractive indices: one pass per band; equal ones share a pass.
void BM_sun_glitter(benchmark::State &bm) { glitter_calls(bm, false); }
void BM_sun_glitter_equal_ior(benchmark::State &bm) { glitter_calls(bm, true); }

void BM_build_rough_table(benchmark::State &bm)
{
    auto r = record(false);
    init_rough_axes(r.get());
    for (auto _ : bm) {
        build_rough_table(r.get());
        benchmark::DoNotOptimize(r->rough_reflectance[100]);
    }
}

std::vector<double> cosines()
{
    std::vector<double> c;
    for (int i = 0; i < 1024; ++i)
        c.push_back(-1.0 + 2.0 * ((i * 617) % 1024 + 0.5) / 1024.0);
    return c;
}

void BM_fresnel_lookup(benchmark::State &bm)
{
    const auto r = record(false);
    const std::vector<double> c = cosines();
    size_t i = 0;
    for (auto _ : bm) {
        double out[3];
        fresnel_lookup(c[i], out, r.get());
        benchmark::DoNotOptimize(out);
        i = (i + 1) & 1023;
    }
}

// The same three band values without the table.
void BM_fresnel_direct(benchmark::State &bm)
{
    const auto r = record(false);
    const std::vector<double> c = cosines();
    size_t i = 0;
    for (auto _ : bm) {
        const float theta = (float)std::fabs(std::acos(c[i]));
        float out[3];
        for (int k = 0; k < 3; ++k)
            out[k] = fresnel_reflectance(theta, c[i] > 0 ? 1.0f / r->ior[k] : r->ior[k]);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & 1023;
    }
}

}  // namespace

BENCHMARK(BM_ocean_shader_smooth);
BENCHMARK(BM_ocean_shader_rough);
BENCHMARK(BM_sun_glitter);
BENCHMARK(BM_sun_glitter_equal_ior);
BENCHMARK(BM_build_rough_table)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_fresnel_lookup);
BENCHMARK(BM_fresnel_direct);
