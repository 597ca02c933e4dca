#include "host/tick_clock.h"

#ifdef ZELRAY_HAS_TSC
#include <cpuid.h>
#endif

namespace zelray {

namespace {

bool invariant_counter()
{
#ifdef ZELRAY_HAS_TSC
    // Advanced power management leaf: bit 8 of EDX, a counter that runs at
    // one rate whatever the core's clock and sleep state.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0)
        return false;
    return (d & (1u << 8)) != 0;
#else
    return false;
#endif
}

}  // namespace

const bool TickClock::use_counter_ = invariant_counter();

TickClock::TickClock() : ticks0_(now()), time0_(std::chrono::steady_clock::now()) {}

double TickClock::seconds_per_tick() const
{
    if (!use_counter_)
        return 1e-9;
    const std::int64_t ticks = now() - ticks0_;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - time0_).count();
    return ticks > 0 && seconds > 0 ? seconds / (double)ticks : 0.0;
}

}  // namespace zelray
