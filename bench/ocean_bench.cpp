// Cost of the ocean material per call, of its glitter, of the rough-table
// build that runs once per render, and of the Fresnel table lookup against
// evaluating the Fresnel formula directly; the wave-grid reader against
// fread of the same file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/binding.h"
#include "ocean/fresnel_table.h"
#include "ocean/ocean_material.h"
#include "ocean/grid_file.h"
#include "ocean/grid_file_writer.h"
#include "ocean/rough_table.h"
#include "ocean/sun_glitter.h"
#include "test_host/test_host.h"

namespace {

// Zero-initialised, so a field not set here is 0, and the lights are left for the caller to fill
// in. The three refractive indices differ on purpose: equal ones would let the glitter share a
// pass between bands.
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

// Computed in double and narrowed to float only at the end. The vector must not be zero, as the
// division by its length has no guard; the callers here pass non-zero ones.
miVector unit(double x, double y, double z)
{
    const double n = std::sqrt(x * x + y * y + z * z);
    return {(float)(x / n), (float)(y / n), (float)(z / n)};
}

// Eye rays over a patch of gently tilted normals, near the sun's mirror.
struct Rays {
    std::vector<miVector> dirs, normals;
    // Built from sines of the index instead of a random generator, so every run sees the same
    // rays. a stays within 0.7 and b within 0.3, which tilts a normal by at most 0.07 along z and
    // 0.03 along x against a y of 1, about 4 degrees. For i = 0, a is 0 and b is 0.3: the
    // direction before scaling is (0.6, -0.7, 0.16) and the normal (0.03, 1, 0).
    explicit Rays(int n)
    {
        for (int i = 0; i < n; ++i) {
            const double a = 0.7 * std::sin(i * 0.37), b = 0.3 * std::cos(i * 0.91);
            dirs.push_back(unit(0.6 + 0.2 * a, -0.7, 0.1 + 0.2 * b));
            normals.push_back(unit(0.1 * b, 1.0, 0.1 * a));
        }
    }
};

// Times the whole shader call through the test host. Light, environment, parameters and rays are
// all prepared before the loop, so that only the shader and a few assignments are measured.
void shade_calls(benchmark::State &bm, bool rough)
{
    testhost::reset();
    DLL_SetModuleHandle(testhost::module_handle());
    testhost::add_light(7, unit(-0.6, -0.6, -0.1), {1, 0.95, 0.9, 1});
    testhost::script_trace("environment", [](miColor *c, miState *, const miVector *) {
        *c = {0.3f, 0.5f, 0.8f, 1};
        return miTRUE;
    });
    // The tag has to match the light added above. The parameter block only points at this array,
    // so both must live until the exit call at the end.
    miTag lights[1] = {7};
    ocean_params p = sea(rough);
    p.i_lights = 0;
    p.n_lights = 1;
    p.lights = lights;
    miBoolean request;
    // Initialisation takes two steps, as the host does it: first without parameters for the shader
    // as a whole, then with the parameter block for this instance.
    zel_ocean_shader_init(nullptr, nullptr, &request);
    zel_ocean_shader_init(nullptr, &p, nullptr);

    // The shader works in internal space, so the world-space rays are converted here, outside the
    // timing. They are normalised again so that the shader gets unit vectors whatever the
    // transform does to their length.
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
        // Marker and result are set anew for each call, so nothing that one call leaves there
        // reaches the next.
        st->marker = 0;
        miColor result{0, 0, 0, 0};
        benchmark::DoNotOptimize(zel_ocean_shader(&result, st.get(), &p));
        benchmark::DoNotOptimize(result);
        // The mask wraps the index because the ray count is a power of two: 1023 + 1 = 1024, and
        // 1024 & 1023 = 0. A different count in Rays needs a different mask.
        i = (i + 1) & 1023;
    }
    zel_ocean_shader_exit(nullptr, nullptr);
}

void BM_ocean_shader_smooth(benchmark::State &bm) { shade_calls(bm, false); }
void BM_ocean_shader_rough(benchmark::State &bm) { shade_calls(bm, true); }

// Runs the material's own set-up on a cleared record, without the shader's init calls, so that the
// functions working on a record can be timed by themselves.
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
    // Both outer bands take the middle band's index, the condition for sharing one pass. It is
    // done after set-up, so the rest of the record is the same in both benchmarks.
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
    // Set up with the rough table switched off; the loop below calls the build explicitly. The
    // axes are prepared once and stay out of the timing.
    auto r = record(false);
    init_rough_axes(r.get());
    for (auto _ : bm) {
        build_rough_table(r.get());
        benchmark::DoNotOptimize(r->rough_reflectance[100]);
    }
}

