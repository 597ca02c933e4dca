/*
 * Implements the renderer's C functions on top of one shared Host record, so that shaders can run
 * without a renderer. A test resets the record, sets up spaces, lights, scripts and images through
 * the testhost functions, runs the code under test, and then reads back the counters, messages and
 * recorded calls. The lock covers the allocator, the message log, the call list and the script
 * lookup. The set-up and reading functions mostly go without it, so use them while no other thread
 * is making renderer calls.
 */
#include "framework/constants.h"
#include "test_host.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

// C linkage and default visibility keep the plain names exported, so a lookup by name in the
// loaded module finds them.
#define HOST_API extern "C" __attribute__((visibility("default")))

struct miImg_image {
    int width = 0;
    int height = 0;
    std::vector<miColor> pixels;
};

namespace testhost {
namespace {

struct Light {
    miVector dir;    // internal space, direction of travel
    miColor colour;  // the light's parameter block
};

struct Host {
    std::mutex lock;
    // Holds the size asked for, so a request for 0 bytes is listed as 0 although one byte is
    // really allocated.
    std::unordered_map<void *, long> blocks;  // live block -> size
    long allocations = 0;
    // Compared with the running allocations count, not counted down; 0 means that no failure is
    // planned.
    long fail_at = 0;
    long bad_releases = 0;
    long live_bytes = 0;
    bool fill = true;
    std::vector<Message> messages;
    Affine to_world = default_internal_to_world();
    // Kept as the inverse of to_world; change the two together or round trips between the spaces
    // no longer agree.
    Affine from_world = default_internal_to_world().inverse();
    std::map<miTag, Affine> object_to_world;
    // A map keeps its entries in place, so the colour pointer given out by mi_light_info survives
    // the adding of more lights. It ends with reset.
    std::map<miTag, Light> lights;
    std::map<std::string, TraceFn> scripts;
    LightFn light_script;
    std::vector<TraceCall> calls;
    std::vector<miImg_image *> images;
    long image_reads = 0;
    long image_writes = 0;
};

// Made when the module loads, so that the renderer calls read it without a
// guarded first-use check.
Host *const the_host = new Host;

inline Host &host() { return *the_host; }

double dot3(const miVector &a, const miVector &b)
{
    return (double)a.x * b.x + (double)a.y * b.y + (double)a.z * b.z;
}

// A zero vector comes back unchanged instead of being divided by zero.
miVector normalised(const miVector &v)
{
    const double n = std::sqrt(dot3(v, v));
    if (n <= 0)
        return v;
    return {(float)(v.x / n), (float)(v.y / n), (float)(v.z / n)};
}

// Copies the state's fields at the time of the call, because the caller may change the state
// afterwards. The state pointer is kept as well, but it may no longer be valid when a test reads
// the record.
void record(const std::string &kind, const miState *s, const miVector *dir, miTag light = 0)
{
    TraceCall c;
    c.kind = kind;
    c.dir = dir ? *dir : (s ? s->dir : miVector{});
    if (s) {
        c.type = s->type;
        c.volume = s->volume;
        c.refraction_volume = s->refraction_volume;
    }
    c.light = light;
    c.state = s;
    std::lock_guard<std::mutex> g(host().lock);
    host().calls.push_back(c);
}

miBoolean run_script(const std::string &kind, miColor *result, miState *s, const miVector *dir)
{
    record(kind, s, dir);
    // The script is copied under the lock and run after the lock is released. A script may itself
    // trace a ray, which comes back to record; holding this non-recursive mutex would then
    // deadlock.
    TraceFn fn;
    {
        std::lock_guard<std::mutex> g(host().lock);
        auto it = host().scripts.find(kind);
        if (it != host().scripts.end())
            fn = it->second;
    }
    if (fn)
        return fn(result, s, dir);
    *result = miColor{0, 0, 0, 0};
    return miFALSE;
}

void log_message(const char *level, const char *format, va_list args)
{
    // Formatting runs twice, first to measure and then to write. The measuring pass uses up its
    // argument list, so it gets a copy.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    if (std::getenv("ZEL_TEST_HOST_VERBOSE"))
        std::fprintf(stderr, "[%s] %s", level, text.c_str());
    std::lock_guard<std::mutex> g(host().lock);
    host().messages.push_back({level, text});
}

const Affine &object_affine(const miState *s)
{
    // Static, because the function returns a reference. An instance without a transform of its own
    // counts as placed at the world origin, unrotated and unscaled.
    static const Affine identity;
    auto it = host().object_to_world.find(s ? s->instance : 0);
    return it == host().object_to_world.end() ? identity : it->second;
}

}  // namespace

// ---- Affine

Affine Affine::rotation(double ax, double ay, double az, double degrees)
{
    // The axis may have any length except zero, as it is normalised here. A 90 degree turn about
    // (0, 0, 1) gives m[0][1] = -1 and m[1][0] = 1, so +x goes to +y.
    const double n = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= n, ay /= n, az /= n;
    const double a = degrees * ZEL_PI / 180.0, c = std::cos(a), s = std::sin(a), C = 1 - c;
    Affine r;
    r.m[0][0] = c + ax * ax * C;
    r.m[0][1] = ax * ay * C - az * s;
    r.m[0][2] = ax * az * C + ay * s;
    r.m[1][0] = ay * ax * C + az * s;
    r.m[1][1] = c + ay * ay * C;
    r.m[1][2] = ay * az * C - ax * s;
    r.m[2][0] = az * ax * C - ay * s;
    r.m[2][1] = az * ay * C + ax * s;
    r.m[2][2] = c + az * az * C;
    return r;
}

Affine default_internal_to_world()
{
    // Translation comes last, so it is neither scaled nor rotated: the internal origin lands at
    // world (5, -3, 7), and a vector of internal length 1 has world length 2.
    return Affine::scaling(2.0).then(Affine::rotation(1, 2, 3, 35.0)).then(Affine::translation(5, -3, 7));
}

// ---- control

void reset()
{
    Host &h = host();
    std::lock_guard<std::mutex> g(h.lock);
    // Frees what the last test left allocated, so its leaks do not count in the next one. Pointers
    // to such blocks, and to images from make_image, are dead after this.
    for (auto &b : h.blocks)
        std::free(b.first);
    h.blocks.clear();
    h.allocations = h.fail_at = h.bad_releases = h.live_bytes = 0;
    h.fill = true;
    h.messages.clear();
    h.to_world = default_internal_to_world();
    h.from_world = h.to_world.inverse();
    h.object_to_world.clear();
    h.lights.clear();
    h.scripts.clear();
    h.light_script = nullptr;
    h.calls.clear();
    for (auto *img : h.images)
        delete img;
    h.images.clear();
    h.image_reads = h.image_writes = 0;
}

void *module_handle()
{
    Dl_info info;
    if (!dladdr((void *)&module_handle, &info))
        return nullptr;
    // RTLD_NOLOAD gives a handle to the copy already in memory and never loads another, which
    // would bring a second Host with its own counters.
    void *self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return self;
}

long live_blocks()
{
    std::lock_guard<std::mutex> g(host().lock);
    return (long)host().blocks.size();
}
long allocations() { return host().allocations; }
// Turns the relative n into an absolute count. After 5 allocations, n = 1 sets fail_at to 6 and
// the next call fails; the count then moves past 6, so the failure happens once.
void fail_allocation(long n) { host().fail_at = n > 0 ? host().allocations + n : 0; }
long bad_releases() { return host().bad_releases; }
long live_bytes() { return host().live_bytes; }
void fill_allocations(bool garbage) { host().fill = garbage; }

const std::vector<Message> &messages() { return host().messages; }

std::vector<std::string> texts(const std::string &level)
{
    std::vector<std::string> out;
    for (const auto &m : host().messages)
        if (m.level == level)
            out.push_back(m.text);
    return out;
}

void clear_messages() { host().messages.clear(); }

// The map must have an inverse. Lights added earlier keep the internal direction they were given
// then, so set the space before adding lights.
void set_internal_to_world(const Affine &a)
{
    host().to_world = a;
    host().from_world = a.inverse();
}

const Affine &internal_to_world() { return host().to_world; }

void set_object_to_world(miTag object, const Affine &a) { host().object_to_world[object] = a; }

miVector world_point_to_internal(const miVector &p) { return host().from_world.point(p); }
miVector world_vector_to_internal(const miVector &v) { return host().from_world.vector(v); }
miVector internal_vector_to_world(const miVector &v) { return host().to_world.vector(v); }

void add_light(miTag tag, const miVector &world_dir, const miColor &colour)
{
    // Converting changes the length: in the default space a world vector of length 1 becomes 0.5
    // long, hence the normalising after it.
    host().lights[tag] = Light{normalised(world_vector_to_internal(world_dir)), colour};
}

// A later script for the same kind replaces the earlier one, and an empty function brings back the
// black default.
void script_trace(const std::string &kind, TraceFn fn) { host().scripts[kind] = std::move(fn); }
void script_trace_light(LightFn fn) { host().light_script = std::move(fn); }
const std::vector<TraceCall> &trace_calls() { return host().calls; }

std::vector<TraceCall> trace_calls(const std::string &kind)
{
    std::vector<TraceCall> out;
    for (const auto &c : host().calls)
        if (c.kind == kind)
            out.push_back(c);
    return out;
}

miImg_image *make_image(int width, int height)
{
    auto *img = new miImg_image;
    img->width = width;
    img->height = height;
    // A negative side counts as 0 and gives no pixels. The sides are widened before multiplying,
    // so a large image does not overflow int.
    img->pixels.assign((size_t)std::max(width, 0) * (size_t)std::max(height, 0), miColor{0, 0, 0, 0});
    host().images.push_back(img);
    return img;
}

// Rows follow one another: in an image 4 wide, x = 1, y = 2 is index 9. An index beyond the buffer
// throws. Test access through this pair leaves the read and write counters alone.
miColor pixel(const miImg_image *img, int x, int y) { return img->pixels.at((size_t)y * img->width + x); }
void set_pixel(miImg_image *img, int x, int y, const miColor &c) { img->pixels.at((size_t)y * img->width + x) = c; }
long image_reads() { return host().image_reads; }
long image_writes() { return host().image_writes; }

State::State()
{
    camera.frame = 1;
    camera.volume = 0;
    state.type = miRAY_EYE;
    // Points into this same object, which is why State cannot be copied.
    state.camera = &camera;
    state.dir = {0, 0, 1};
}

}  // namespace testhost

