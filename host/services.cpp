// zelray's renderer functions, exported under their plain names from
// libzelray_services.so.
#include "host/services.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cstdint>
#include <thread>
#include <vector>

#define SERVICE extern "C" __attribute__((visibility("default")))

namespace zelray {
namespace {

std::atomic<Backend *> the_backend{nullptr};

// ---- memory. Each thread keeps the blocks it gave out and its counters in
// a slot of its own (its own cache lines, its own lock, which only a thread
// releasing a block given out elsewhere ever contends for), so shaders
// allocating on every core share nothing. The totals are the sums over the
// slots, exact whenever no shader runs; blocks may be released on any thread.
constexpr long long kFlushBytes = 64 * 1024;

// The blocks a slot gave out, by address: open addressing with linear
// probing, so that giving out and taking back allocate nothing themselves.
class BlockTable {
public:
    void insert(void *p, std::size_t size)
    {
        if (2 * (count_ + 1) > entries_.size())
            grow();
        std::size_t i = home(p);
        while (entries_[i].key != nullptr)
            i = (i + 1) & mask_;
        entries_[i] = {p, size};
        ++count_;
    }
    // Takes p out; false when it is not here.
    bool take(void *p, std::size_t &size)
    {
        if (count_ == 0)
            return false;
        std::size_t i = home(p);
        while (entries_[i].key != p) {
            if (entries_[i].key == nullptr)
                return false;
            i = (i + 1) & mask_;
        }
        size = entries_[i].size;
        // Close the gap: entries further along that could sit here move up.
        for (std::size_t j = (i + 1) & mask_; entries_[j].key != nullptr; j = (j + 1) & mask_) {
            const std::size_t h = home(entries_[j].key);
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                entries_[i] = entries_[j];
                i = j;
            }
        }
        entries_[i] = {};
        --count_;
        return true;
    }

private:
    struct Entry {
        void *key = nullptr;
        std::size_t size = 0;
    };
    std::size_t home(void *p) const
    {
        auto x = reinterpret_cast<std::uintptr_t>(p);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return x & mask_;
    }
    void grow()
    {
        std::vector<Entry> old = std::move(entries_);
        entries_.assign(old.empty() ? 64 : 2 * old.size(), Entry{});
        mask_ = entries_.size() - 1;
        count_ = 0;
        for (const Entry &e : old)
            if (e.key != nullptr)
                insert(e.key, e.size);
    }
    std::vector<Entry> entries_;
    std::size_t mask_ = 0, count_ = 0;
};

// A slot's lock: taken by its own thread on every call and by another only
// to release a block given out here, so it is almost never contended. One
// atomic exchange to take it and a plain store to give it back (a mutex
// pays a second atomic to look for sleepers).
class SlotLock {
public:
    void lock()
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

struct alignas(64) Slot {
    SlotLock lock;
    BlockTable blocks;  // given out here
    // Written under the lock (relaxed), read by anyone for the totals.
    std::atomic<long> live{0};                // blocks given out minus released here
    std::atomic<long long> pending_bytes{0};  // live bytes not yet added to shared_bytes
    // Counted outside the lock by the thread using the slot: a statistic only.
    std::atomic<long> allocations{0};
    bool taken = false;  // guarded by the registry lock
};

constexpr int kMaxSlots = 1024;
struct Registry {
    std::mutex lock;
    std::array<std::atomic<Slot *>, kMaxSlots> slots{};
    std::atomic<int> count{0};
};
// Never destroyed: threads may release memory while the process exits.
Registry &registry()
{
    static auto *r = new Registry;
    return *r;
}

// Bytes live, but for the slots' pending parts; the peak of the whole.
alignas(64) std::atomic<long long> shared_bytes{0};
alignas(64) std::atomic<long long> peak_bytes{0};
alignas(64) std::atomic<long> bad_releases{0};
std::atomic<long> fail_at{0};  // 0: no allocation is made to fail
std::atomic<long> armed_allocations{0};

Slot *take_slot()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    const int n = r.count.load();
    for (int i = 0; i < n; ++i) {
        Slot *s = r.slots[i].load();
        if (!s->taken) {
            s->taken = true;
            return s;
        }
    }
    if (n == kMaxSlots) {
        // More threads than slots at once: the last slot is shared; its lock
        // keeps it sound.
        return r.slots[kMaxSlots - 1].load();
    }
    Slot *s = new Slot;
    s->taken = true;
    r.slots[n].store(s);
    r.count.store(n + 1);
    return s;
}

// A thread's slot goes back to the pool when the thread ends; what it holds
// stays counted and can still be released.
struct SlotHandle {
    Slot *slot = take_slot();
    ~SlotHandle()
    {
        std::lock_guard<std::mutex> g(registry().lock);
        slot->taken = false;
    }
};

// The slot a thread uses, kept apart from the handle so that reaching it is
// one load from the thread's block, with no first-use guard (the library is
// linked by the renderer, so its thread-locals sit in the initial block).
__attribute__((tls_model("initial-exec"))) thread_local Slot *current_slot = nullptr;

__attribute__((noinline)) Slot &first_slot()
{
    thread_local SlotHandle handle;
    current_slot = handle.slot;
    return *handle.slot;
}

inline Slot &own_slot()
{
    Slot *s = current_slot;
    return s != nullptr ? *s : first_slot();
}

void add_bytes(Slot &s, long long delta)
{
    long long pending = s.pending_bytes.load(std::memory_order_relaxed) + delta;
    if (delta > 0) {
        // Exact for a thread allocating alone; off by at most what the
        // other slots hold pending (kFlushBytes each) when many allocate.
        const long long now = shared_bytes.load(std::memory_order_relaxed) + pending;
        long long peak = peak_bytes.load(std::memory_order_relaxed);
        while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    if (pending > kFlushBytes || pending < -kFlushBytes) {
        shared_bytes.fetch_add(pending, std::memory_order_relaxed);
        pending = 0;
    }
    s.pending_bytes.store(pending, std::memory_order_relaxed);
}

bool next_allocation_fails(Slot &s)
{
    s.allocations.store(s.allocations.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const long at = fail_at.load(std::memory_order_relaxed);
    return at != 0 && armed_allocations.fetch_add(1) + 1 == at;
}

void count_block(Slot &s, long delta)
{
    s.live.store(s.live.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Takes a block given out on another thread (or never given out) from
// whichever slot holds it; false when none does.
__attribute__((noinline)) bool take_block_elsewhere(Slot &own, void *p, std::size_t &size)
{
    Registry &r = registry();
    const int n = r.count.load();
    for (int i = 0; i < n; ++i) {
        Slot *s = r.slots[i].load();
        if (s == &own)
            continue;
        std::lock_guard<SlotLock> g(s->lock);
        if (s->blocks.take(p, size))
            return true;
    }
    return false;
}

// Finds a block among every slot's and takes it out (its size in `size`);
// with `counted`, also takes it off the live counts (in the releasing
// thread's slot, like every count, under its lock: a slot shared by two
// threads, or kept by a thread that is ending, loses no update).
inline __attribute__((always_inline)) bool take_block(Slot &own, void *p, std::size_t &size, bool counted)
{
    bool found;
    {
        std::lock_guard<SlotLock> g(own.lock);
        found = own.blocks.take(p, size);
        if (found && counted) {
            count_block(own, -1);
            add_bytes(own, -(long long)size);
        }
    }
    if (found)
        return true;
    if (!take_block_elsewhere(own, p, size))
        return false;
    if (counted) {
        std::lock_guard<SlotLock> g(own.lock);
        count_block(own, -1);
        add_bytes(own, -(long long)size);
    }
    return true;
}

// Puts a block in the slot's table and adds `blocks` and `bytes` to its
// live counts.
inline __attribute__((always_inline)) void give_block(Slot &own, void *p, std::size_t size, long blocks,
                                                      long long bytes)
{
    std::lock_guard<SlotLock> g(own.lock);
    own.blocks.insert(p, size);
    count_block(own, blocks);
    add_bytes(own, bytes);
}

// ---- messages
std::mutex message_lock;
Level least_shown = Level::Info;
MessageSink sink;
std::atomic<long> errors{0};

void emit(Level level, const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? (std::size_t)n : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    report(level, text);
}

Backend *backend_or_report(const char *function)
{
    Backend *b = the_backend.load();
    if (b == nullptr)
        report(Level::Error, std::string(function) + " called while no scene is being rendered\n");
    return b;
}

}  // namespace

void set_backend(Backend *backend) { the_backend.store(backend); }

void *module_handle()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&module_handle), &info) || info.dli_fname == nullptr)
        return nullptr;
    void *self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    // NOLOAD took a reference of a module that stays loaded with the process.
    if (self != nullptr)
        dlclose(self);
    return self;
}

