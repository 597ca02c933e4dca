// Extinction fields by plane sweeps against integrating every node's line
// to the light directly, and the ray march per sample, with 1 and 4 lights
// and with and without refinement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cloud/cloud_light.h"
#include "cloud/cloud_march.h"
#include "cloud/density_blocks.h"
#include "cloud/cloud_test_support.h"
#include "cloud/extinction_field.h"
#include "cloud/extinction_reference.h"
#include "cloud/lwc_file.h"
#include "cloud/march_reference.h"
#include "framework/binding.h"
#include "test_host/test_host.h"

using cloudtest::GridCloud;

namespace {

void bind_host()
{
    static bool bound = false;
    if (!bound) {
        DLL_SetModuleHandle(testhost::module_handle());
        bound = true;
    }
}

// A few overlapping blobs in a box of extent 2 on every axis.
std::unique_ptr<GridCloud> make_cloud(int nodes)
{
    const double h = 2.0 / (nodes - 1);
    auto cloud = std::make_unique<GridCloud>(nodes, nodes, nodes, h, h, h);
    const double blobs[4][4] = {{1.0, 1.0, 0.9, 0.35},
                                {0.6, 1.2, 1.1, 0.25},
                                {1.4, 0.8, 1.2, 0.2},
                                {1.1, 0.5, 0.7, 0.3}};
    cloud->fill([&](double x, double y, double z) {
        double rho = 0;
        for (const auto &b : blobs) {
            const double d2 = (x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1]) + (z - b[2]) * (z - b[2]);
            rho += std::exp(-d2 / (2 * b[3] * b[3]));
        }
        return rho;
    });
    return cloud;
}

const double kLight[3] = {0.36, 0.27, 0.89};  // unit enough; normalised below

void light_direction(double v[3])
{
    const double n = std::sqrt(kLight[0] * kLight[0] + kLight[1] * kLight[1] + kLight[2] * kLight[2]);
    for (int a = 0; a < 3; ++a)
        v[a] = kLight[a] / n;
}

// The line integral from grid-space point x towards the light, by the
// trapezoid rule at a quarter cell, until the path leaves the grid.
double brute_force(const cloud_instance *r, const double x[3], const double v[3])
{
    const double step = 0.25 * std::min({r->cell[0], r->cell[1], r->cell[2]});
    double p[3] = {x[0], x[1], x[2]}, t[1];
    double prev = sample_cloud_grid(r, p, 0, t), sum = 0;
    for (;;) {
        for (int a = 0; a < 3; ++a)
            p[a] += v[a] * step;
        bool inside = true;
        for (int a = 0; a < 3; ++a)
            inside = inside && p[a] >= 0 && p[a] <= r->cell[a] * (r->grid_dims[a] - 1);
        if (!inside)
            break;
        const double rho = sample_cloud_grid(r, p, 0, t);
        sum += 0.5 * step * (prev + rho);
        prev = rho;
    }
    return sum;
}

// One streaming pass over the grid: read every density, read and write
// every field value, as a sweep must at the least.
double streaming_pass_ns(const std::vector<float> &density, std::vector<float> &field)
{
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        float *f = field.data();
        const float *d = density.data();
        const size_t n = field.size();
        for (size_t i = 0; i < n; ++i)
            f[i] = f[i] + 0.5f * d[i];
        benchmark::DoNotOptimize(f);
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    return best / (double)field.size();
}

