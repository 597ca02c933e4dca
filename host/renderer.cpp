#include "host/renderer.h"

#include "framework/constants.h"

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

namespace zelray {

const char *ray_kind_name(int kind)
{
    static const char *const names[kRayKinds] = {"eye", "transparent", "reflection", "refraction", "light", "shadow", "environment"};
    return kind >= 0 && kind < kRayKinds ? names[kind] : "?";
}

namespace {

// Deeper nesting than this (of any ray kinds together) ends a ray; the
// per-kind depths are the scene's, this only keeps the stack bounded when
// surfaces hand rays on without using up depth.
constexpr int kMaxNesting = 200;
// A shadow ray passes at most this many surfaces.
constexpr int kMaxShadowHits = 1000;
constexpr int kTile = 16;

std::uint64_t mix(std::uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unit_random(std::uint64_t &state)
{
    state = mix(state);
    return (double)(state >> 11) * (1.0 / 9007199254740992.0);
}

bool black(const miColor &c) { return c.r <= 0 && c.g <= 0 && c.b <= 0; }

using Clock = std::chrono::steady_clock;

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// Shader entries take their own parameter struct where the host passes a
// block it only knows by its declared layout: the same C call, which the
// function-type check would flag at each of these call sites.
#if defined(__clang__)
#define ZELRAY_CALLS_SHADERS __attribute__((no_sanitize("function")))
#else
#define ZELRAY_CALLS_SHADERS
#endif

}  // namespace

namespace {

// Storage on cache lines of its own, so that counters one thread bumps
// never share a line with another thread's.
template <class T>
struct LineAllocator {
    using value_type = T;
    static constexpr std::size_t kLine = 64;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U> &) {}
    T *allocate(std::size_t n)
    {
        const std::size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
        return static_cast<T *>(::operator new(bytes, std::align_val_t(kLine)));
    }
    void deallocate(T *p, std::size_t) { ::operator delete(p, std::align_val_t(kLine)); }
    template <class U>
    bool operator==(const LineAllocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const LineAllocator<U> &) const { return false; }
};

}  // namespace

struct alignas(64) Renderer::ThreadStats {
    std::array<long long, kRayKinds> rays{};
    std::vector<ShaderStats, LineAllocator<ShaderStats>> shaders;
    double child_seconds = 0;  // time spent in shaders called from the running one
    long long nonfinite = 0;   // eye samples that were not finite
    long long first_nonfinite = -1;  // the first of them, y * width + x
};

struct Renderer::RayContext {
    ThreadStats *stats;
    int nesting;
};

// One set of counters per worker, and one more for the thread that runs
// the inits, exits and output shaders.
struct Renderer::StatsStore {
    StatsStore(int workers, std::size_t shaders) : slots((std::size_t)workers + 1)
    {
        for (auto &s : slots)
            s.shaders.resize(shaders);
    }
    std::vector<ThreadStats, LineAllocator<ThreadStats>> slots;
    ThreadStats &main() { return slots.back(); }
};

// Runs fn(task, worker) for every task in [0, count) on `threads` workers;
// worker is below `threads`. Which worker runs a task never changes what
// it computes.
template <class Fn>
void Renderer::parallel_tasks(int count, Fn fn)
{
#ifdef ZELRAY_PLAIN_THREADS
    // ThreadSanitizer builds: libtbb is not instrumented, so its ordering of
    // tasks is invisible to the tool; plain threads keep the check exact.
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < threads_; ++w)
        pool.emplace_back([&, w] {
            for (int t; (t = next.fetch_add(1)) < count;)
                fn(t, w);
        });
    for (auto &t : pool)
        t.join();
#else
    arena_->execute([&] {
        // One task per item: a thread the machine holds up delays one
        // tile, not a run of them, and the others take what is left.
        tbb::parallel_for(
            tbb::blocked_range<int>(0, count, 1),
            [&](const tbb::blocked_range<int> &r) {
                const int w = std::max(0, std::min(threads_ - 1, tbb::this_task_arena::current_thread_index()));
                for (int t = r.begin(); t != r.end(); ++t)
                    fn(t, w);
            },
            tbb::simple_partitioner());
    });
#endif
}

