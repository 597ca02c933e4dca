// The machine's own share of the pixel phase's parallel efficiency: a loop
// of exp and log that shares nothing, cut into as many tasks as a frame has
// tiles, run on one thread and on N through the renderer's scheduler, and
// the same tasks taken in turn by N plain threads. Where the processor has
// 256-bit registers, also tasks of the shaders' own four-lane exp in such
// registers through the scheduler ("vector"): wide code loses more per thread
// than scalar code with every core busy, and the shaders' hot loops are wide.
// Prints one line per way:
//   <way> <seconds at 1 thread> <seconds at N threads> <efficiency>
// (seconds at 1 thread scaled from a share of the tasks)
// Usage: zelray_scaling_control [THREADS] [TASKS] [ROUNDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "air/vector_exp.h"
#include "host/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Work of one task; the result is kept so that nothing is optimised away.
double task(int t, int steps)
{
    double x = 1.0 + t * 1e-6, sum = 0;
    for (int i = 0; i < steps; ++i) {
        x = std::exp(-x) + std::log(x + 2.0);
        sum += x;
    }
    return sum;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_WIDE __attribute__((target("avx2")))
#else
#define ZEL_WIDE
#endif

// Four-lane exps in two independent chains, so that the registers' width
// and the exp's throughput are what is measured, not one chain's latency.
ZEL_WIDE double vector_task(int t, int steps)
{
    double a[4] = {-1.0 - t * 1e-6, -1.1, -1.2, -1.3}, b[4] = {-0.5, -0.6, -0.7 - t * 1e-6, -0.8};
    double sum = 0;
    for (int i = 0; i < steps; ++i) {
        double ya[4], yb[4];
        air_exp4(a[0], a[1], a[2], a[3], ya);
        air_exp4(b[0], b[1], b[2], b[3], yb);
        for (int l = 0; l < 4; ++l) {
            a[l] = -0.5 - 0.5 * ya[l];
            b[l] = -0.25 - 0.75 * yb[l];
        }
        sum += ya[0] + yb[3];
    }
    return sum;
}

bool has_wide_registers()
{
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

template <class Run>
double best_seconds(int rounds, Run run)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : (int)std::thread::hardware_concurrency();
    const int tasks = argc > 2 ? std::atoi(argv[2]) : 920;  // 16-pixel tiles of 640x360
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
    if (threads < 1 || tasks < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: zelray_scaling_control [THREADS] [TASKS] [ROUNDS]\n");
        return 2;
    }
    // About 3 ms a task: the N-thread run lasts about as long as a scene's
    // pixel phase on N threads, so that other work on the machine meets
    // both alike. One thread runs a share of the tasks (they are all alike),
    // scaled to all of them.
    const int steps = 120000;
    const int share = std::max(1, tasks / threads);
    std::vector<double> sink(tasks);

    // One thread's runs are short: more of them find a quiet moment.
    const auto rounds_for = [&](int n) { return n == 1 ? 3 * rounds : rounds; };
    const auto scheduled_work = [&](int n, int count, auto work, int work_steps) {
        zelray::Scheduler scheduler(n);
        scheduler.parallel_tasks(std::min(count, n), [&](int t, int) { sink[t] = work(t, 10); });  // threads up
        return best_seconds(rounds_for(n), [&] {
            scheduler.parallel_tasks(count, [&](int t, int) { sink[t] = work(t, work_steps); });
        });
    };
    const auto scheduled = [&](int n, int count) { return scheduled_work(n, count, task, steps); };
    // Plain threads taking the next task from one counter: the scheduler's
    // own cost shows as the difference.
    const auto plain = [&](int n, int count) {
        return best_seconds(rounds_for(n), [&] {
            std::atomic<int> next{0};
            std::vector<std::thread> pool;
            for (int w = 0; w < n; ++w)
                pool.emplace_back([&] {
                    for (int t; (t = next.fetch_add(1)) < count;)
                        sink[t] = task(t, steps);
                });
            for (auto &p : pool)
                p.join();
        });
    };
    const double scale = (double)tasks / share;
    const double s1 = scale * scheduled(1, share), sn = scheduled(threads, tasks);
    std::printf("scheduler %.4f %.4f %.3f\n", s1, sn, s1 / (threads * sn));
    const double p1 = scale * plain(1, share), pn = plain(threads, tasks);
    std::printf("plain %.4f %.4f %.3f\n", p1, pn, p1 / (threads * pn));
    if (has_wide_registers()) {
        const int vector_steps = 150000;  // about as long a task as the scalar one
        const double v1 = scale * scheduled_work(1, share, vector_task, vector_steps),
                     vn = scheduled_work(threads, tasks, vector_task, vector_steps);
        std::printf("vector %.4f %.4f %.3f\n", v1, vn, v1 / (threads * vn));
    }
    double check = 0;
    for (double v : sink)
        check += v;
    return std::isfinite(check) ? 0 : 1;
}
