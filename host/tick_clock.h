// A clock for timing many short calls: the processor's time-stamp counter
// where it ticks at one constant rate on every core (a few nanoseconds a
// read), else the steady clock in nanoseconds. Ticks become seconds at the
// rate measured between the clock's creation and the moment asked, so no
// time goes into calibrating it up front.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZELRAY_HAS_TSC 1
#endif

namespace zelray {

class TickClock {
public:
    TickClock();

    // Whether ticks are the time-stamp counter's.
    static bool counter() { return use_counter_; }

    static std::int64_t now()
    {
#ifdef ZELRAY_HAS_TSC
        if (use_counter_)
            return (std::int64_t)__rdtsc();
#endif
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Seconds per tick, from the ticks and the steady clock since creation.
    double seconds_per_tick() const;

private:
    static const bool use_counter_;
    std::int64_t ticks0_;
    std::chrono::steady_clock::time_point time0_;
};

}  // namespace zelray