Renderer::Renderer(const Scene &scene, RenderSettings settings) : scene_(scene), settings_(std::move(settings))
{
    threads_ = settings_.threads > 0 ? settings_.threads : tbb::info::default_concurrency();
    // Instances the scene refers to take part in the protocol, in scene order.
    std::vector<bool> used(scene.shaders.size() + scene.tags.size() + 1, false);
    auto mark = [&](miTag t) {
        if (t != 0)
            used[t] = true;
    };
    mark(scene.camera.volume);
    mark(scene.camera.medium);
    for (const auto &o : scene.objects) {
        mark(o.material);
        mark(o.volume);
        mark(o.displace);
    }
    for (miTag t : scene.output_shaders)
        mark(t);
    for (const auto &s : scene.shaders) {
        if (used[s.tag])
            used_.push_back(s.tag);
        else
            report(Level::Warning, "shader '" + s.name + "' is defined but not used\n");
    }
    libraries_ = std::make_unique<Libraries>(scene, used_);
    light_blocks_.reserve(scene.lights.size());
    for (const auto &l : scene.lights)
        light_blocks_.push_back(l.colour);

    const Camera &c = scene.camera;
    const Vec3 f = normalize(c.target - c.position), r = normalize(cross(f, c.up)), u = cross(r, f);
    const Vec3 cols[3] = {r, u, -f};
    for (int j = 0; j < 3; ++j) {
        camera_to_world_.m[0][j] = cols[j].x;
        camera_to_world_.m[1][j] = cols[j].y;
        camera_to_world_.m[2][j] = cols[j].z;
    }
    camera_to_world_.t[0] = c.position.x, camera_to_world_.t[1] = c.position.y, camera_to_world_.t[2] = c.position.z;
    world_to_camera_ = camera_to_world_.inverse();
    camera_.volume = c.volume;

    store_ = std::make_unique<StatsStore>(threads_, scene.shaders.size());
    arena_ = std::make_unique<tbb::task_arena>(threads_);
    stats_.shaders.resize(scene.shaders.size());
    set_backend(this);
}

Renderer::~Renderer() { set_backend(nullptr); }

const Affine *Renderer::object_to_world(miTag object) const
{
    const Object *o = scene_.object(object);
    return o ? &o->to_world : nullptr;
}

const Affine *Renderer::world_to_object(miTag object) const
{
    const Object *o = scene_.object(object);
    return o ? &o->from_world : nullptr;
}

Renderer::ThreadStats &Renderer::thread_stats(const miState *state)
{
    if (state != nullptr && state->host != nullptr)
        return *static_cast<RayContext *>(state->host)->stats;
    return store_->main();
}

double Renderer::epsilon(const Vec3 &p) const
{
    const double m = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z), 1.0});
    return 1e-4 * m;
}

// ---- shaders

miBoolean Renderer::builtin_material(const ShaderInstance &s, miColor *result, miState *state)
{
    miColor colour{0.5f, 0.5f, 0.5f, 1};
    if (!s.block.empty())
        std::memcpy(&colour, s.block.data(), sizeof colour);
    if (state->type == miRAY_SHADOW || state->type == miRAY_LIGHT) {
        *result = miColor{0, 0, 0, result->a};
        return miFALSE;
    }
    if (s.use == "zelray_constant") {
        *result = colour;
        return miTRUE;
    }
    double sum[3] = {0, 0, 0};
    for (const auto &l : scene_.lights) {
        miColor c;
        miVector dir;
        miScalar cosine = 0;
        if (trace_light(&c, &dir, &cosine, state, l.tag) && cosine > 0) {
            sum[0] += c.r * cosine, sum[1] += c.g * cosine, sum[2] += c.b * cosine;
        }
    }
    // The shaders' convention: a light of colour c gives irradiance 15 c cos;
    // a Lambertian surface of albedo a reflects a / pi of it.
    const double k = ZEL_LIGHT_SCALE / ZEL_PI;
    *result = miColor{(float)(k * colour.r * sum[0]), (float)(k * colour.g * sum[1]), (float)(k * colour.b * sum[2]), 1.0f};
    return miTRUE;
}

