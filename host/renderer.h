// The renderer: runs each frame through the shader protocol, the geometry,
// the pixel loop and the output shaders, and keeps the statistics.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/scene.h"
#include "host/services.h"
#include "host/statistics.h"

namespace zelray {

struct RenderSettings {
    int threads = 0;      // 0: all cores
    bool timing = false;  // time every shader call
    // Build the geometry anew every frame instead of refitting what moved
    // (the reference the refitted frames are checked against).
    bool fresh_geometry = false;
    // Non-finite samples are an error rather than a warning.
    bool strict = false;
    // Called as tiles finish: frame, tiles done, tiles in all.
    std::function<void(int, int, int)> progress;
};

class Scheduler;
class ExrThreads;
class Protocol;
class Tessellation;
class Tracer;

class Renderer {
public:
    // Loads the shader libraries (throws SceneError as a scene mistake).
    Renderer(const Scene &scene, RenderSettings settings);
    ~Renderer();
    Renderer(const Renderer &) = delete;
    Renderer &operator=(const Renderer &) = delete;

    // The whole protocol for one frame; the image after the output shaders.
    miImg_image render_frame(int frame, FrameReport *report = nullptr);
    const RenderStats &stats() const { return stats_; }
    // Instances that take part in the protocol, in scene order.
    const std::vector<miTag> &used_shaders() const;
    // The threads it renders with, for the work around a frame (images).
    Scheduler &scheduler() { return *scheduler_; }

private:
    void render_pixels(miImg_image &image, int frame);
    miColor shade_pixel(int x, int y, int frame, ThreadStats &ts);

    const Scene &scene_;
    RenderSettings settings_;
    // Gone in reverse order: the threads before the geometry, the libraries last.
    std::unique_ptr<Protocol> protocol_;
    std::unique_ptr<Tessellation> shapes_;
    std::unique_ptr<StatsStore> store_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<ExrThreads> exr_threads_;
    std::unique_ptr<Tracer> tracer_;
    RenderStats stats_;
};

}  // namespace zelray