void BM_ExtinctionField(benchmark::State &st)
{
    bind_host();
    const int nodes = (int)st.range(0);
    const int blended = (int)st.range(1);  // 1: three sweeps instead of one, 2: two (the fog sphere's light)
    auto cloud = make_cloud(nodes);
    double v[3];
    light_direction(v);
    if (blended == 1)
        v[0] = v[1] = v[2] = 1.0 / std::sqrt(3.0);
    if (blended == 2) {
        v[0] = v[1] = 1.0 / std::sqrt(2.0);
        v[2] = 0.0;
    }
    std::vector<float> field(cloud->density.size());
    double sweep_seconds = 0, best = 1e30;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        build_extinction_field(&cloud->rec, v, field.data());
        benchmark::DoNotOptimize(field.data());
        benchmark::ClobberMemory();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sweep_seconds += t;
        best = std::min(best, t);
    }
    const double total = (double)field.size();

    // The node-by-node sweep it replaced, once, and the field it gives.
    std::vector<float> plain(field.size());
    const auto p0 = std::chrono::steady_clock::now();
    cloudref::reference_field(&cloud->rec, v, plain.data());
    const double plain_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - p0).count() /
                            total;
    double plain_diff = 0, plain_peak = 0;
    for (size_t i = 0; i < field.size(); ++i) {
        plain_diff = std::max(plain_diff, (double)std::fabs(field[i] - plain[i]));
        plain_peak = std::max(plain_peak, (double)std::fabs(plain[i]));
    }
    std::vector<float> scratch(field.size(), 0.0f);
    const double stream_ns = streaming_pass_ns(cloud->density, scratch);

    // Baseline in the same run: the direct line integral on a lattice of
    // about 20^3 nodes (all nodes would take hours at 256^3).
    const int stride = std::max(1, nodes / 20);
    double worst = 0, peak = 0;
    long count = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nodes; i += stride)
        for (int j = 0; j < nodes; j += stride)
            for (int k = 0; k < nodes; k += stride) {
                const double x[3] = {cloud->x(0, i), cloud->x(1, j), cloud->x(2, k)};
                const double exact = brute_force(&cloud->rec, x, v);
                worst = std::max(worst, std::fabs(exact - field[cloud->index(i, j, k)]));
                peak = std::max(peak, exact);
                ++count;
            }
    const double brute_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / (double)count;
    const double sweep_ns = sweep_seconds * 1e9 / ((double)st.iterations() * total);
    const double best_ns = best * 1e9 / total;
    st.counters["ns_per_node"] = sweep_ns;
    st.counters["best_ns_per_node"] = best_ns;
    st.counters["stream_ns_per_node"] = stream_ns;
    st.counters["over_stream"] = best_ns / stream_ns;
    st.counters["plain_ns_per_node"] = plain_ns;
    st.counters["plain_over_sweep"] = plain_ns / best_ns;
    st.counters["diff_to_plain_rel"] = plain_peak > 0 ? plain_diff / plain_peak : 0;
    st.counters["brute_ns_per_node"] = brute_ns;
    st.counters["brute_over_sweep"] = brute_ns / sweep_ns;
    st.counters["largest_diff"] = worst;
    st.counters["largest_diff_rel"] = peak > 0 ? worst / peak : 0;
}
BENCHMARK(BM_ExtinctionField)
    ->ArgNames({"nodes", "blended"})
    ->ArgsProduct({{64, 128, 256}, {0, 1}})
    ->Args({123, 2})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// The reader's own memory traffic without its decoding: the file read in