using namespace testhost;

// ---- the renderer functions

HOST_API void *mi_mem_allocate(int size)
{
    Host &h = host();
    std::lock_guard<std::mutex> g(h.lock);
    // Failed requests count too, so that fail_allocation can number each call.
    ++h.allocations;
    if (h.fail_at != 0 && h.allocations == h.fail_at)
        return nullptr;
    if (size < 0)
        return nullptr;
    // At least one byte is requested, so a size of 0 still yields a pointer of its own to record
    // and release.
    void *p = std::malloc(size > 0 ? (size_t)size : 1);
    // Garbage, so that a shader relying on cleared memory shows.
    if (h.fill)
        std::memset(p, 0xA5, size > 0 ? (size_t)size : 1);
    h.blocks[p] = size;
    h.live_bytes += size;
    return p;
}

HOST_API void *mi_mem_reallocate(void *block, int size)
{
    Host &h = host();
    std::lock_guard<std::mutex> g(h.lock);
    ++h.allocations;
    // A planned failure returns before the old block is touched; it stays valid and listed, and
    // the caller must still release it.
    if (h.fail_at != 0 && h.allocations == h.fail_at)
        return nullptr;
    long old = 0;
    if (block != nullptr) {
        auto it = h.blocks.find(block);
        if (it == h.blocks.end()) {
            ++h.bad_releases;
            return nullptr;
        }
        old = it->second;
        h.blocks.erase(it);
    }
    void *p = std::realloc(block, size > 0 ? (size_t)size : 1);
    h.blocks[p] = size;
    // Only the difference is added: growing from 100 to 160 bytes adds 60, and a null block starts
    // from 0.
    h.live_bytes += size - old;
    return p;
}

