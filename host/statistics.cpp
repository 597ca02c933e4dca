/*
 * Gathers what the threads counted and prints it. Each thread bumps its own slot while a frame
 * renders; collect() then folds the slots into the render's totals and the frame's report and
 * zeroes them, so it must run when no worker is still counting. Shader and tile times stay in
 * clock ticks until then and become seconds there. print_stats() reads the finished totals.
 */
#include "host/statistics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zelray {

// The names stand in the order of RayKind, so a kind added to the enum needs its name at the same
// place. A number outside the enum gives "?".
const char *ray_kind_name(int kind)
{
    static const char *const names[kRayKinds] = {"eye",   "transparent", "reflection", "refraction",
                                                 "light", "shadow",      "environment"};
    return kind >= 0 && kind < kRayKinds ? names[kind] : "?";
}

void StatsStore::collect(RenderStats &stats, FrameReport &frame, int width)
{
    // Read once, so that all slots' ticks are converted at the same rate.
    const double seconds_per_tick = clock.seconds_per_tick();
    long long first_nonfinite = -1;
    for (auto &ts : slots) {
        if (ts.nonfinite > 0) {
            // The frame must arrive with a count of zero, which marks the first slot that has
            // something to report. After that the lowest index wins: slots with 1290 and 700 leave
            // 700.
            if (frame.nonfinite_samples == 0 || ts.first_nonfinite < first_nonfinite)
                first_nonfinite = ts.first_nonfinite;
            frame.nonfinite_samples += ts.nonfinite;
        }
        ts.nonfinite = 0;
        ts.first_nonfinite = -1;
        frame.pixel_busy_seconds += (double)ts.tile_ticks * seconds_per_tick;
        ts.tile_ticks = 0;
        for (int k = 0; k < kRayKinds; ++k)
            stats.rays[k] += ts.rays[k];
        for (std::size_t i = 0; i < ts.shaders.size(); ++i) {
            stats.shaders[i].calls += ts.shaders[i].calls;
            stats.shaders[i].seconds += ts.shaders[i].seconds + (double)ts.shaders[i].ticks * seconds_per_tick;
        }
        ts.rays.fill(0);
        std::fill(ts.shaders.begin(), ts.shaders.end(), ShaderStats{});
    }
    if (frame.nonfinite_samples > 0) {
        // Undoes y * width + x: at width 640, index 1290 is x 10, y 2.
        frame.first_nonfinite_x = (int)(first_nonfinite % width);
        frame.first_nonfinite_y = (int)(first_nonfinite / width);
    }
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

void print_stats(const Scene &scene, const RenderStats &s, const std::vector<miTag> &used)
{
    std::printf("rays traced:\n");
    long long all = 0;
    for (int k = 0; k < kRayKinds; ++k) {
        std::printf("  %-12s %lld\n", ray_kind_name(k), s.rays[k]);
        all += s.rays[k];
    }
    std::printf("  %-12s %lld\n", "all", all);
    std::printf("shader calls (own time):\n");
    for (miTag t : used) {
        // Tags count from 1, so tag 1 is at place 0. The entry's index then serves scene.shaders
        // and s.shaders alike.
        const std::size_t i = scene.tags[t - 1].index;
        std::printf("  %-20s %-24s %12lld calls %10.3f s\n", scene.shaders[i].name.c_str(),
                    scene.shaders[i].use.c_str(), s.shaders[i].calls, s.shaders[i].seconds);
    }
    std::printf("peak memory given to shaders: %lld bytes\n", s.peak_bytes);
    std::printf("blocks not released: %lld (%lld bytes)\n", s.blocks_not_released, s.bytes_not_released);
    std::printf("non-finite samples: %lld\n", s.nonfinite_samples);
    for (const FrameReport &f : s.frames)
        std::printf("frame %d: %.3f s, shader set-up %.3f s, geometry %.3f s, pixels %.3f s\n", f.frame, f.seconds,
                    f.init_seconds, f.geometry_seconds, f.pixel_seconds);
    std::printf("render time: %.3f s\n", s.seconds);
    // Without pixel time the rate prints as 0 instead of dividing by zero.
    std::printf("pixel time: %.3f s, %.0f eye rays/s\n", s.pixel_seconds,
                s.pixel_seconds > 0 ? (double)s.rays[kEye] / s.pixel_seconds : 0.0);
    std::printf("pixel CPU time: %.3f s of all threads together\n", s.pixel_cpu_seconds);
    // What is not busy is a thread waiting for work: at the start of a
    // frame's pixels and at its end, for the last tiles.
    std::printf("pixel threads busy: %.1f %% of %d threads over the pixel time\n",
                s.pixel_seconds > 0 ? 100.0 * s.pixel_busy_seconds / (s.threads * s.pixel_seconds) : 0.0, s.threads);
}

}  // namespace zelray
