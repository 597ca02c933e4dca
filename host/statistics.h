// What a render counts: rays by kind, shader calls and their own time,
// memory given to shaders, non-finite samples and the time of each stage.
// Each thread counts into counters of its own; a frame's end adds them up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "host/scene.h"
#include "host/tick_clock.h"

namespace zelray {

// Ray kinds counted by the statistics.
enum RayKind { kEye, kTransparent, kReflection, kRefraction, kLight, kShadow, kEnvironment, kRayKinds };
const char *ray_kind_name(int kind);

struct ShaderStats {
    long long calls = 0;
    double seconds = 0;      // own time, without the shaders it traced into
    std::int64_t ticks = 0;  // the same counted in TickClock ticks (a thread's counters)
};

struct FrameReport {
    int frame = 0;
    long long peak_bytes = 0;
    long blocks_not_released = 0;
    long long bytes_not_released = 0;
    double seconds = 0, init_seconds = 0, geometry_seconds = 0, pixel_seconds = 0;
    double pixel_cpu_seconds = 0;   // CPU time of all threads in the pixel loop
    double pixel_busy_seconds = 0;  // time the threads spent in tiles, all together
    // Eye samples whose colour had a NaN or an infinity, and the first such
    // pixel in reading order (x, y; -1 when there was none).
    long long nonfinite_samples = 0;
    int first_nonfinite_x = -1, first_nonfinite_y = -1;
};

struct RenderStats {
    std::array<long long, kRayKinds> rays{};
    std::vector<ShaderStats> shaders;  // by index in scene.shaders
    long long peak_bytes = 0;          // most memory live in shaders during any frame
    long long blocks_not_released = 0;
    long long bytes_not_released = 0;
    double seconds = 0;
    double pixel_seconds = 0;       // in the pixel loop alone
    double geometry_seconds = 0;    // building, displacing and refitting the geometry
    double pixel_cpu_seconds = 0;   // CPU time of all threads in the pixel loop
    double pixel_busy_seconds = 0;  // time the threads spent in tiles, all together
    int threads = 1;                // the pixel loop's
    long long nonfinite_samples = 0;
    std::vector<FrameReport> frames;  // in the order rendered
};

// Storage on cache lines of its own, so that counters one thread bumps
// never share a line with another thread's.
template <class T>
struct LineAllocator {
    using value_type = T;
    static constexpr std::size_t kLine = 64;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U> &)
    {
    }
    T *allocate(std::size_t n)
    {
        const std::size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
        return static_cast<T *>(::operator new(bytes, std::align_val_t(kLine)));
    }
    void deallocate(T *p, std::size_t) { ::operator delete(p, std::align_val_t(kLine)); }
    template <class U>
    bool operator==(const LineAllocator<U> &) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const LineAllocator<U> &) const
    {
        return false;
    }
};

// The counters of one thread during a frame.
struct alignas(64) ThreadStats {
    std::array<long long, kRayKinds> rays{};
    std::vector<ShaderStats, LineAllocator<ShaderStats>> shaders;
    std::int64_t child_ticks = 0;    // time spent in shaders called from the running one
    std::int64_t tile_ticks = 0;     // time spent in the frame's tiles
    long long nonfinite = 0;         // eye samples that were not finite
    long long first_nonfinite = -1;  // the first of them, y * width + x
};

// One set of counters per worker, and one more for the thread that runs
// the inits, exits and output shaders.
struct StatsStore {
    StatsStore(int workers, std::size_t shaders) : slots((std::size_t)workers + 1)
    {
        for (auto &s : slots)
            s.shaders.resize(shaders);
    }
    std::vector<ThreadStats, LineAllocator<ThreadStats>> slots;
    TickClock clock;  // what the ticks are worth
    ThreadStats &main() { return slots.back(); }

    // Adds every thread's counters to `stats` and the non-finite samples to
    // `frame` (their first pixel in an image `width` wide), and clears them
    // for the next frame.
    void collect(RenderStats &stats, FrameReport &frame, int width);
};

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds();

// The --stats report on standard output; `used` are the instances that took
// part, in scene order.
void print_stats(const Scene &scene, const RenderStats &stats, const std::vector<miTag> &used);

}  // namespace zelray
