// zelray's mi_mem_allocate / mi_mem_release pair, as shaders call it per
// ray, on one thread and on every core, against a bare calloc / free pair
// of the same size in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "framework/host_interface.h"

namespace {

constexpr int kSize = 256;

void BM_calloc_free(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = std::calloc(kSize, 1);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_renderer_allocate_release(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = mi_mem_allocate(kSize);
        benchmark::DoNotOptimize(p);
        mi_mem_release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// A block kept over a few calls and released on the same thread, the way
// a march holds its scratch while it traces.
void BM_renderer_allocate_release_nested(benchmark::State &state)
{
    for (auto _ : state) {
        void *a = mi_mem_allocate(kSize);
        void *b = mi_mem_allocate(2 * kSize);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        mi_mem_release(b);
        mi_mem_release(a);
    }
    state.SetItemsProcessed(2 * state.iterations());
}

const int kAll = (int)std::max(1u, std::thread::hardware_concurrency());

BENCHMARK(BM_calloc_free)->Threads(1)->Threads(kAll)->UseRealTime();
BENCHMARK(BM_renderer_allocate_release)->Threads(1)->Threads(kAll)->UseRealTime();
BENCHMARK(BM_renderer_allocate_release_nested)->Threads(1)->Threads(kAll)->UseRealTime();

}  // namespace