ZELRAY_CALLS_SHADERS miBoolean Renderer::call_shader(miTag tag, void *result, miState *state)
{
    const ShaderInstance *s = scene_.shader(tag);
    if (s == nullptr)
        return miFALSE;
    if (s->builtin)
        return builtin_material(*s, static_cast<miColor *>(result), state);
    const std::size_t index = scene_.tags[tag - 1].index;
    const BoundShader &b = libraries_->entries(index);
    ThreadStats &ts = thread_stats(state);
    ShaderStats &own = ts.shaders[index];
    ++own.calls;
    if (!settings_.timing)
        return b.shade(result, state, blocks_->block(index));
    const double outer_children = ts.child_seconds;
    ts.child_seconds = 0;
    const auto t0 = Clock::now();
    const miBoolean ok = b.shade(result, state, blocks_->block(index));
    const double spent = std::chrono::duration<double>(Clock::now() - t0).count();
    own.seconds += spent - ts.child_seconds;
    ts.child_seconds = outer_children + spent;
    return ok;
}

// ---- rays

miState Renderer::child_of(miState *parent, miRay_type type, const Vec3 &org, const Vec3 &dir, miTag volume) const
{
    miState s{};
    s.type = type;
    s.parent = parent;
    s.camera = parent && parent->camera ? parent->camera : const_cast<miCamera *>(&camera_);
    s.org = org.mi();
    s.dir = dir.mi();
    s.point = s.org;
    s.volume = volume;
    s.refraction_volume = volume;
    if (parent != nullptr) {
        s.refraction_level = parent->refraction_level;
        s.reflection_level = parent->reflection_level;
    }
    return s;
}

// The medium on the side of the parent's surface that `dir` points into.
// Entering, that is the refraction volume as the material left it: the
// object's interior unless the material installed another (a surface that
// hands rays on in their own medium), as a transparent child would travel.
miTag Renderer::medium_across(const miState *parent, const Vec3 &dir) const
{
    if (parent->pri == nullptr || dot(dir, Vec3(parent->normal)) > 0)
        return parent->volume;
    if (parent->inv_normal)
        return parent->camera ? parent->camera->volume : scene_.camera.volume;
    return parent->refraction_volume;
}

miBoolean Renderer::trace(miColor *result, miState &state, RayKind kind)
{
    RayContext *ctx = static_cast<RayContext *>(state.host);
    ++ctx->stats->rays[kind];
    const Vec3 org(state.org), dir(state.dir);
    const Hit h = geometry_->intersect(org, dir, epsilon(org), std::numeric_limits<double>::infinity());
    if (!h.hit) {
        *result = scene_.environment;
        state.dist = 0;
        state.point = state.org;
        state.pri = nullptr;
        if (state.volume)
            call_shader(state.volume, result, &state);
        return miTRUE;
    }
    const Object &obj = scene_.objects[h.object];
    const bool back = dot(h.geometric_normal, dir) > 0;
    state.dist = h.t;
    state.point = h.point.mi();
    state.normal = (back ? -h.normal : h.normal).mi();
    state.inv_normal = back ? miTRUE : miFALSE;
    state.pri = const_cast<Object *>(&obj);
    state.instance = obj.tag;
    state.refraction_volume = obj.volume ? obj.volume : state.volume;
    *result = miColor{0, 0, 0, 0};
    if (obj.material) {
        call_shader(obj.material, result, &state);
    } else {
        static const ShaderInstance grey = [] {
            ShaderInstance s;
            s.use = "zelray_diffuse";
            s.builtin = true;
            return s;
        }();
        builtin_material(grey, result, &state);
    }
    if (state.volume)
        call_shader(state.volume, result, &state);
    return miTRUE;
}

#define ZEL_CHILD_CONTEXT(parent, name)                                                       \
    RayContext name{&thread_stats(parent),                                                    \
                    (parent) && (parent)->host ? static_cast<RayContext *>((parent)->host)->nesting + 1 : 1}; \
    if (name.nesting > kMaxNesting)                                                           \
        return miFALSE;