HOST_API void mi_mem_release(void *block)
{
    Host &h = host();
    std::lock_guard<std::mutex> g(h.lock);
    if (block == nullptr)
        return;
    // An unlisted pointer is counted but not passed to free, so a double release shows up in
    // bad_releases instead of corrupting the heap.
    auto it = h.blocks.find(block);
    if (it == h.blocks.end()) {
        ++h.bad_releases;
        return;
    }
    h.live_bytes -= it->second;
    h.blocks.erase(it);
    std::free(block);
}

HOST_API void mi_mem_check(void) {}
HOST_API void mi_mem_dump(void) {}

// Defines one variadic function per level. Each of them only logs and returns, mi_fatal included,
// so the code after a fatal message still runs in tests.
#define HOST_MESSAGE(name, level)               \
    HOST_API void name(const char *format, ...) \
    {                                           \
        va_list args;                           \
        va_start(args, format);                 \
        log_message(level, format, args);       \
        va_end(args);                           \
    }
HOST_MESSAGE(mi_debug, "debug")
HOST_MESSAGE(mi_error, "error")
HOST_MESSAGE(mi_fatal, "fatal")
HOST_MESSAGE(mi_info, "info")
HOST_MESSAGE(mi_progress, "progress")
HOST_MESSAGE(mi_vdebug, "vdebug")
HOST_MESSAGE(mi_warning, "warning")