// Cell centres of 1024 equal steps over -1 to 1, in scattered order so that successive lookups do
// not walk along the table. As 617 is odd, i * 617 modulo 1024 visits each step exactly once: i =
// 0, 1, 2 give steps 0, 617, 210 and cosines of about -0.999, 0.206, -0.589. The half-step offset
// keeps out -1, 0 and 1.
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
        // The arc cosine is inside the loop because the formula takes an angle where the table
        // takes the cosine, so its cost belongs to the direct way.
        const float theta = (float)std::fabs(std::acos(c[i]));
        float out[3];
        // The sign of the cosine picks the side of the surface: a positive one uses the inverse
        // index, about 0.75 for 1.333, a negative one the index itself.
        for (int k = 0; k < 3; ++k)
            out[k] = fresnel_reflectance(theta, c[i] > 0 ? 1.0f / r->ior[k] : r->ior[k]);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & 1023;
    }
}

// A square grid of n x n heights, one layer and one wall, in either
// variant (range(1) 1: portable), written once per run.
const std::string &grid_path(int n, bool portable)
{
    // One slot per size and variant: 1024 falls in row 0 and 2048 in row 1. Another size would
    // share a row with one of these and get its file, so it needs a row of its own.
    static std::string paths[2][2];
    std::string &path = paths[n > 1024][portable];
    // The library may call a benchmark several times to settle its iteration count; a path already
    // filled in means the file was written earlier in this process.
    if (path.empty()) {
        gridfile::Content c;
        c.nx = c.ny = n;
        c.samples.resize((size_t)n * n);
        for (size_t i = 0; i < c.samples.size(); ++i)
            c.samples[i] = std::sin(0.001f * (float)i);
        c.walls = {{0, 0, 1, 0}};
        gridfile::Layer l;
        l.nx = l.ny = 64;
        l.samples.assign(64 * 64, 0.5f);
        c.layers = {l};
        const auto bytes = gridfile::encode(c, portable ? gridfile::Variant::portable : gridfile::Variant::native);
        const auto dir = std::filesystem::temp_directory_path() / "zel_ocean_bench";
        std::filesystem::create_directories(dir);
        path = (dir / ((portable ? "portable_" : "native_") + std::to_string(n) + ".ktg")).string();
        std::FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

void BM_grid_read(benchmark::State &bm)
{
    testhost::reset();
    DLL_SetModuleHandle(testhost::module_handle());
    testhost::fill_allocations(false); /* a renderer's fresh blocks, not the test host's garbage */
    const std::string &path = grid_path((int)bm.range(0), bm.range(1) != 0);
    std::unique_ptr<displacement_grid> grid(new displacement_grid{});
    for (auto _ : bm) {
        if (!read_grid_file(grid.get(), path.c_str())) {
            // The library requires leaving the loop after an error is reported; the break does
            // that.
            bm.SkipWithError("the grid did not load");
            break;
        }
        benchmark::DoNotOptimize(grid->samples[grid->nx]);
        // Released in every iteration, and so part of the measured time. Otherwise each pass would
        // leave its arrays behind, 16 MiB of samples for the 2048 grid.
        release_grid_arrays(grid.get());
    }
    // Counted by file size, as in BM_grid_fread, so the two byte rates compare directly.
    bm.SetBytesProcessed((int64_t)bm.iterations() * (int64_t)std::filesystem::file_size(path));
    testhost::reset();
}

// The floor: the same bytes into a buffer that is already in memory.
void BM_grid_fread(benchmark::State &bm)
{
    const std::string &path = grid_path((int)bm.range(0), bm.range(1) != 0);
    std::vector<unsigned char> bytes(std::filesystem::file_size(path));
    for (auto _ : bm) {
        // Opening and closing are timed here too, since the reader gets a path and has to open the
        // file itself.
        std::FILE *f = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
        benchmark::ClobberMemory();
    }
    bm.SetBytesProcessed((int64_t)bm.iterations() * (int64_t)bytes.size());
}

}  // namespace

// Each product gives four runs, two sizes by two variants; the second argument is 0 for native and
// 1 for portable.
BENCHMARK(BM_grid_read)->ArgsProduct({{1024, 2048}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grid_fread)->ArgsProduct({{1024, 2048}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ocean_shader_smooth);
BENCHMARK(BM_ocean_shader_rough);
BENCHMARK(BM_sun_glitter);
BENCHMARK(BM_sun_glitter_equal_ior);
BENCHMARK(BM_build_rough_table)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_fresnel_lookup);
BENCHMARK(BM_fresnel_direct);
