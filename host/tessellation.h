// The scene's objects as the tracer's shapes: grids and boxes as triangle
// meshes, spheres as they are, built once; a displaced grid is moved by its
// displacement shader every frame and its tree refitted.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <vector>

#include "host/geometry.h"
#include "host/scene.h"
#include "host/scheduler.h"
#include "host/statistics.h"

namespace zelray {

// A host-side state type for the displacement calls (above the shared ones).
constexpr miRay_type kRayDisplace = static_cast<miRay_type>(6);

class Tracer;

class Tessellation {
public:
    Tessellation(const Scene &scene, Scheduler &scheduler) : scene_(scene), scheduler_(scheduler) {}

    // Builds the shapes not built yet, runs the displacement shaders over
    // the displaced grids (states from `proto`, counted in `store`'s worker
    // counters) and commits the trees.
    void prepare(miState &proto, Tracer &tracer, StatsStore &store);
    // Starts building the shapes not built yet on a thread of its own when
    // the scheduler has threads to spare, so that it overlaps the shaders'
    // set-up (they do not depend on it); prepare() waits for it.
    void start_build();
    // Builds everything anew at the next prepare.
    void discard() { geometry_.reset(); }
    const Geometry &geometry() const { return *geometry_; }

private:
    void build();
    void displace(miState &proto, Tracer &tracer, StatsStore &store);

    const Scene &scene_;
    Scheduler &scheduler_;
    std::unique_ptr<Geometry> geometry_;  // kept from frame to frame
    std::future<void> building_;          // gone (waited for) before geometry_
    struct DisplacedGrid {
        std::size_t object;  // index in scene.objects
        std::size_t handle;  // the geometry's moving grid
    };
    std::vector<DisplacedGrid> grids_;
};

}  // namespace zelray
