// The machine's own share of the pixel phase's parallel efficiency: a loop
// of exp and log that shares nothing, cut into as many tasks as a frame has
// tiles, run on one thread and on N through the renderer's scheduler, and
// the same tasks taken in turn by N plain threads. Prints one line per way:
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
    const auto scheduled = [&](int n, int count) {
        zelray::Scheduler scheduler(n);
        scheduler.parallel_tasks(std::min(count, n), [&](int t, int) { sink[t] = task(t, 10); });  // threads up
        return best_seconds(rounds_for(n),
                            [&] { scheduler.parallel_tasks(count, [&](int t, int) { sink[t] = task(t, steps); }); });
    };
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
    double check = 0;
    for (double v : sink)
        check += v;
    return std::isfinite(check) ? 0 : 1;
}
