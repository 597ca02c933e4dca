// Test host: the renderer functions of the host interface for unit tests,
// with a counting allocator, a message log, an internal space that is not
// world space, per-object transforms, scripted lights and trace results,
// and a frame buffer. Every trace call is recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/host_interface.h"
#include "host/affine.h"

namespace testhost {

// Affine map: out = m * in + t (zelray's own maps, with miVector in and out).
struct Affine : zelray::Affine {
    Affine() = default;
    Affine(const zelray::Affine &a) : zelray::Affine(a) {}

    static Affine identity() { return Affine{}; }
    static Affine rotation(double axis_x, double axis_y, double axis_z, double degrees);
    static Affine scaling(double s) { return scaling(s, s, s); }
    static Affine scaling(double sx, double sy, double sz) { return zelray::Affine::scaling({sx, sy, sz}); }
    static Affine translation(double x, double y, double z) { return zelray::Affine::translation({x, y, z}); }
    Affine then(const Affine &next) const { return zelray::Affine::then(next); }  // apply *this, then next
    Affine inverse() const { return zelray::Affine::inverse(); }
    miVector point(const miVector &p) const { return zelray::Affine::point(zelray::Vec3(p)).mi(); }
    miVector vector(const miVector &v) const { return zelray::Affine::vector(zelray::Vec3(v)).mi(); }
};

// The default internal space: rotated, scaled by 2 and moved relative to
// world space, so that a missing or wrong conversion shows.
Affine default_internal_to_world();

struct Message {
    std::string level;  // "error", "info", ...
    std::string text;
};

struct TraceCall {
    std::string kind;   // eye, reflection, refraction, environment, transparent, shadow, shadow_seg, light
    miVector dir{};     // direction argument (or the state's for transparent/shadow); internal space
    miRay_type type{};  // state's type at the call
    miTag volume = 0;   // state's volume at the call
    miTag refraction_volume = 0;
    miTag light = 0;
    const miState *state = nullptr;
};

using TraceFn = std::function<miBoolean(miColor *result, miState *state, const miVector *dir)>;
using LightFn =
    std::function<miBoolean(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light)>;

// Back to a fresh host: allocator, messages, space, lights, scripts, calls.
void reset();
// Handle of this module, for DLL_SetModuleHandle.
void *module_handle();

// Allocator.
long live_blocks();
long allocations();            // allocate and reallocate calls since reset
void fail_allocation(long n);  // the n-th allocation from now fails (1 = next); 0 = none
long bad_releases();           // releases of blocks this host never gave out (or gave twice)
long live_bytes();
// Blocks come filled with garbage unless this is off (benchmarks, to match
// a renderer's fresh pages); reset turns it back on.
void fill_allocations(bool garbage);

// Messages.
const std::vector<Message> &messages();
std::vector<std::string> texts(const std::string &level);  // texts of one level in order
void clear_messages();

// Spaces.
void set_internal_to_world(const Affine &a);
const Affine &internal_to_world();
void set_object_to_world(miTag object, const Affine &a);  // object chosen by state->instance
miVector world_point_to_internal(const miVector &p);
miVector world_vector_to_internal(const miVector &v);
miVector internal_vector_to_world(const miVector &v);

// Lights: direction of travel in world space; the block starts with the colour.
void add_light(miTag tag, const miVector &world_direction_of_travel, const miColor &colour);

// Traces: a script per kind; without one a trace returns `false` and black.
void script_trace(const std::string &kind, TraceFn fn);
// Without a script mi_trace_light gives the light's colour, the direction
// towards it and returns true.
void script_trace_light(LightFn fn);
const std::vector<TraceCall> &trace_calls();
std::vector<TraceCall> trace_calls(const std::string &kind);

// Frame buffer.
miImg_image *make_image(int width, int height);
miColor pixel(const miImg_image *image, int x, int y);
void set_pixel(miImg_image *image, int x, int y, const miColor &c);
long image_reads();
long image_writes();

// A state with its camera, filled with harmless defaults (an eye ray from
// the internal origin along internal +z, nothing hit).
struct State {
    miCamera camera{};
    miState state{};
    State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    miState *operator->() { return &state; }
    miState *get() { return &state; }
};

}  // namespace testhost
