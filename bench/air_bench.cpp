// zel_air_shader per call against brute-force quadrature of the same ray
// (the baseline, measured in the same run): eye rays with one or four
// lights, molecules-only and aerosol records, finite and endless segments.
//
// Arguments of each case: lights, aerosol (0/1), finite (0/1).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "air/air_reference.h"
#include "air/air_shader.h"
#include "framework/binding.h"
#include "test_host/test_host.h"

namespace {

const double U = 2.0;
const miVector light_dirs[4] = {{0.3f, -0.8f, 0.4f}, {-0.5f, -0.3f, 0.2f}, {0.1f, -0.2f, -0.9f}, {0.7f, -0.6f, 0.0f}};
const miVector eye_dir = {0.4f, 0.15f, -0.8f};
const double eye_height = 50.0;     // metres above the ground
const double finite_length = 7000;  // metres, when the ray hits something

struct Scene {
    air_params params{};
    std::vector<miTag> tags;
    testhost::State state;
    air_instance record{};
};

air_vector unit(const miVector &v)
{
    const double n = std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

void set_up(Scene &s, int lights, bool aerosol, bool finite)
{
    testhost::reset();
    DLL_SetModuleHandle(testhost::module_handle());
    s.tags.clear();
    for (int i = 0; i < lights; ++i) {
        testhost::add_light((miTag)(10 + i), light_dirs[i], {1.0f, 0.9f, 0.8f, 1.0f});
        s.tags.push_back((miTag)(10 + i));
    }
    air_params &p = s.params;
    p = air_params{};
    p.aerosol_on = aerosol;
    p.aerosol_distance = (float)(15000 * U);
    p.aerosol_height = (float)(1500 * U);
    p.aerosol_color = {0.8f, 1.0f, 1.2f, 1.0f};
    p.aerosol_peaking = 0.15f;
    p.scatter_exponent = 4.1f;
    p.sun_max = 1000.0f;
    p.sun_size = 1.0f;
    p.units_per_metre = (float)U;
    p.n_lights = lights;
    p.lights = s.tags.data();
    miBoolean request = miFALSE;
    zel_air_shader_init(nullptr, nullptr, &request);
    zel_air_shader_init(nullptr, &p, &request);
    air_setup(&p, &s.record);

    const air_vector d = unit(testhost::world_vector_to_internal(eye_dir));
    s.state->dir = {(float)d.x, (float)d.y, (float)d.z};
    s.state->org = testhost::world_point_to_internal({0.0f, (float)(U * eye_height), 0.0f});
    // The internal space is scaled by 2 against world space.
    s.state->dist = finite ? U * finite_length / 2.0 : 0.0;
}

void BM_air_shader(benchmark::State &st)
{
    Scene s;
    set_up(s, (int)st.range(0), st.range(1) != 0, st.range(2) != 0);
    for (auto _ : st) {
        miColor c = {0.2f, 0.3f, 0.4f, 1.0f};
        zel_air_shader(&c, s.state.get(), &s.params);
        benchmark::DoNotOptimize(c);
    }
    zel_air_shader_exit(nullptr, nullptr);
}

// The same ray's transmittance and single scattering per light, by quadrature.
void BM_brute_force(benchmark::State &st)
{
    Scene s;
    const int lights = (int)st.range(0);
    const bool aerosol = st.range(1) != 0, finite = st.range(2) != 0;
    set_up(s, lights, aerosol, finite);
    const air_instance &r = s.record;
    const airref::Layer layer =
        aerosol ? airref::Layer{r.aerosol_height, {r.aerosol_depth[0], r.aerosol_depth[1], r.aerosol_depth[2]}}
                : airref::Layer{r.molecular_height, {r.molecular_depth[0], r.molecular_depth[1], r.molecular_depth[2]}};
    const double dy = unit(eye_dir).y;
    const double S = finite ? finite_length : 0.0;
    for (auto _ : st) {
        double sum = 0.0;
        for (int i = 0; i < lights; ++i) {
            const airref::Result res =
                airref::integrate(layer, eye_height, dy, S, -unit(light_dirs[i]).y + (aerosol ? 0.001 : 0.0001));
            sum += res.scatter[0] + res.T[2];
        }
        benchmark::DoNotOptimize(sum);
    }
    zel_air_shader_exit(nullptr, nullptr);
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"lights", "aerosol", "finite"});
    for (int lights : {1, 4})
        for (int aerosol : {0, 1})
            for (int finite : {0, 1})
                b->Args({lights, aerosol, finite});
}

}  // namespace

BENCHMARK(BM_air_shader)->Apply(cases);
BENCHMARK(BM_brute_force)->Apply(cases)->Unit(benchmark::kMicrosecond);