MemoryStats memory_stats()
{
    MemoryStats m;
    m.live_bytes = shared_bytes.load();
    Registry &r = registry();
    const int n = r.count.load();
    for (int i = 0; i < n; ++i) {
        const Slot *s = r.slots[i].load();
        m.live_blocks += s->live.load();
        m.live_bytes += s->pending_bytes.load();
        m.allocations += s->allocations.load();
    }
    m.peak_bytes = std::max(peak_bytes.load(), m.live_bytes);
    m.bad_releases = bad_releases.load();
    return m;
}

void reset_memory_peak()
{
    // No shader runs now: the slots' pending bytes move into the shared
    // count, so that the new period's peak starts exact.
    Registry &r = registry();
    const int n = r.count.load();
    for (int i = 0; i < n; ++i) {
        Slot *s = r.slots[i].load();
        shared_bytes.fetch_add(s->pending_bytes.exchange(0));
        s->allocations.store(0);
    }
    peak_bytes.store(shared_bytes.load());
}

void fail_allocation(long n)
{
    armed_allocations.store(0);
    fail_at.store(n > 0 ? n : 0);
}

const char *level_name(Level level)
{
    switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Progress: return "progress";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    }
    return "?";
}

void set_verbosity(Level least)
{
    std::lock_guard<std::mutex> g(message_lock);
    least_shown = least;
}