miBoolean Renderer::trace_eye(miColor *result, miState *state, const miVector &org, const miVector &dir)
{
    ZEL_CHILD_CONTEXT(state, ctx);
    miState child = child_of(state, miRAY_EYE, Vec3(org), normalize(Vec3(dir)), scene_.camera.medium);
    child.refraction_level = child.reflection_level = 0;
    child.host = &ctx;
    return trace(result, child, kEye);
}

miBoolean Renderer::trace_reflection(miColor *result, miState *state, const miVector &d)
{
    if (state->reflection_level >= scene_.reflection_depth)
        return miFALSE;
    ZEL_CHILD_CONTEXT(state, ctx);
    const Vec3 dir = normalize(Vec3(d));
    miState child = child_of(state, miRAY_REFLECT, Vec3(state->point), dir, medium_across(state, dir));
    child.reflection_level = state->reflection_level + 1;
    child.host = &ctx;
    return trace(result, child, kReflection);
}

miBoolean Renderer::trace_refraction(miColor *result, miState *state, const miVector &d)
{
    if (state->refraction_level >= scene_.refraction_depth)
        return miFALSE;
    ZEL_CHILD_CONTEXT(state, ctx);
    miState child = child_of(state, miRAY_REFRACT, Vec3(state->point), normalize(Vec3(d)), state->refraction_volume);
    child.refraction_level = state->refraction_level + 1;
    child.host = &ctx;
    return trace(result, child, kRefraction);
}

miBoolean Renderer::trace_transparent(miColor *result, miState *state)
{
    if (state->refraction_level >= scene_.refraction_depth)
        return miFALSE;
    ZEL_CHILD_CONTEXT(state, ctx);
    miState child = child_of(state, miRAY_TRANSPARENT, Vec3(state->point), Vec3(state->dir), state->refraction_volume);
    child.refraction_level = state->refraction_level + 1;
    child.host = &ctx;
    return trace(result, child, kTransparent);
}

miBoolean Renderer::trace_environment(miColor *result, miState *state, const miVector &d)
{
    ZEL_CHILD_CONTEXT(state, ctx);
    const Vec3 dir = normalize(Vec3(d));
    miState child = child_of(state, miRAY_REFLECT, Vec3(state->point), dir, medium_across(state, dir));
    child.host = &ctx;
    ++ctx.stats->rays[kEnvironment];
    *result = scene_.environment;
    child.dist = 0;
    if (child.volume)
        call_shader(child.volume, result, &child);
    return miTRUE;
}

miBoolean Renderer::light_info(miTag light, miVector *org, miVector *dir, void **params)
{
    const Light *l = scene_.light(light);
    if (l == nullptr)
        return miFALSE;
    if (org)
        *org = miVector{0, 0, 0};
    if (dir)
        *dir = l->direction.mi();
    if (params)
        *params = &light_blocks_[scene_.tags[light - 1].index];
    return miTRUE;
}

miBoolean Renderer::trace_light(miColor *colour, miVector *dir_out, miScalar *dot_nl, miState *state, miTag light)
{
    const Light *l = scene_.light(light);
    if (l == nullptr || state == nullptr) {
        if (colour)
            *colour = miColor{0, 0, 0, 0};
        return miFALSE;
    }
    RayContext ctx{&thread_stats(state), state->host ? static_cast<RayContext *>(state->host)->nesting + 1 : 1};
    ++ctx.stats->rays[kLight];
    const Vec3 towards = -l->direction, p(state->point);
    if (dir_out)
        *dir_out = towards.mi();
    if (dot_nl)
        *dot_nl = (miScalar)dot(Vec3(state->normal), towards);
    miColor c = l->colour;
    if (ctx.nesting > kMaxNesting) {
        *colour = c;
        return !black(c);
    }
    Vec3 o = p;
    ++ctx.stats->rays[kShadow];
    for (int i = 0; i < kMaxShadowHits; ++i) {
        const Hit h = geometry_->intersect(o, towards, epsilon(o), std::numeric_limits<double>::infinity());
        if (!h.hit)
            break;
        const Object &obj = scene_.objects[h.object];
        const ShaderInstance *m = scene_.shader(obj.material);
        if (m == nullptr || m->builtin) {
            c = miColor{0, 0, 0, c.a};
            break;
        }
        miState s = child_of(state, miRAY_SHADOW, o, towards, state->volume);
        const bool back = dot(h.geometric_normal, towards) > 0;
        s.dist = h.t;
        s.point = h.point.mi();
        s.normal = (back ? -h.normal : h.normal).mi();
        s.inv_normal = back ? miTRUE : miFALSE;
        s.pri = const_cast<Object *>(&obj);
        s.instance = obj.tag;
        s.refraction_volume = obj.volume ? obj.volume : state->volume;
        s.host = &ctx;
        call_shader(obj.material, &c, &s);
        if (black(c))
            break;
        o = h.point;
    }
    if (!black(c) && state->volume) {
        miState s = child_of(state, miRAY_LIGHT, p, l->direction, state->volume);
        s.point = p.mi();
        s.normal = state->normal;
        s.instance = state->instance;
        s.pri = state->pri;
        s.dist = 0;
        s.host = &ctx;
        call_shader(state->volume, &c, &s);
    }
    *colour = c;
    return black(c) ? miFALSE : miTRUE;
}

