// Rays through the frame's geometry: eye, reflection, refraction,
// transparency and environment rays, light and shadow rays with the media
// they cross, answered for the shaders through the services module. Every
// shader call, built-in or from a library, starts here.
#pragma once

#include <vector>

#include "host/geometry.h"
#include "host/protocol.h"
#include "host/scene.h"
#include "host/services.h"
#include "host/statistics.h"

namespace zelray {

// What the host hangs on miState::host for each ray: whose counters, and
// how deep the ray is nested.
struct RayContext {
    ThreadStats *stats;
    int nesting;
};

class Tessellation;

class Tracer final : public Backend {
public:
    // Answers the services module's tracing functions from construction on.
    Tracer(const Scene &scene, Protocol &protocol, const Tessellation &shapes, StatsStore &store, int threads);
    ~Tracer() override;
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    // Calls instance `tag`: a built-in shader here, a library one through
    // the protocol.
    miBoolean call_shader(miTag tag, void *result, miState *state);
    // One eye ray from the camera along `dir` (world space, unit).
    void trace_camera_ray(miColor *result, const Vec3 &dir, ThreadStats &ts);
    // The camera the states point at; its frame is set for each frame.
    miCamera &camera() { return camera_; }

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

private:
    miBoolean trace(miColor *result, miState &state, RayKind kind);
    void enter_hit(miState &state, const Hit &h, const Vec3 &dir) const;
    miBoolean builtin_material(const ShaderInstance &s, miColor *result, miState *state);
    miTag medium_across(const miState *parent, const Vec3 &dir) const;
    miState child_of(miState *parent, miRay_type type, const Vec3 &org, const Vec3 &dir, miTag volume) const;
    double epsilon(const Vec3 &p) const;
    ThreadStats &thread_stats(const miState *state);

    const Scene &scene_;
    Protocol &protocol_;
    const Tessellation &shapes_;
    StatsStore &store_;
    int threads_;
    std::vector<miColor> light_blocks_;  // by index in scene.lights
    Affine camera_to_world_, world_to_camera_;
    miCamera camera_{};
};

}  // namespace zelray