HOST_API void mi_point_to_world(miState *, miVector *out, miVector *in) { *out = host().to_world.point(*in); }
HOST_API void mi_point_from_world(miState *, miVector *out, miVector *in) { *out = host().from_world.point(*in); }
// Vectors take the scale and rotation but not the translation. The result is computed before it is
// stored, so in and out may be the same vector.
HOST_API void mi_vector_to_world(miState *, miVector *out, miVector *in) { *out = host().to_world.vector(*in); }
HOST_API void mi_vector_from_world(miState *, miVector *out, miVector *in) { *out = host().from_world.vector(*in); }

// Goes from internal to world and then through the inverse of the instance's transform;
// mi_point_from_object takes the same steps backwards.
HOST_API void mi_point_to_object(miState *s, miVector *out, miVector *in)
{
    *out = host().to_world.then(object_affine(s).inverse()).point(*in);
}
HOST_API void mi_point_from_object(miState *s, miVector *out, miVector *in)
{
    *out = object_affine(s).then(host().from_world).point(*in);
}
HOST_API void mi_vector_to_object(miState *s, miVector *out, miVector *in)
{
    *out = host().to_world.then(object_affine(s).inverse()).vector(*in);
}
HOST_API void mi_vector_from_object(miState *s, miVector *out, miVector *in)
{
    *out = object_affine(s).then(host().from_world).vector(*in);
}
// The camera sits at the world origin, unrotated.
HOST_API void mi_point_to_camera(miState *s, miVector *out, miVector *in) { mi_point_to_world(s, out, in); }
HOST_API void mi_point_from_camera(miState *s, miVector *out, miVector *in) { mi_point_from_world(s, out, in); }
HOST_API void mi_vector_to_camera(miState *s, miVector *out, miVector *in) { mi_vector_to_world(s, out, in); }
HOST_API void mi_vector_from_camera(miState *s, miVector *out, miVector *in) { mi_vector_from_world(s, out, in); }

// Each output is optional. An unknown tag returns miFALSE and leaves them all untouched.
HOST_API miBoolean mi_light_info(miTag tag, miVector *org, miVector *dir, void **params)
{
    auto it = host().lights.find(tag);
    if (it == host().lights.end())
        return miFALSE;
    if (org)
        *org = miVector{0, 0, 0};
    if (dir)
        *dir = it->second.dir;
    if (params)
        *params = &it->second.colour;
    return miTRUE;
}