void set_message_sink(MessageSink s)
{
    std::lock_guard<std::mutex> g(message_lock);
    sink = std::move(s);
}

void report(Level level, const std::string &text)
{
    if (level >= Level::Error)
        errors.fetch_add(1);
    std::lock_guard<std::mutex> g(message_lock);
    if (level < least_shown && level < Level::Error)
        return;
    if (sink) {
        sink(level, text);
        return;
    }
    const bool ends_line = !text.empty() && text.back() == '\n';
    std::fprintf(stderr, "zelray: %s: %s%s", level_name(level), text.c_str(), ends_line ? "" : "\n");
}

long error_count() { return errors.load(); }

}  // namespace zelray

using namespace zelray;

// ---- Memory. Blocks come cleared, so what a shader reads before writing is
// the same on every run.

SERVICE void *mi_mem_allocate(int size)
{
    Slot &own = own_slot();
    if (size < 0 || next_allocation_fails(own))
        return nullptr;
    void *p = std::calloc(size > 0 ? (std::size_t)size : 1, 1);
    if (p == nullptr)
        return nullptr;
    give_block(own, p, (std::size_t)size, 1, size);
    return p;
}

SERVICE void mi_mem_release(void *block)
{
    if (block == nullptr)
        return;
    Slot &own = own_slot();
    std::size_t size = 0;
    if (!take_block(own, block, size, true)) {
        bad_releases.fetch_add(1);
        report(Level::Error, "mi_mem_release of a block that was not given out\n");
        return;
    }
    std::free(block);
}