// ---- frames

ZELRAY_CALLS_SHADERS void Renderer::run_inits(miState &proto)
{
    // One group per declared shader, in the order of its first instance.
    std::vector<std::vector<miTag>> groups;
    for (miTag t : used_) {
        const ShaderInstance *s = scene_.shader(t);
        if (s->builtin)
            continue;
        bool placed = false;
        for (auto &g : groups)
            if (scene_.shader(g.front())->use == s->use) {
                g.push_back(t);
                placed = true;
            }
        if (!placed)
            groups.push_back({t});
    }
    for (const auto &g : groups) {
        const BoundShader &b = libraries_->entries(scene_.tags[g.front() - 1].index);
        if (b.init == nullptr)
            continue;
        miState st = proto;
        miBoolean request = miFALSE;
        b.init(&st, nullptr, &request);
        if (!request)
            continue;
        for (miTag t : g) {
            miState si = proto;
            miBoolean again = miFALSE;
            b.init(&si, blocks_->block(scene_.tags[t - 1].index), &again);
        }
    }
}

ZELRAY_CALLS_SHADERS void Renderer::run_exits(miState &proto)
{
    std::vector<std::string> done;
    for (miTag t : used_) {
        const ShaderInstance *s = scene_.shader(t);
        if (s->builtin || std::find(done.begin(), done.end(), s->use) != done.end())
            continue;
        done.push_back(s->use);
        const BoundShader &b = libraries_->entries(scene_.tags[t - 1].index);
        if (b.exit == nullptr)
            continue;
        for (miTag u : used_)
            if (scene_.shader(u)->use == s->use) {
                miState si = proto;
                b.exit(&si, blocks_->block(scene_.tags[u - 1].index));
            }
        miState st = proto;
        b.exit(&st, nullptr);
    }
}

void Renderer::build_geometry()
{
    geometry_ = std::make_unique<Geometry>(threads_);
    grids_.clear();
    for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
        const Object &o = scene_.objects[i];
        switch (o.shape) {
        case Shape::Grid: {
            if (o.displace) {
                const std::size_t handle = geometry_->add_moving_grid((unsigned)i, o.cells[0], o.cells[1],
                                                                      o.to_world.determinant() < 0);
                grids_.push_back({i, handle});
                break;
            }
            Mesh m = grid_mesh(o.size[0], o.size[2], o.cells[0], o.cells[1]);
            transform_mesh(m, o.to_world);
            geometry_->add_mesh((unsigned)i, m);
            break;
        }
        case Shape::Box: {
            Mesh m = box_mesh(o.size[0], o.size[1], o.size[2]);
            transform_mesh(m, o.to_world);
            geometry_->add_mesh((unsigned)i, m);
            break;
        }
        case Shape::Sphere:
            geometry_->add_sphere((unsigned)i, o.to_world, o.radius);
            break;
        }
    }
}

