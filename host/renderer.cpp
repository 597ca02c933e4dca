/*
 * Renders a scene frame by frame. The constructor sets up the worker threads, the shader protocol,
 * the geometry and the tracer, and render_frame then drives them through a fixed order of steps.
 * Pixels are shaded in tiles on the scheduler's workers; each worker counts in its own slot of
 * store_, and the slots are gathered into the frame's report after the last tile. Shader inits
 * have to come before the geometry is prepared, and the output shaders and exits before the
 * frame's parameter blocks are dropped.
 */
#include "host/renderer.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "framework/constants.h"
#include "host/exr_threads.h"
#include "host/protocol.h"
#include "host/random.h"
#include "host/scheduler.h"
#include "host/tessellation.h"
#include "host/tick_clock.h"
#include "host/tracer.h"

namespace zelray {

namespace {

// Edge of a square tile in pixels; a tile is what a worker takes at a time and what progress
// counts.
constexpr int kTile = 16;

using Clock = std::chrono::steady_clock;

}  // namespace

// Members are made in the order they need each other: the scheduler first, as four others take it
// or its thread count, and the tracer last, as it takes the protocol, shapes and store. The scene
// is held by reference and must outlive the renderer.
Renderer::Renderer(const Scene &scene, RenderSettings settings) : scene_(scene), settings_(std::move(settings))
{
    scheduler_ = std::make_unique<Scheduler>(settings_.threads);
    exr_threads_ = std::make_unique<ExrThreads>(*scheduler_);
    protocol_ = std::make_unique<Protocol>(scene, settings_.timing);
    store_ = std::make_unique<StatsStore>(scheduler_->threads(), scene.shaders.size());
    shapes_ = std::make_unique<Tessellation>(scene, *scheduler_);
    tracer_ = std::make_unique<Tracer>(scene, *protocol_, *shapes_, *store_, scheduler_->threads());
    stats_.shaders.resize(scene.shaders.size());
    // Asked of the scheduler because settings_.threads may be 0, for all cores.
    stats_.threads = scheduler_->threads();
}

// The tracer goes first: it stops answering the services module.
Renderer::~Renderer() { tracer_.reset(); }

const std::vector<miTag> &Renderer::used_shaders() const { return protocol_->used(); }

miColor Renderer::shade_pixel(int x, int y, int frame, ThreadStats &ts)
{
    const Camera &c = scene_.camera;
    // fov is the full vertical angle in degrees, so dividing by 360 gives half of it in radians:
    // 45 degrees gives tan(22.5 degrees), about 0.414.
    const double tan_half = std::tan(c.fov * ZEL_PI / 360.0), aspect = (double)scene_.width / scene_.height;
    std::uint64_t rng = pixel_random_state(scene_.seed, frame, x, y);
    double sum[4] = {0, 0, 0, 0};
    for (int s = 0; s < scene_.samples; ++s) {
        // A single sample goes through the pixel's centre and draws no random numbers.
        const double jx = scene_.samples == 1 ? 0.5 : unit_random(rng),
                     jy = scene_.samples == 1 ? 0.5 : unit_random(rng);
        // Maps the sample to the image plane at z = -1. With a width of 320, x = 0 and jx = 0.5
        // this is 1/320 - 1, about -0.997, before the scaling; y is flipped because row 0 is the
        // top.
        const double sx = (2.0 * (x + jx) / scene_.width - 1.0) * tan_half * aspect;
        const double sy = (1.0 - 2.0 * (y + jy) / scene_.height) * tan_half;
        const Vec3 dir = normalize(tracer_->camera_to_world().vector({sx, sy, -1}));
        miColor result{0, 0, 0, 0};
        tracer_->trace_camera_ray(&result, dir, ts);
        // A bad sample is counted but still added to the sum, so the pixel shows it as well.
        if (!(std::isfinite(result.r) && std::isfinite(result.g) && std::isfinite(result.b) &&
              std::isfinite(result.a))) {
            // Position in scan order; keeping the lowest makes the result independent of the order
            // in which a worker gets its tiles.
            const long long at = (long long)y * scene_.width + x;
            if (ts.nonfinite++ == 0 || at < ts.first_nonfinite)
                ts.first_nonfinite = at;
        }
        sum[0] += result.r, sum[1] += result.g, sum[2] += result.b, sum[3] += result.a;
    }
    const double n = scene_.samples;
    return miColor{(float)(sum[0] / n), (float)(sum[1] / n), (float)(sum[2] / n), (float)(sum[3] / n)};
}

void Renderer::render_pixels(miImg_image &image, int frame)
{
    // Rounded up so that a partial tile covers the edge: a width of 100 gives 7 columns, the last
    // 4 pixels wide.
    const int tiles_x = (image.width + kTile - 1) / kTile, tiles_y = (image.height + kTile - 1) / kTile;
    const int tiles = tiles_x * tiles_y;
    std::mutex progress_lock;
    int done = 0;
    scheduler_->parallel_tasks(tiles, [&](int t, int worker) {
        // Each pixel belongs to one tile and each slot to one worker, so neither needs a lock.
        ThreadStats &ts = store_->slots[worker];
        const std::int64_t start = TickClock::now();
        const int x0 = (t % tiles_x) * kTile, y0 = (t / tiles_x) * kTile;
        for (int y = y0; y < std::min(y0 + kTile, image.height); ++y)
            for (int x = x0; x < std::min(x0 + kTile, image.width); ++x)
                image.pixels[(std::size_t)y * image.width + x] = shade_pixel(x, y, frame, ts);
        ts.tile_ticks += std::max<std::int64_t>(0, TickClock::now() - start);
        // The callback runs under the lock, so its calls come one at a time with the count rising
        // by one.
        if (settings_.progress) {
            std::lock_guard<std::mutex> g(progress_lock);
            settings_.progress(frame, ++done, tiles);
        }
    });
}

miImg_image Renderer::render_frame(int frame, FrameReport *report_out)
{
    const auto t0 = Clock::now();
    reset_memory_peak();
    const MemoryStats before = memory_stats();
    miCamera &camera = tracer_->camera();
    camera.frame = frame;
    camera.volume = scene_.camera.volume;
    protocol_->begin_frame();
    miState proto{};
    proto.type = miRAY_EYE;
    proto.camera = &camera;
    proto.org = scene_.camera.position.mi();
    proto.dir = normalize(scene_.camera.target - scene_.camera.position).mi();
    proto.volume = scene_.camera.medium;

    // Called before the init clock starts, so the time spent in this call shows up only in the
    // frame's total seconds.
    shapes_->start_build();
    const auto i0 = Clock::now();
    protocol_->run_inits(proto);
    const auto g0 = Clock::now();
    const double init_seconds = std::chrono::duration<double>(g0 - i0).count();
    shapes_->prepare(proto, *tracer_, *store_);
    const double geometry_seconds = std::chrono::duration<double>(Clock::now() - g0).count();
    miImg_image image;
    image.width = scene_.width;
    image.height = scene_.height;
    image.pixels.assign((std::size_t)image.width * image.height, miColor{0, 0, 0, 0});
    const auto p0 = Clock::now();
    // Taken over the same span as the wall time: 8 CPU seconds in 2 wall seconds means four cores
    // were busy.
    const double c0 = process_cpu_seconds();
    render_pixels(image, frame);
    const double pixel_seconds = std::chrono::duration<double>(Clock::now() - p0).count();
    const double pixel_cpu_seconds = process_cpu_seconds() - c0;
    protocol_->run_outputs(image, store_->main());
    protocol_->run_exits(proto);
    if (settings_.fresh_geometry)
        shapes_->discard();
    protocol_->end_frame();

    // Read after the exits and end_frame, so memory that a shader frees in its exit call does not
    // count as unreleased.
    const MemoryStats after = memory_stats();
    FrameReport rep;
    rep.frame = frame;
    rep.init_seconds = init_seconds;
    rep.geometry_seconds = geometry_seconds;
    rep.pixel_seconds = pixel_seconds;
    rep.pixel_cpu_seconds = pixel_cpu_seconds;
    rep.peak_bytes = after.peak_bytes;
    rep.blocks_not_released = after.live_blocks - before.live_blocks;
    rep.bytes_not_released = after.live_bytes - before.live_bytes;
    if (rep.blocks_not_released > 0)
        report(Level::Warning, "frame " + std::to_string(frame) + ": " + std::to_string(rep.blocks_not_released) +
                                   " blocks (" + std::to_string(rep.bytes_not_released) +
                                   " bytes) given to shaders were not released\n");
    stats_.peak_bytes = std::max(stats_.peak_bytes, rep.peak_bytes);
    // A frame can free more than it took; clamping keeps that from hiding another frame's excess,
    // so +3 and -2 add up to 3.
    stats_.blocks_not_released += std::max(0L, rep.blocks_not_released);
    stats_.bytes_not_released += std::max(0LL, rep.bytes_not_released);
    // Must come before the lines below, which read the non-finite and busy figures that nothing
    // above has filled in. The width is needed to split a scan position back into x and y.
    store_->collect(stats_, rep, scene_.width);
    if (rep.nonfinite_samples > 0) {
        // One line per frame, so that a wrong picture never passes unseen.
        report(settings_.strict ? Level::Error : Level::Warning,
               "frame " + std::to_string(frame) + ": " + std::to_string(rep.nonfinite_samples) +
                   " samples were not finite (NaN or infinite), the first in pixel " +
                   std::to_string(rep.first_nonfinite_x) + ", " + std::to_string(rep.first_nonfinite_y) + "\n");
    }
    stats_.nonfinite_samples += rep.nonfinite_samples;
    rep.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stats_.seconds += rep.seconds;
    stats_.geometry_seconds += geometry_seconds;
    stats_.pixel_seconds += pixel_seconds;
    stats_.pixel_cpu_seconds += pixel_cpu_seconds;
    stats_.pixel_busy_seconds += rep.pixel_busy_seconds;
    // Stored after the total seconds are set, so the kept copy is complete.
    stats_.frames.push_back(rep);
    if (report_out)
        *report_out = rep;
    return image;
}

}  // namespace zelray
