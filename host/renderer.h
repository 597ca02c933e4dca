// The renderer core: runs the shader protocol for each frame, traces rays
// through the frame's geometry, answers the services module's tracing
// functions, and fills the frame buffer.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "host/frames.h"
#include "host/geometry.h"
#include "host/library.h"
#include "host/parameter_blocks.h"
#include "host/scene.h"
#include "host/services.h"

namespace zelray {

// Ray kinds counted by the statistics.
enum RayKind { kEye, kTransparent, kReflection, kRefraction, kLight, kShadow, kEnvironment, kRayKinds };
const char *ray_kind_name(int kind);

// A host-side state type for the displacement calls (above the shared ones).
constexpr miRay_type kRayDisplace = static_cast<miRay_type>(6);

struct ShaderStats {
    long long calls = 0;
    double seconds = 0;  // own time, without the shaders it traced into
};

struct FrameReport {
    int frame = 0;
    long long peak_bytes = 0;
    long blocks_not_released = 0;
    long long bytes_not_released = 0;
    double seconds = 0, init_seconds = 0, geometry_seconds = 0, pixel_seconds = 0;
    double pixel_cpu_seconds = 0;  // CPU time of all threads in the pixel loop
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
    double pixel_seconds = 0;  // in the pixel loop alone
    double geometry_seconds = 0;  // building, displacing and refitting the geometry
    double pixel_cpu_seconds = 0;  // CPU time of all threads in the pixel loop
    long long nonfinite_samples = 0;
    std::vector<FrameReport> frames;  // in the order rendered
};

struct RenderSettings {
    int threads = 0;     // 0: all cores
    bool timing = false; // time every shader call
    // Build the geometry anew every frame instead of refitting what moved
    // (the reference the refitted frames are checked against).
    bool fresh_geometry = false;
    // Non-finite samples are an error rather than a warning.
    bool strict = false;
    // Called as tiles finish: frame, tiles done, tiles in all.
    std::function<void(int, int, int)> progress;
};

class Renderer final : public Backend {
public:
    // Loads the shader libraries (throws SceneError as a scene mistake).
    Renderer(const Scene &scene, RenderSettings settings);
    ~Renderer() override;

    // The whole protocol for one frame; the image after the output shaders.
    miImg_image render_frame(int frame, FrameReport *report = nullptr);
    const RenderStats &stats() const { return stats_; }
    // Instances that take part in the protocol, in scene order.
    const std::vector<miTag> &used_shaders() const { return used_; }

    // Backend.
    miBoolean trace_eye(miColor *result, miState *state, const miVector &org, const miVector &dir) override;
    miBoolean trace_reflection(miColor *result, miState *state, const miVector &dir) override;
    miBoolean trace_refraction(miColor *result, miState *state, const miVector &dir) override;
    miBoolean trace_environment(miColor *result, miState *state, const miVector &dir) override;
    miBoolean trace_transparent(miColor *result, miState *state) override;
    miBoolean trace_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light) override;
    miBoolean light_info(miTag light, miVector *org, miVector *dir, void **params) override;
    const Affine *object_to_world(miTag object) const override;
    const Affine *world_to_object(miTag object) const override;
    const Affine &camera_to_world() const override { return camera_to_world_; }
    const Affine &world_to_camera() const override { return world_to_camera_; }
    int threads() const override { return threads_; }

    struct ThreadStats;
    struct RayContext;

private:
    void run_inits(miState &state);
    void run_exits(miState &state);
    void build_geometry();
    void displace_grids(miState &proto);
    void commit_geometry();
    void render_pixels(miImg_image &image, int frame);
    miColor shade_pixel(int x, int y, int frame, ThreadStats &ts);
    miBoolean trace(miColor *result, miState &state, RayKind kind);
    miBoolean call_shader(miTag tag, void *result, miState *state);
    miBoolean builtin_material(const ShaderInstance &s, miColor *result, miState *state);
    miTag medium_across(const miState *parent, const Vec3 &dir) const;
    miState child_of(miState *parent, miRay_type type, const Vec3 &org, const Vec3 &dir, miTag volume) const;
    double epsilon(const Vec3 &p) const;
    ThreadStats &thread_stats(const miState *state);

    const Scene &scene_;
    RenderSettings settings_;
    int threads_ = 1;
    std::vector<miTag> used_;
    std::unique_ptr<Libraries> libraries_;
    std::unique_ptr<FrameBlocks> blocks_;
    std::unique_ptr<Geometry> geometry_;  // kept from frame to frame
    struct DisplacedGrid {
        std::size_t object;  // index in scene.objects
        std::size_t handle;  // the geometry's moving grid
    };
    std::vector<DisplacedGrid> grids_;
    std::vector<miColor> light_blocks_;  // by index in scene.lights
    Affine camera_to_world_, world_to_camera_;
    miCamera camera_{};
    struct StatsStore;
    std::unique_ptr<StatsStore> store_;
    std::unique_ptr<tbb::task_arena> arena_;
    template <class Fn>
    void parallel_tasks(int count, Fn fn);
    RenderStats stats_;
};

}  // namespace zelray