// Runs the displacement shader over every vertex of the displaced grids,
// straight into the tracer's vertex buffers, and the normals after it.
void Renderer::displace_grids(miState &proto)
{
    for (const DisplacedGrid &grid : grids_) {
        const Object &o = scene_.objects[grid.object];
        const int nx = o.cells[0], nz = o.cells[1], row = nx + 1;
        const int count = row * (nz + 1);
        float *vertices = geometry_->positions(grid.handle);
        const Vec3 n = normalize(Affine::normal(o.from_world, {0, 1, 0}));
        constexpr int kChunk = 1024;
        parallel_tasks((count + kChunk - 1) / kChunk, [&](int chunk, int worker) {
            RayContext ctx{&store_->slots[worker], 1};
            for (int v = chunk * kChunk; v < std::min(count, (chunk + 1) * kChunk); ++v) {
                const Vec3 w = o.to_world.point(grid_vertex(o.size[0], o.size[2], nx, nz, v % row, v / row));
                const float base[3] = {(float)w.x, (float)w.y, (float)w.z};
                miState s = proto;
                s.type = kRayDisplace;
                s.point = miVector{base[0], base[1], base[2]};
                s.org = s.point;
                s.normal = n.mi();
                s.dir = (-n).mi();
                s.instance = o.tag;
                s.host = &ctx;
                // The result area is larger than one float; its first float is the amount.
                miColor area{0, 0, 0, 0};
                call_shader(o.displace, &area, &s);
                const double d = area.r;
                vertices[3 * v] = (float)(base[0] + n.x * d);
                vertices[3 * v + 1] = (float)(base[1] + n.y * d);
                vertices[3 * v + 2] = (float)(base[2] + n.z * d);
            }
        });
        constexpr int kRows = 16;
        float *normals = geometry_->normals(grid.handle);
        const bool mirrored = o.to_world.determinant() < 0;
        parallel_tasks((nz + 1 + kRows - 1) / kRows, [&](int chunk, int) {
            grid_normals(vertices, nx, nz, mirrored, chunk * kRows, std::min(nz + 1, (chunk + 1) * kRows), normals);
        });
        geometry_->moved(grid.handle);
    }
}

void Renderer::commit_geometry()
{
#ifdef ZELRAY_PLAIN_THREADS
    geometry_->commit();
#else
    // Inside the arena, Embree's own tasks keep to its threads.
    arena_->execute([&] { geometry_->commit(); });
#endif
}