SERVICE void *mi_mem_reallocate(void *block, int size)
{
    if (block == nullptr)
        return mi_mem_allocate(size);
    Slot &own = own_slot();
    if (size < 0 || next_allocation_fails(own))
        return nullptr;
    std::size_t old = 0;
    if (!take_block(own, block, old, false)) {
        bad_releases.fetch_add(1);
        report(Level::Error, "mi_mem_reallocate of a block that was not given out\n");
        return nullptr;
    }
    // A fresh block and a copy keep the old one valid when this fails, and
    // the grown part cleared like every other block.
    void *p = std::calloc(size > 0 ? (std::size_t)size : 1, 1);
    if (p == nullptr) {
        give_block(own, block, old, 0, 0);  // still live, still counted where it was given out
        return nullptr;
    }
    std::memcpy(p, block, std::min(old, (std::size_t)size));
    std::free(block);
    give_block(own, p, (std::size_t)size, 0, (long long)size - (long long)old);
    return p;
}

SERVICE void mi_mem_check(void) {}

SERVICE void mi_mem_dump(void)
{
    const MemoryStats s = memory_stats();
    report(Level::Info, std::to_string(s.live_blocks) + " blocks (" + std::to_string(s.live_bytes) +
                            " bytes) given to shaders are live\n");
}

// ---- Messages.

#define SERVICE_MESSAGE(name, level)           \
    SERVICE void name(const char *format, ...) \
    {                                          \
        va_list args;                          \
        va_start(args, format);                \
        emit(level, format, args);             \
        va_end(args);                          \
    }
SERVICE_MESSAGE(mi_debug, Level::Debug)
SERVICE_MESSAGE(mi_vdebug, Level::Debug)
SERVICE_MESSAGE(mi_info, Level::Info)
SERVICE_MESSAGE(mi_progress, Level::Progress)
SERVICE_MESSAGE(mi_warning, Level::Warning)
SERVICE_MESSAGE(mi_error, Level::Error)

// A fatal message ends the render: the shader cannot go on.
SERVICE void mi_fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    emit(Level::Fatal, format, args);
    va_end(args);
    std::exit(1);
}

// ---- Spaces. Internal space is world space.

namespace {
void copy(miVector *out, const miVector *in) { *out = *in; }
void apply_point(const Affine *a, miVector *out, const miVector *in) { *out = a ? a->point(Vec3(*in)).mi() : *in; }
void apply_vector(const Affine *a, miVector *out, const miVector *in) { *out = a ? a->vector(Vec3(*in)).mi() : *in; }
const Affine *object_to_world(const miState *s)
{
    Backend *b = the_backend.load();
    return b && s ? b->object_to_world(s->instance) : nullptr;
}
const Affine *world_to_object(const miState *s)
{
    Backend *b = the_backend.load();
    return b && s ? b->world_to_object(s->instance) : nullptr;
}
const Affine *camera_to_world()
{
    Backend *b = the_backend.load();
    return b ? &b->camera_to_world() : nullptr;
}
const Affine *world_to_camera()
{
    Backend *b = the_backend.load();
    return b ? &b->world_to_camera() : nullptr;
}
}  // namespace

