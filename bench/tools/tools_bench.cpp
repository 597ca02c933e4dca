// zel-ktg ocean per frame against a bare FFTW transform of the same size (the
// floor), and zel-lwc from-vdb on a 256³ grid.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fftw3.h>

#include "tools/ktg_format.h"
#include "tools/lwc_format.h"
#include "tools/ocean_synth.h"
#include "tools/vdb_import.h"

using namespace zel::tools;

namespace {

std::string scratch(const std::string &name)
{
    const auto dir = std::filesystem::temp_directory_path() / "zel_tools_bench";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

void BareFft(benchmark::State &state)
{
    const int n = int(state.range(0));
    fftwf_complex *in = fftwf_alloc_complex(std::size_t(n) * (n / 2 + 1));
    float *out = fftwf_alloc_real(std::size_t(n) * n);
    fftwf_plan plan = fftwf_plan_dft_c2r_2d(n, n, in, out, FFTW_MEASURE);
    for (std::size_t i = 0; i < std::size_t(n) * (n / 2 + 1); ++i)
        in[i][0] = in[i][1] = 1e-3f * float(i % 97);
    for (auto _ : state) {
        fftwf_execute(plan);  // c2r overwrites its input; the cost does not depend on the values
        benchmark::DoNotOptimize(out[0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

// One frame as zel-ktg ocean makes it: spectrum to heights, grid units, native file.
void OceanFrame(benchmark::State &state)
{
    const int n = int(state.range(0));
    OceanGrid grid;
    grid.resolution = n;
    OceanSynth synth(SeaState{}, grid, FFTW_ESTIMATE);  // as zel-ktg plans, for repeatable output
    KtgGrid g;
    g.nx = g.ny = n;
    g.cell_x = g.cell_y = grid.size / n;
    g.inv_cell_x = g.inv_cell_y = n / grid.size;
    const std::string path = scratch("bench.ktg");
    int frame = 1;
    for (auto _ : state) {
        g.samples = synth.frame(frame++);
        write_ktg(path, g, KtgVariant::native);
    }
    std::filesystem::remove(path);
}

// Heights only, against BareFft: range(1) is 0 for a free sea, 1 for a 20 s loop at 24 fps.
void OceanFrameHeightsOnly(benchmark::State &state)
{
    OceanGrid grid;
    grid.resolution = int(state.range(0));
    if (state.range(1))
        grid.loop_seconds = 20;
    OceanSynth synth(SeaState{}, grid, FFTW_ESTIMATE);  // as zel-ktg plans, for repeatable output
    int frame = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(synth.frame(frame++).data());
}

// Reading a grid file of each variant against fread of the same bytes: range(1) 1 = portable.
const std::string &ktg_file(int n, bool portable)
{
    static std::string paths[2];
    std::string &path = paths[portable];
    if (path.empty()) {
        KtgGrid g;
        g.nx = g.ny = n;
        g.cell_x = g.cell_y = 0.5;
        g.inv_cell_x = g.inv_cell_y = 2;
        g.samples.resize(std::size_t(n) * n);
        for (std::size_t i = 0; i < g.samples.size(); ++i)
            g.samples[i] = std::sin(0.001f * float(i));
        path = scratch(portable ? "read_portable.ktg" : "read_native.ktg");
        write_ktg(path, g, portable ? KtgVariant::portable : KtgVariant::native);
    }
    return path;
}

void KtgRead(benchmark::State &state)
{
    const std::string &path = ktg_file(int(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(read_ktg(path).samples.data());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(std::filesystem::file_size(path)));
}

void KtgFread(benchmark::State &state)
{
    const std::string &path = ktg_file(int(state.range(0)), state.range(1) != 0);
    std::vector<unsigned char> bytes(std::filesystem::file_size(path));
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

const std::string &vdb_256()
{
    static const std::string path = [] {
        VdbBlock b;
        b.dims = {256, 256, 256};
        b.values.resize(std::size_t(256) * 256 * 256);
        std::size_t at = 0;
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 256; ++j)
                for (int k = 0; k < 256; ++k) {
                    const double r =
                        std::sqrt((i - 128.0) * (i - 128.0) + (j - 128.0) * (j - 128.0) + (k - 128.0) * (k - 128.0));
                    b.values[at++] = r < 127 ? float(1.0 - r / 127) : 0.0f;
                }
        const std::string p = scratch("bench256.vdb");
        write_vdb(p, "density", b);
        return p;
    }();
    return path;
}

void FromVdb(benchmark::State &state)
{
    const std::string &in = vdb_256();
    VdbImportOptions o;
    if (state.range(0)) {
        o.resample = true;
        o.nx = o.ny = o.nz = int(state.range(0));
    }
    const std::string out = scratch("bench.lwc");
    for (auto _ : state)
        write_lwc(out, import_vdb(in, o).grid);
    std::filesystem::remove(out);
}

}  // namespace

BENCHMARK(BareFft)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(OceanFrameHeightsOnly)->ArgsProduct({{512, 1024}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(KtgRead)->ArgsProduct({{1024}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(KtgFread)->ArgsProduct({{1024}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(OceanFrame)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
// 0: native resolution (256³ nodes); 128: resampled to 128³.
BENCHMARK(FromVdb)->Arg(0)->Arg(128)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