miColor Renderer::shade_pixel(int x, int y, int frame, ThreadStats &ts)
{
    const Camera &c = scene_.camera;
    const double tan_half = std::tan(c.fov * ZEL_PI / 360.0), aspect = (double)scene_.width / scene_.height;
    std::uint64_t rng = mix(mix(mix((std::uint64_t)scene_.seed) ^ (std::uint64_t)(std::uint32_t)frame) ^
                            ((std::uint64_t)(std::uint32_t)y << 32 | (std::uint32_t)x));
    double sum[4] = {0, 0, 0, 0};
    for (int s = 0; s < scene_.samples; ++s) {
        const double jx = scene_.samples == 1 ? 0.5 : unit_random(rng), jy = scene_.samples == 1 ? 0.5 : unit_random(rng);
        const double sx = (2.0 * (x + jx) / scene_.width - 1.0) * tan_half * aspect;
        const double sy = (1.0 - 2.0 * (y + jy) / scene_.height) * tan_half;
        const Vec3 dir = normalize(camera_to_world_.vector({sx, sy, -1}));
        RayContext ctx{&ts, 1};
        miState st = child_of(nullptr, miRAY_EYE, c.position, dir, c.medium);
        st.camera = &camera_;
        st.host = &ctx;
        miColor result{0, 0, 0, 0};
        trace(&result, st, kEye);
        if (!(std::isfinite(result.r) && std::isfinite(result.g) && std::isfinite(result.b) && std::isfinite(result.a))) {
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
    const int tiles_x = (image.width + kTile - 1) / kTile, tiles_y = (image.height + kTile - 1) / kTile;
    const int tiles = tiles_x * tiles_y;
    std::mutex progress_lock;
    int done = 0;
    parallel_tasks(tiles, [&](int t, int worker) {
        ThreadStats &ts = store_->slots[worker];
        const int x0 = (t % tiles_x) * kTile, y0 = (t / tiles_x) * kTile;
        for (int y = y0; y < std::min(y0 + kTile, image.height); ++y)
            for (int x = x0; x < std::min(x0 + kTile, image.width); ++x)
                image.pixels[(std::size_t)y * image.width + x] = shade_pixel(x, y, frame, ts);
        if (settings_.progress) {
            std::lock_guard<std::mutex> g(progress_lock);
            settings_.progress(frame, ++done, tiles);
        }
    });
}

ZELRAY_CALLS_SHADERS miImg_image Renderer::render_frame(int frame, FrameReport *report_out)
{
    const auto t0 = Clock::now();
    reset_memory_peak();
    const MemoryStats before = memory_stats();
    camera_.frame = frame;
    camera_.volume = scene_.camera.volume;
    blocks_ = std::make_unique<FrameBlocks>(scene_);
    miState proto{};
    proto.type = miRAY_EYE;
    proto.camera = &camera_;
    proto.org = scene_.camera.position.mi();
    proto.dir = normalize(scene_.camera.target - scene_.camera.position).mi();
    proto.volume = scene_.camera.medium;

    const auto i0 = Clock::now();
    run_inits(proto);
    const auto g0 = Clock::now();
    const double init_seconds = std::chrono::duration<double>(g0 - i0).count();
    if (!geometry_)
        build_geometry();
    displace_grids(proto);
    commit_geometry();
    const double geometry_seconds = std::chrono::duration<double>(Clock::now() - g0).count();
    miImg_image image;
    image.width = scene_.width;
    image.height = scene_.height;
    image.pixels.assign((std::size_t)image.width * image.height, miColor{0, 0, 0, 0});
    const auto p0 = Clock::now();
    const double c0 = process_cpu_seconds();
    render_pixels(image, frame);
    const double pixel_seconds = std::chrono::duration<double>(Clock::now() - p0).count();
    const double pixel_cpu_seconds = process_cpu_seconds() - c0;
    for (miTag t : scene_.output_shaders) {
        const std::size_t index = scene_.tags[t - 1].index;
        const BoundShader &b = libraries_->entries(index);
        miOutstate out{image.width, image.height, &image};
        ThreadStats &ts = store_->main();
        ++ts.shaders[index].calls;
        const auto s0 = Clock::now();
        b.output(&out, blocks_->block(index));
        ts.shaders[index].seconds += std::chrono::duration<double>(Clock::now() - s0).count();
    }
    run_exits(proto);
    if (settings_.fresh_geometry)
        geometry_.reset();
    blocks_.reset();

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
    long long first_nonfinite = -1;
    stats_.blocks_not_released += std::max(0L, rep.blocks_not_released);
    stats_.bytes_not_released += std::max(0LL, rep.bytes_not_released);
    for (auto &ts : store_->slots) {
        if (ts.nonfinite > 0) {
            if (rep.nonfinite_samples == 0 || ts.first_nonfinite < first_nonfinite)
                first_nonfinite = ts.first_nonfinite;
            rep.nonfinite_samples += ts.nonfinite;
        }
        ts.nonfinite = 0;
        ts.first_nonfinite = -1;
        for (int k = 0; k < kRayKinds; ++k)
            stats_.rays[k] += ts.rays[k];
        for (std::size_t i = 0; i < ts.shaders.size(); ++i) {
            stats_.shaders[i].calls += ts.shaders[i].calls;
            stats_.shaders[i].seconds += ts.shaders[i].seconds;
        }
        ts.rays.fill(0);
        std::fill(ts.shaders.begin(), ts.shaders.end(), ShaderStats{});
    }
    if (rep.nonfinite_samples > 0) {
        rep.first_nonfinite_x = (int)(first_nonfinite % scene_.width);
        rep.first_nonfinite_y = (int)(first_nonfinite / scene_.width);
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
    stats_.frames.push_back(rep);
    if (report_out)
        *report_out = rep;
    return image;
}

}  // namespace zelray