SERVICE void mi_point_to_world(miState *, miVector *out, miVector *in) { copy(out, in); }
SERVICE void mi_point_from_world(miState *, miVector *out, miVector *in) { copy(out, in); }
SERVICE void mi_vector_to_world(miState *, miVector *out, miVector *in) { copy(out, in); }
SERVICE void mi_vector_from_world(miState *, miVector *out, miVector *in) { copy(out, in); }
SERVICE void mi_point_to_object(miState *s, miVector *out, miVector *in) { apply_point(world_to_object(s), out, in); }
SERVICE void mi_point_from_object(miState *s, miVector *out, miVector *in)
{
    apply_point(object_to_world(s), out, in);
}
SERVICE void mi_vector_to_object(miState *s, miVector *out, miVector *in)
{
    apply_vector(world_to_object(s), out, in);
}
SERVICE void mi_vector_from_object(miState *s, miVector *out, miVector *in)
{
    apply_vector(object_to_world(s), out, in);
}
SERVICE void mi_point_to_camera(miState *, miVector *out, miVector *in) { apply_point(world_to_camera(), out, in); }
SERVICE void mi_point_from_camera(miState *, miVector *out, miVector *in) { apply_point(camera_to_world(), out, in); }
SERVICE void mi_vector_to_camera(miState *, miVector *out, miVector *in) { apply_vector(world_to_camera(), out, in); }
SERVICE void mi_vector_from_camera(miState *, miVector *out, miVector *in)
{
    apply_vector(camera_to_world(), out, in);
}

// ---- Matrices: row vectors, translation in elements 12..14 (p' = p M).

SERVICE void mi_point_transform(miVector *out, miVector *in, miMatrix m)
{
    const miVector p = *in;
    const float w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
    miVector r{p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
               p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
    if (w != 0.0f && w != 1.0f)
        r = {r.x / w, r.y / w, r.z / w};
    *out = r;
}

SERVICE void mi_vector_transform(miVector *out, miVector *in, miMatrix m)
{
    const miVector v = *in;
    *out = {v.x * m[0] + v.y * m[4] + v.z * m[8], v.x * m[1] + v.y * m[5] + v.z * m[9],
            v.x * m[2] + v.y * m[6] + v.z * m[10]};
}

SERVICE void mi_matrix_ident(miMatrix m)
{
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

SERVICE void mi_matrix_prod(miMatrix out, miMatrix a, miMatrix b)
{
    float r[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += (double)a[i * 4 + k] * b[k * 4 + j];
            r[i * 4 + j] = (float)sum;
        }
    std::memcpy(out, r, sizeof r);
}

SERVICE miBoolean mi_matrix_invert(miMatrix out, miMatrix in)
{
    // Gauss-Jordan with partial pivoting in double precision.
    double a[4][8];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            a[i][j] = j < 4 ? in[i * 4 + j] : (j - 4 == i ? 1.0 : 0.0);
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        if (std::fabs(a[pivot][c]) < 1e-12)
            return miFALSE;
        for (int j = 0; j < 8; ++j)
            std::swap(a[c][j], a[pivot][j]);
        const double d = a[c][c];
        for (int j = 0; j < 8; ++j)
            a[c][j] /= d;
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                const double f = a[r][c];
                for (int j = 0; j < 8; ++j)
                    a[r][j] -= f * a[c][j];
            }
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * 4 + j] = (float)a[i][j + 4];
    return miTRUE;
}

SERVICE void mi_matrix_rotate(miMatrix m, const miScalar x, const miScalar y, const miScalar z)
{
    // Rotation about x, then y, then z, by angles in radians.
    const double cx = std::cos(x), sx = std::sin(x), cy = std::cos(y), sy = std::sin(y), cz = std::cos(z),
                 sz = std::sin(z);
    mi_matrix_ident(m);
    m[0] = (float)(cy * cz), m[1] = (float)(cy * sz), m[2] = (float)(-sy);
    m[4] = (float)(sx * sy * cz - cx * sz), m[5] = (float)(sx * sy * sz + cx * cz), m[6] = (float)(sx * cy);
    m[8] = (float)(cx * sy * cz + sx * sz), m[9] = (float)(cx * sy * sz - sx * cz), m[10] = (float)(cx * cy);
}

// ---- Lights.

SERVICE miBoolean mi_light_info(miTag light, miVector *org, miVector *dir, void **params)
{
    Backend *b = backend_or_report("mi_light_info");
    return b ? b->light_info(light, org, dir, params) : miFALSE;
}

SERVICE miBoolean mi_trace_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light)
{
    Backend *b = backend_or_report("mi_trace_light");
    return b ? b->trace_light(colour, dir, dot_nl, state, light) : miFALSE;
}

