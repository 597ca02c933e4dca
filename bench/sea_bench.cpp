// The displacement shader per vertex (primary grid only as the baseline,
// then with four layers and with two walls), and the grid file reader for
// a 1024 x 1024 grid in both variants against a plain fread of the same
// file in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "framework/binding.h"
#include "ocean/grid_file.h"
#include "ocean/grid_file_writer.h"
#include "ocean/ocean_displacer.h"
#include "test_host/test_host.h"

namespace {

std::string bench_path(const std::string &name)
{
    return (std::filesystem::temp_directory_path() / ("zel_sea_bench_" + name)).string();
}

// Opening with "wb" truncates, so a file left by an earlier run or benchmark is replaced whole.
void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A fixed seed gives the same heights on every run of a build; grid and layers use different seeds
// so that their samples differ.
std::vector<float> noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

// An inverse cell size of 0.5 means cells 2 units wide, so the 256 grid of the displacement runs
// spans 512 units.
gridfile::Content sea(int n)
{
    gridfile::Content c;
    c.nx = c.ny = n;
    c.inv_cell_x = c.inv_cell_y = 0.5;
    c.samples = noise((size_t)n * n, 1);
    c.curvature = 1;
    c.radius = 1e6;
    return c;
}

// The angle's cosine and sine must belong together: 0.8 and 0.6 do, as 0.64 + 0.36 = 1, a turn of
// about 37 degrees. Likewise the inverse cell size has to stay the reciprocal of cell_x. Radial
// layers pass ny = 1, a single row of samples.
gridfile::Layer layer(int mode, int nx, int ny, int wrap, unsigned seed)
{
    gridfile::Layer l;
    l.nx = nx;
    l.ny = ny;
    l.mode = mode;
    l.wrap = wrap;
    l.cell_x = 2.0;
    l.inv_cell_x = l.inv_cell_y = 0.5;
    l.rotate = 1;
    l.cos_angle = 0.8;
    l.sin_angle = 0.6;
    l.offset_x = -20;
    l.offset_y = 10;
    l.samples = noise((size_t)nx * ny, seed);
    return l;
}

// Done once per process, since benchmark functions are entered repeatedly; the reset comes before
// the module handle is handed over.
void bind_host()
{
    static bool bound = false;
    if (!bound) {
        testhost::reset();
        DLL_SetModuleHandle(testhost::module_handle());
        bound = true;
    }
}

void displace_vertices(benchmark::State &state, const gridfile::Content &content)
{
    bind_host();
    const std::string base = bench_path("sea");
    // The file name carries frame 1 in four digits, to match the camera frame set below; the
    // shader's parameters hold only the base name.
    write_file(base + ".0001.ktg", gridfile::encode(content, gridfile::Variant::native));

    testhost::State s;
    s.camera.frame = 1;
    ocean_displacer_params p{0, 0, base.c_str(), 3.0f};
    miBoolean request;
    // The displacement benchmarks all write to the same path with different content. Exiting first
    // drops what an earlier run may have left set up, so that the init calls start afresh with the
    // file just written.
    zel_ocean_displacer_exit(nullptr, nullptr);
    zel_ocean_displacer_init(nullptr, nullptr, &request);
    zel_ocean_displacer_init(s.get(), &p, nullptr);

    // The seed is fixed, so each benchmark displaces the same vertices and differs only in grid
    // content. The points span 1200 units per axis, more than the grid's 512, so some fall beyond
    // one grid width.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-600.0f, 600.0f);
    std::vector<miVector> points(4096);
    for (auto &pt : points)
        pt = testhost::world_point_to_internal({d(rng), 0.0f, d(rng)});

    size_t k = 0;
    float result = 0;
    for (auto _ : state) {
        s->point = points[k];
        // Wraps by mask, which needs a power-of-two number of points: after 4095 comes 0.
        k = (k + 1) & (points.size() - 1);
        zel_ocean_displacer(&result, s.get(), &p);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    zel_ocean_displacer_exit(nullptr, nullptr);
}

void BM_displace_primary_only(benchmark::State &state) { displace_vertices(state, sea(256)); }

void BM_displace_four_layers(benchmark::State &state)
{
    gridfile::Content c = sea(256);
    // One layer of each mode, grid and radial, adding and multiplying, so a vertex meets all four
    // kinds. Only the first one sets wrap.
    c.layers = {layer(LAYER_ADD_GRID, 64, 64, 1, 2), layer(LAYER_ADD_RADIAL, 128, 1, 0, 3),
                layer(LAYER_MUL_GRID, 64, 64, 0, 4), layer(LAYER_MUL_RADIAL, 128, 1, 0, 5)};
    displace_vertices(state, c);
}

void BM_displace_two_walls(benchmark::State &state)
{
    gridfile::Content c = sea(256);
    // The last two numbers of each wall form a unit vector: (1, 0), and (0.6, 0.8) with 0.36 +
    // 0.64 = 1.
    c.walls = {{0, 0, 1, 0}, {10, 0, 0.6, 0.8}};
    displace_vertices(state, c);
}

BENCHMARK(BM_displace_primary_only);
BENCHMARK(BM_displace_four_layers);
BENCHMARK(BM_displace_two_walls);

// Written on first use and then shared by the reader and the plain fread, so both see identical
// bytes. One wall and one layer are included so that the file holds more than the primary samples.
const std::string &grid_file(gridfile::Variant v)
{
    static std::string paths[2];
    std::string &path = paths[v == gridfile::Variant::native ? 0 : 1];
    if (path.empty()) {
        path = bench_path(v == gridfile::Variant::native ? "native.ktg" : "portable.ktg");
        gridfile::Content c = sea(1024);
        c.walls = {{0, 0, 1, 0}};
        c.layers = {layer(LAYER_ADD_GRID, 64, 64, 1, 2)};
        write_file(path, gridfile::encode(c, v));
    }
    return path;
}

void read_grid(benchmark::State &state, gridfile::Variant v)
{
    bind_host();
    const std::string &path = grid_file(v);
    const auto bytes = std::filesystem::file_size(path);
    // Static, so it starts zeroed and is reused across runs; every successful read is paired with
    // a release before the next one.
    static displacement_grid grid;
    for (auto _ : state) {
        if (!read_grid_file(&grid, path.c_str())) {
            state.SkipWithError("the grid did not load");
            break;
        }
        // Touches one sample so that the load counts as used; the index is well inside the 1048576
        // samples of the grid.
        benchmark::DoNotOptimize(grid.samples[12345]);
        release_grid_arrays(&grid);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

// The same file read into one buffer: what the disk cache and fread give.
void plain_fread(benchmark::State &state, gridfile::Variant v)
{
    // Fetched before the loop, so if this is the first benchmark to need the file, writing it is
    // not timed.
    const std::string &path = grid_file(v);
    const auto bytes = std::filesystem::file_size(path);
    std::vector<unsigned char> buffer(bytes);
    for (auto _ : state) {
        FILE *f = std::fopen(path.c_str(), "rb");
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_fread_native_file(benchmark::State &state) { plain_fread(state, gridfile::Variant::native); }
void BM_read_grid_native(benchmark::State &state) { read_grid(state, gridfile::Variant::native); }
void BM_fread_portable_file(benchmark::State &state) { plain_fread(state, gridfile::Variant::portable); }
void BM_read_grid_portable(benchmark::State &state) { read_grid(state, gridfile::Variant::portable); }

// Registered in pairs, so each reader's result is listed right after the fread of its own file.
BENCHMARK(BM_fread_native_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_grid_native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fread_portable_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_grid_portable)->Unit(benchmark::kMillisecond);

}  // namespace