// the reader's chunks, each followed by as many floats (zeros) as it holds
// codes, stored the way the reader stores that grid (past the cache when
// it streams).
double traffic_floor_seconds(const std::string &path, float *grid, size_t samples)
{
    const size_t chunk = LWC_READ_CHUNK_CODES;
    const bool streaming = samples * sizeof(float) >= LWC_STREAM_MIN_BYTES;
    std::vector<uint16_t> codes(chunk);
    const auto t0 = std::chrono::steady_clock::now();
    FILE *f = std::fopen(path.c_str(), "rb");
    std::setvbuf(f, nullptr, _IONBF, 0);
    unsigned char header[LWC_HEADER_BYTES];
    size_t got = std::fread(header, 1, sizeof header, f);
    for (size_t done = 0; done < samples; done += chunk) {
        const size_t n = std::min(chunk, samples - done);
        got += std::fread(codes.data(), 2, n, f);
        float *out = grid + done;
#if defined(__SSE2__)
        if (streaming) {
            size_t i = 0;
            for (; i < n && ((uintptr_t)(out + i) & 15u) != 0; ++i)
                out[i] = 0.0f;
            for (; i + 4 <= n; i += 4)
                _mm_stream_ps(out + i, _mm_setzero_ps());
            for (; i < n; ++i)
                out[i] = 0.0f;
            continue;
        }
#endif
        std::fill(out, out + n, 0.0f);
    }
#if defined(__SSE2__)
    if (streaming)
        _mm_sfence();
#endif
    std::fclose(f);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(grid);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The density-file reader against fread of the same file in one call, in
// the same run; both from the page cache (the file was just written).
void BM_ReadLwc(benchmark::State &st)
{
    bind_host();
    const int n0 = (int)st.range(0), n1 = (int)st.range(1), n2 = (int)st.range(2);
    const std::string path = "/tmp/zel_cloud_bench_" + std::to_string(n0) + "_" + std::to_string((long)getpid()) +
                             ".lwc";
    {
        auto codes = cloudtest::codes_for(n0, n1, n2, [](int i, int j, int k) {
            return (int16_t)((i * 131 + j * 71 + k * 29) % 65536 - 32768);
        });
        const auto bytes = cloudtest::lwc_bytes(n0, n1, n2, 0.0f, 2.5f, codes);
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const size_t samples = (size_t)n0 * n1 * n2, file_bytes = LWC_HEADER_BYTES + LWC_SAMPLE_BYTES * samples;
    std::vector<float> grid(samples);
    std::vector<unsigned char> raw(file_bytes);
    double best_reader = 1e30, best_fread = 1e30, best_floor = 1e30;
    const auto seconds = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The three take turns at going first: a large fread leaves its
    // buffer's lines to be written back by whatever runs after it.
    long turn = 0;
    bool ok = true;
    for (auto _ : st) {
        for (int step = 0; step < 3 && ok; ++step) {
            const auto t0 = std::chrono::steady_clock::now();
            switch ((turn + step) % 3) {
            case 0: {
                double lo, hi;
                ok = read_lwc_file(path.c_str(), grid.data(), n0, n1, n2, &lo, &hi) == 1;
                best_reader = std::min(best_reader, seconds(t0));
                benchmark::DoNotOptimize(grid.data());
                break;
            }
            case 1: {
                FILE *f = std::fopen(path.c_str(), "rb");
                ok = std::fread(raw.data(), 1, file_bytes, f) == file_bytes;
                std::fclose(f);
                best_fread = std::min(best_fread, seconds(t0));
                benchmark::DoNotOptimize(raw.data());
                break;
            }
            default: best_floor = std::min(best_floor, traffic_floor_seconds(path, grid.data(), samples));
            }
        }
        ++turn;
        if (!ok) {
            st.SkipWithError("read failed");
            break;
        }
    }
    std::remove(path.c_str());
    st.counters["reader_ns_per_sample"] = best_reader * 1e9 / (double)samples;
    st.counters["fread_ns_per_sample"] = best_fread * 1e9 / (double)samples;
    st.counters["reader_share_of_fread"] = best_fread / best_reader;
    // What no decoding can save: the same reads, and the grid's floats
    // stored as the reader stores them, with nothing computed in between.
    st.counters["floor_share_of_fread"] = best_fread / best_floor;
    st.counters["reader_over_floor"] = best_reader / best_floor;
}
BENCHMARK(BM_ReadLwc)->Args({128, 128, 128})->Args({256, 256, 128})->Unit(benchmark::kMillisecond);

struct MarchScene {
    std::unique_ptr<GridCloud> cloud;
    std::vector<std::array<double, 6>> rays;  // origin, direction
    std::vector<double> colours, cosines;
    long samples = 0;
};

MarchScene &march_scene(int lights)
{
    static std::unique_ptr<MarchScene> scenes[5];
    auto &s = scenes[lights];
    if (s)
        return *s;
    s = std::make_unique<MarchScene>();
    s->cloud = make_cloud(128);
    GridCloud &c = *s->cloud;
    c.set_extinction(8.0, 8.0, 8.0);
    c.rec.ambient_color = miColor{0.2f, 0.25f, 0.3f, 1};
    c.rec.refine_threshold = 0.05f;
    c.rec.density_threshold = 0.01f;
    // Fields from the sweeps, one per light direction.
    c.fields.assign(lights, std::vector<float>(c.density.size()));
    c.field_pointers.clear();
    for (int l = 0; l < lights; ++l) {
        double v[3] = {kLight[0] + 0.2 * l, kLight[1] - 0.1 * l, kLight[2]};
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (double &a : v)
            a /= n;
        build_extinction_field(&c.rec, v, c.fields[l].data());
        c.field_pointers.push_back(c.fields[l].data());
        s->colours.insert(s->colours.end(), {1.0, 0.95, 0.9});
        s->cosines.push_back(0.3 - 0.2 * l);
    }
    c.rec.n_lights = lights;
    c.rec.self_shadow = miTRUE;
    c.rec.extinction_fields = c.field_pointers.data();
    c.build_blocks();  // as set-up does for a grid read from a file
    // Rays across the box from the -x face, fanned out.
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            double d[3] = {1.0, 0.3 * (j - 7.5) / 7.5, 0.2 * (i - 7.5) / 7.5};
            const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            s->rays.push_back({0.0, 0.1 + 1.8 * j / 15, 0.1 + 1.8 * i / 15, d[0] / n, d[1] / n, d[2] / n});
        }
    for (const auto &r : s->rays) {
        int n;
        double h;
        march_steps(&c.rec, &r[3], 2.0, &n, &h);
        s->samples += n;
    }
    return *s;
}

void BM_MarchCloud(benchmark::State &st)
{
    bind_host();
    const int lights = (int)st.range(0);
    MarchScene &s = march_scene(lights);
    s.cloud->rec.refine_step = st.range(1) ? 0.25f : 1.0f;
    const bool plain = st.range(2) != 0;  // the march before empty-space skipping, as the baseline
    const double behind[3] = {0.1, 0.2, 0.4};
    double seconds = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto &r : s.rays) {
            double out[3];
            if (plain)
                cloudref::reference_march(&s.cloud->rec, &r[0], &r[3], behind, lights, s.colours.data(),
                                          s.cosines.data(), 2.0, out);
            else
                march_cloud(&s.cloud->rec, &r[0], &r[3], behind, lights, s.colours.data(), s.cosines.data(), 2.0, out);
            benchmark::DoNotOptimize(out);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Per coarse sample: refinement's sub-samples are part of the cost.
    const double calls = (double)st.iterations();
    st.counters["ns_per_sample"] = seconds * 1e9 / (calls * (double)s.samples);
    st.counters["ns_per_ray"] = seconds * 1e9 / (calls * (double)s.rays.size());
    st.counters["samples_per_ray"] = (double)s.samples / (double)s.rays.size();
}
BENCHMARK(BM_MarchCloud)
    ->ArgNames({"lights", "refine", "plain"})
    ->ArgsProduct({{1, 4}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The physical mode per sample: single scattering (1 octave) against the
// octave sum, on the same rays, lights, fields and steps; droplets make the
// bands' extinctions agree, as in a scene with droplet_radius.
MarchScene &physical_scene(int lights)
{
    static std::unique_ptr<MarchScene> scenes[5];
    auto &s = scenes[lights];
    if (s)
        return *s;
    MarchScene &text = march_scene(lights);
    s = std::make_unique<MarchScene>();
    s->cloud = make_cloud(128);
    GridCloud &c = *s->cloud;
    c.rec = text.cloud->rec;
    c.rec.density = c.density.data();
    c.fields = text.cloud->fields;
    c.field_pointers.clear();
    for (auto &f : c.fields)
        c.field_pointers.push_back(f.data());
    c.rec.extinction_fields = c.field_pointers.data();
    c.rec.block_max = nullptr;
    c.rec.physical = miTRUE;
    c.rec.scatter_color = miColor{0.999f, 0.999f, 0.999f, 1};
    c.rec.octave_a = CLOUD_DEFAULT_OCTAVE_EXTINCTION;
    c.rec.octave_b = CLOUD_DEFAULT_OCTAVE_CONTRIBUTION;
    c.rec.octave_c = CLOUD_DEFAULT_OCTAVE_ECCENTRICITY;
    c.rec.phase_g = 0.8415;
    c.fields.emplace_back(c.density.size());
    const double up[3] = {0, 0, 1};
    build_extinction_field(&c.rec, up, c.fields.back().data());
    c.field_pointers.clear();
    for (auto &f : c.fields)
        c.field_pointers.push_back(f.data());
    c.rec.extinction_fields = c.field_pointers.data();
    c.rec.sky_field = c.fields.back().data();
    build_density_blocks(&c.rec);
    s->rays = text.rays;
    s->colours = text.colours;
    s->cosines = text.cosines;
    s->samples = text.samples;
    return *s;
}

void BM_MarchOctaves(benchmark::State &st)
{
    bind_host();
    const int lights = (int)st.range(0);
    MarchScene &s = physical_scene(lights);
    s.cloud->rec.octaves = (int)st.range(1);
    s.cloud->rec.refine_step = 0.25f;
    const double behind[3] = {0.1, 0.2, 0.4};
    double seconds = 0, sum = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto &r : s.rays) {
            double out[3];
            march_cloud(&s.cloud->rec, &r[0], &r[3], behind, lights, s.colours.data(), s.cosines.data(), 2.0, out);
            benchmark::DoNotOptimize(out);
            sum += out[0];
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double calls = (double)st.iterations();
    st.counters["ns_per_sample"] = seconds * 1e9 / (calls * (double)s.samples);
    st.counters["mean_red"] = sum / (calls * (double)s.rays.size());
}
BENCHMARK(BM_MarchOctaves)
    ->ArgNames({"lights", "octaves"})
    ->Args({1, 1})
    ->Args({1, 6})
    ->Args({1, 8})
    ->Args({4, 1})
    ->Args({4, 6})
    ->Args({4, 8})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