// One sample per light: the first call delivers it, the next one ends the loop.
SERVICE miBoolean mi_sample_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light,
                                  miInteger *samples)
{
    if (samples != nullptr && *samples > 0)
        return miFALSE;
    if (samples != nullptr)
        *samples = 1;
    Backend *b = backend_or_report("mi_sample_light");
    if (b == nullptr)
        return miFALSE;
    b->trace_light(colour, dir, dot_nl, state, light);
    return miTRUE;
}

// ---- Directions: the state's normal faces the arriving ray.

SERVICE void mi_reflection_dir(miVector *dir, miState *state)
{
    const Vec3 d(state->dir), n(state->normal);
    *dir = normalize(d - n * (2.0 * dot(d, n))).mi();
}

SERVICE miBoolean mi_refraction_dir(miVector *dir, miState *state, double ior_in, double ior_out)
{
    const Vec3 d = normalize(Vec3(state->dir)), n = normalize(Vec3(state->normal));
    if (!(ior_out > 0) || !(ior_in > 0))
        return miFALSE;
    const double eta = ior_in / ior_out;
    const double cos_i = -dot(d, n);
    const double k = 1.0 - eta * eta * (1.0 - cos_i * cos_i);
    if (k < 0)
        return miFALSE;
    *dir = normalize(d * eta + n * (eta * cos_i - std::sqrt(k))).mi();
    return miTRUE;
}

// ---- Tracing.

SERVICE miBoolean mi_trace_eye(miColor *result, miState *state, miVector *org, miVector *dir)
{
    Backend *b = backend_or_report("mi_trace_eye");
    return b ? b->trace_eye(result, state, *org, *dir) : miFALSE;
}

SERVICE miBoolean mi_trace_reflection(miColor *result, miState *state, miVector *dir)
{
    Backend *b = backend_or_report("mi_trace_reflection");
    return b ? b->trace_reflection(result, state, *dir) : miFALSE;
}

SERVICE miBoolean mi_trace_refraction(miColor *result, miState *state, miVector *dir)
{
    Backend *b = backend_or_report("mi_trace_refraction");
    return b ? b->trace_refraction(result, state, *dir) : miFALSE;
}

SERVICE miBoolean mi_trace_environment(miColor *result, miState *state, miVector *dir)
{
    Backend *b = backend_or_report("mi_trace_environment");
    return b ? b->trace_environment(result, state, *dir) : miFALSE;
}

SERVICE miBoolean mi_trace_transparent(miColor *result, miState *state)
{
    Backend *b = backend_or_report("mi_trace_transparent");
    return b ? b->trace_transparent(result, state) : miFALSE;
}

// zelray walks a shadow ray's hits itself and calls each shadow shader once,
// so a shadow shader asking to continue has nothing left to do.
SERVICE miBoolean mi_trace_shadow(miColor *, miState *) { return miTRUE; }
SERVICE miBoolean mi_trace_shadow_seg(miColor *, miState *) { return miTRUE; }

// ---- Frame buffer: outside reads give black, outside writes are dropped.

SERVICE void mi_img_get_color(miImg_image *image, miColor *colour, int x, int y)
{
    if (image == nullptr || x < 0 || y < 0 || x >= image->width || y >= image->height) {
        *colour = miColor{0, 0, 0, 0};
        return;
    }
    *colour = image->pixels[(std::size_t)y * (std::size_t)image->width + (std::size_t)x];
}

SERVICE void mi_img_put_color(miImg_image *image, const miColor *colour, int x, int y)
{
    if (image == nullptr || x < 0 || y < 0 || x >= image->width || y >= image->height)
        return;
    image->pixels[(std::size_t)y * (std::size_t)image->width + (std::size_t)x] = *colour;
}

SERVICE int get_no_procs(void)
{
    Backend *b = the_backend.load();
    return b ? b->threads() : 1;
}
