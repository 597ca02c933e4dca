// zelray's mi_mem_allocate / mi_mem_release pair, as shaders call it per
// ray, on one thread and on every core, against a bare calloc / free pair
// of the same size in the same run.
//
// BM_pair_against_calloc is the one the ratio is read from: each round
// times a batch of bare pairs and a batch of renderer pairs back to back
// (which goes first alternates), every thread starting the round together,
// and keeps each kind's fastest batch. Work elsewhere on the machine only
// ever slows a batch down, and both kinds see the same moments of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

constexpr int kBatch = 2000;

double bare_batch()
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
        void *p = std::calloc(kSize, 1);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBatch;
}

double renderer_batch()
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
        void *p = mi_mem_allocate(kSize);
        benchmark::DoNotOptimize(p);
        mi_mem_release(p);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBatch;
}

// Holds each thread until all have arrived; waiting yields the core.
class RoundStart {
public:
    void wait(int threads)
    {
        const int round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.store(round + 1, std::memory_order_release);
            return;
        }
        while (round_.load(std::memory_order_acquire) == round)
            std::this_thread::yield();
    }

private:
    std::atomic<int> arrived_{0}, round_{0};
};
RoundStart round_start;

void BM_pair_against_calloc(benchmark::State &state)
{
    double bare = 1e300, renderer = 1e300;
    bool bare_first = (state.thread_index() & 1) == 0;
    for (auto _ : state) {
        round_start.wait(state.threads());
        if (bare_first) {
            bare = std::min(bare, bare_batch());
            renderer = std::min(renderer, renderer_batch());
        } else {
            renderer = std::min(renderer, renderer_batch());
            bare = std::min(bare, bare_batch());
        }
        bare_first = !bare_first;
    }
    // Per thread's fastest batches, averaged over the threads.
    state.counters["calloc_ns"] = benchmark::Counter(bare, benchmark::Counter::kAvgThreads);
    state.counters["renderer_ns"] = benchmark::Counter(renderer, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(renderer / bare, benchmark::Counter::kAvgThreads);
}

const int kAll = (int)std::max(1u, std::thread::hardware_concurrency());

BENCHMARK(BM_calloc_free)->Threads(1)->Threads(kAll)->UseRealTime();
BENCHMARK(BM_renderer_allocate_release)->Threads(1)->Threads(kAll)->UseRealTime();
BENCHMARK(BM_renderer_allocate_release_nested)->Threads(1)->Threads(kAll)->UseRealTime();
BENCHMARK(BM_pair_against_calloc)->Threads(1)->Threads(kAll)->Iterations(300)->UseRealTime();

}  // namespace