HOST_API miBoolean mi_trace_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light)
{
    // Recorded before the script is consulted, so scripted and unscripted light calls both appear
    // in trace_calls.
    record("light", state, nullptr, light);
    if (host().light_script)
        return host().light_script(colour, dir, dot_nl, state, light);
    auto it = host().lights.find(light);
    if (it == host().lights.end()) {
        *colour = miColor{0, 0, 0, 0};
        return miFALSE;
    }
    // Lights store the direction of travel, while callers get the direction towards the light.
    // Travel (0, 0, -1) on normal (0, 0, 1) gives a dot of 1; a light behind the surface gives a
    // negative dot and still returns miTRUE.
    const miVector towards{-it->second.dir.x, -it->second.dir.y, -it->second.dir.z};
    if (dir)
        *dir = towards;
    if (dot_nl)
        *dot_nl = (miScalar)dot3(towards, state->normal);
    *colour = it->second.colour;
    return miTRUE;
}

HOST_API void mi_reflection_dir(miVector *dir, miState *s)
{
    // Expects a unit normal. Direction (0.6, -0.8, 0) on normal (0, 1, 0) has d = -0.8 and leaves
    // as (0.6, 0.8, 0).
    const double d = dot3(s->dir, s->normal);
    dir->x = (float)(s->dir.x - 2 * d * s->normal.x);
    dir->y = (float)(s->dir.y - 2 * d * s->normal.y);
    dir->z = (float)(s->dir.z - 2 * d * s->normal.z);
}

HOST_API miBoolean mi_refraction_dir(miVector *dir, miState *s, double ior_in, double ior_out)
{
    const double eta = ior_in / ior_out;
    const double c = -dot3(s->dir, s->normal);
    // The squared cosine of the refracted angle, negative at total internal reflection. Going from
    // 1.5 to 1.0 at 60 degrees, c is 0.5 and k is 1 - 2.25 * 0.75 = -0.6875, so dir is left
    // unwritten.
    const double k = 1 - eta * eta * (1 - c * c);
    if (k < 0)
        return miFALSE;
    const double f = eta * c - std::sqrt(k);
    dir->x = (float)(eta * s->dir.x + f * s->normal.x);
    dir->y = (float)(eta * s->dir.y + f * s->normal.y);
    dir->z = (float)(eta * s->dir.z + f * s->normal.z);
    return miTRUE;
}

// The ray origin is neither recorded nor passed on to the script.
HOST_API miBoolean mi_trace_eye(miColor *r, miState *s, miVector *, miVector *d)
{
    return run_script("eye", r, s, d);
}
HOST_API miBoolean mi_trace_reflection(miColor *r, miState *s, miVector *d)
{
    return run_script("reflection", r, s, d);
}
HOST_API miBoolean mi_trace_refraction(miColor *r, miState *s, miVector *d)
{
    return run_script("refraction", r, s, d);
}
HOST_API miBoolean mi_trace_environment(miColor *r, miState *s, miVector *d)
{
    return run_script("environment", r, s, d);
}
// These three have no direction argument: the script receives a null dir, while the record holds
// the state's direction.
HOST_API miBoolean mi_trace_transparent(miColor *r, miState *s) { return run_script("transparent", r, s, nullptr); }
HOST_API miBoolean mi_trace_shadow(miColor *r, miState *s) { return run_script("shadow", r, s, nullptr); }
HOST_API miBoolean mi_trace_shadow_seg(miColor *r, miState *s) { return run_script("shadow_seg", r, s, nullptr); }

HOST_API void mi_img_get_color(miImg_image *img, miColor *c, int x, int y)
{
    ++host().image_reads;
    *c = testhost::pixel(img, x, y);
}

HOST_API void mi_img_put_color(miImg_image *img, const miColor *c, int x, int y)
{
    ++host().image_writes;
    testhost::set_pixel(img, x, y, *c);
}

// Differs from the 202 of the preview module, so a caller can tell which module answered.
HOST_API int get_no_procs(void) { return 1; }
