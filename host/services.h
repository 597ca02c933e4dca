// The services module: zelray's renderer functions (the mi_* names of the
// host interface) live in their own shared object so that the library can be
// pointed at it with DLL_SetModuleHandle. Memory and messages are handled
// here; tracing, lights and spaces are forwarded to the renderer core
// through `Backend`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "framework/host_interface.h"
#include "host/affine.h"

// The frame buffer shaders reach through mi_img_get_color / mi_img_put_color.
// Row 0 is the top row of the written image.
struct miImg_image {
    int width = 0;
    int height = 0;
    std::vector<miColor> pixels;
};

namespace zelray {

class Backend {
public:
    virtual ~Backend() = default;
    virtual miBoolean trace_eye(miColor *result, miState *state, const miVector &org, const miVector &dir) = 0;
    virtual miBoolean trace_reflection(miColor *result, miState *state, const miVector &dir) = 0;
    virtual miBoolean trace_refraction(miColor *result, miState *state, const miVector &dir) = 0;
    virtual miBoolean trace_environment(miColor *result, miState *state, const miVector &dir) = 0;
    virtual miBoolean trace_transparent(miColor *result, miState *state) = 0;
    virtual miBoolean trace_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light) = 0;
    virtual miBoolean light_info(miTag light, miVector *org, miVector *dir, void **params) = 0;
    // Object space of the object tagged `object`; null for an unknown tag.
    virtual const Affine *object_to_world(miTag object) const = 0;
    virtual const Affine *world_to_object(miTag object) const = 0;
    virtual const Affine &camera_to_world() const = 0;
    virtual const Affine &world_to_camera() const = 0;
    virtual int threads() const = 0;
};

// The renderer core that answers the tracing functions; null disconnects
// (those functions then report an error and return failure).
void set_backend(Backend *backend);

// Handle of the services module, for the library's DLL_SetModuleHandle.
void *module_handle();

// ---- Memory given to shaders.
struct MemoryStats {
    long live_blocks = 0;
    long long live_bytes = 0;
    long long peak_bytes = 0;  // since the last reset_memory_peak
    long allocations = 0;      // allocate and reallocate calls since the last reset_memory_peak
    long bad_releases = 0;     // releases of blocks never given out (or given back twice)
};
MemoryStats memory_stats();
// Starts a new accounting period (a frame): the peak restarts at what is live.
void reset_memory_peak();
// Tests: the n-th allocation from now fails (1 = the next); 0 = none.
void fail_allocation(long n);

// ---- Messages.
enum class Level { Debug, Info, Progress, Warning, Error, Fatal };
const char *level_name(Level level);
// Messages below `least` are dropped (errors and fatal ones always pass).
void set_verbosity(Level least);
// Where shown messages go; the default writes "zelray: <level>: text" to
// standard error. An empty function restores the default.
using MessageSink = std::function<void(Level, const std::string &)>;
void set_message_sink(MessageSink sink);
// Reports a message of the host itself through the same channel.
void report(Level level, const std::string &text);
long error_count();

}  // namespace zelray
