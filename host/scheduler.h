// The renderer's threads: tasks spread over a fixed number of workers, and
// the tracer's own parallel builds kept to the same threads.
#pragma once

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zelray {

class Scheduler {
public:
    // threads: 0 for all cores.
    explicit Scheduler(int threads)
        : threads_(threads > 0 ? threads : tbb::info::default_concurrency()),
          arena_(std::make_unique<tbb::task_arena>(threads_))
    {
    }
    ~Scheduler() { wait_started(); }
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    int threads() const { return threads_; }

    // Runs fn(task, worker) for every task in [0, count) on threads()
    // workers; worker is below threads(). Which worker runs a task never
    // changes what it computes.
    template <class Fn>
    void parallel_tasks(int count, Fn fn)
    {
#ifdef ZELRAY_PLAIN_THREADS
        // ThreadSanitizer builds: libtbb is not instrumented, so its ordering of
        // tasks is invisible to the tool; plain threads keep the check exact.
        std::atomic<int> next{0};
        std::vector<std::thread> pool;
        for (int w = 0; w < threads_; ++w)
            pool.emplace_back([&, w] {
                for (int t; (t = next.fetch_add(1)) < count;)
                    fn(t, w);
            });
        for (auto &t : pool)
            t.join();
#else
        arena_->execute([&] {
            // One task per item: a thread the machine holds up delays one
            // tile, not a run of them, and the others take what is left.
            tbb::parallel_for(
                tbb::blocked_range<int>(0, count, 1),
                [&](const tbb::blocked_range<int> &r) {
                    const int w = std::max(0, std::min(threads_ - 1, tbb::this_task_arena::current_thread_index()));
                    for (int t = r.begin(); t != r.end(); ++t)
                        fn(t, w);
                },
                tbb::simple_partitioner());
        });
#endif
    }

    // Runs fn so that the parallel work it starts (Embree's own tasks) keeps
    // to these threads.
    template <class Fn>
    void confined(Fn fn)
    {
#ifdef ZELRAY_PLAIN_THREADS
        fn();
#else
        arena_->execute(fn);
#endif
    }

    // Whether start() may be used: there is a worker besides the caller to
    // run what it starts.
    bool can_start() const
    {
#ifdef ZELRAY_PLAIN_THREADS
        return false;
#else
        return threads_ > 1;
#endif
    }

    // Hands fn to the workers and returns at once, for a caller that then
    // blocks until fn is done by its own means (a library's own task
    // queue); wait_started() waits for all of them. Only when can_start().
    template <class Fn>
    void start(Fn fn)
    {
#ifndef ZELRAY_PLAIN_THREADS
        arena_->execute([&] { started_.run(fn); });
#else
        fn();
#endif
    }
    void wait_started()
    {
#ifndef ZELRAY_PLAIN_THREADS
        arena_->execute([&] { started_.wait(); });
#endif
    }

private:
    int threads_;
    std::unique_ptr<tbb::task_arena> arena_;
    tbb::task_group started_;
};

}  // namespace zelray
