/*
 * Answers the shaders' requests for rays and runs the shaders those rays meet. The trace_ methods
 * for eye, reflection, refraction and transparent rays prepare a child state and hand it to
 * trace(), which finds the nearest surface, calls its material and then the shader of the medium
 * crossed; the material may ask for further rays, so the whole is recursive. Lights go through
 * trace_light(), which walks the occluders in a loop instead. Each ray hangs a RayContext from its
 * caller's stack on the state, which carries the thread's counters and the nesting depth down the
 * recursion.
 */
#include "host/tracer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "framework/constants.h"
#include "host/tessellation.h"

namespace zelray {

namespace {

// Deeper nesting than this (of any ray kinds together) ends a ray; the
// per-kind depths are the scene's, this only keeps the stack bounded when
// surfaces hand rays on without using up depth.
constexpr int kMaxNesting = 200;
// A shadow ray passes at most this many surfaces.
constexpr int kMaxShadowHits = 1000;

// Alpha plays no part, and negative components count as black.
bool black(const miColor &c) { return c.r <= 0 && c.g <= 0 && c.b <= 0; }

}  // namespace

Tracer::Tracer(const Scene &scene, Protocol &protocol, const Tessellation &shapes, StatsStore &store, int threads)
    : scene_(scene), protocol_(protocol), shapes_(shapes), store_(store), threads_(threads)
{
    // Kept in the order of scene.lights, so that a light tag's index finds its block in
    // light_info().
    light_blocks_.reserve(scene.lights.size());
    for (const auto &l : scene.lights)
        light_blocks_.push_back(l.colour);

    const Camera &c = scene.camera;
    // r and f are perpendicular unit vectors, so u needs no normalizing. The up vector must not be
    // parallel to the view direction, or r has no direction. The third column is -f: the camera
    // looks down its own negative z axis.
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
    // Comes last, when the matrices and light blocks that the services may ask for are in place.
    set_backend(this);
}

Tracer::~Tracer() { set_backend(nullptr); }

const Affine *Tracer::object_to_world(miTag object) const
{
    // A tag that names no object gives null. Otherwise the pointer leads into the scene and lasts
    // as long as the scene does.
    const Object *o = scene_.object(object);
    return o ? &o->to_world : nullptr;
}

const Affine *Tracer::world_to_object(miTag object) const
{
    const Object *o = scene_.object(object);
    return o ? &o->from_world : nullptr;
}

// A state without a context, or no state, counts on the main slot, which has no locking; such
// calls must therefore come from one thread at a time.
ThreadStats &Tracer::thread_stats(const miState *state)
{
    if (state != nullptr && state->host != nullptr)
        return *static_cast<RayContext *>(state->host)->stats;
    return store_.main();
}

// The distance a ray skips at its start so that it doesn't hit the surface it leaves. It grows
// with the largest coordinate, as rounding errors do: 0.025 at (250, 3, -40), and 0.0001 near the
// origin.
double Tracer::epsilon(const Vec3 &p) const
{
    const double m = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z), 1.0});
    return 1e-4 * m;
}

// ---- shaders

miBoolean Tracer::builtin_material(const ShaderInstance &s, miColor *result, miState *state)
{
    miColor colour{0.5f, 0.5f, 0.5f, 1};
    // A parameter block that isn't empty is read as one miColor and must be at least that large;
    // without one the colour stays mid grey.
    if (!s.block.empty())
        std::memcpy(&colour, s.block.data(), sizeof colour);
    // Built-ins are opaque to light. trace_light() stops at built-in occluders by itself, so this
    // matters for other ways in, such as a built-in set as the volume a light ray crosses.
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
        // trace_light() fills in the cosine before it is tested here, and it can be negative for a
        // light behind the surface.
        if (trace_light(&c, &dir, &cosine, state, l.tag) && cosine > 0) {
            sum[0] += c.r * cosine, sum[1] += c.g * cosine, sum[2] += c.b * cosine;
        }
    }
    // The shaders' convention: a light of colour c gives irradiance 15 c cos;
    // a Lambertian surface of albedo a reflects a / pi of it.
    const double k = ZEL_LIGHT_SCALE / ZEL_PI;
    *result = miColor{(float)(k * colour.r * sum[0]), (float)(k * colour.g * sum[1]), (float)(k * colour.b * sum[2]),
                      1.0f};
    return miTRUE;
}

miBoolean Tracer::call_shader(miTag tag, void *result, miState *state)
{
    // An unknown tag returns miFALSE and leaves the result as it was. For a built-in, result must
    // point to a miColor, while library shaders are called by their index, not their tag.
    const ShaderInstance *s = scene_.shader(tag);
    if (s == nullptr)
        return miFALSE;
    if (s->builtin)
        return builtin_material(*s, static_cast<miColor *>(result), state);
    return protocol_.call(scene_.tags[tag - 1].index, result, state, thread_stats(state));
}

// ---- rays

miState Tracer::child_of(miState *parent, miRay_type type, const Vec3 &org, const Vec3 &dir, miTag volume) const
{
    // The host pointer starts out null, so the caller must set it before trace(), which
    // dereferences it. Levels are copied from the parent unchanged, and it is for the caller to
    // raise the one its ray uses up.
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

// The state at a hit along `dir`: the point, the normal turned to face the
// ray, the object, and the medium past the surface (its interior, or the
// medium the ray travels in when it has none).
void Tracer::enter_hit(miState &state, const Hit &h, const Vec3 &dir) const
{
    const Object &obj = scene_.objects[h.object];
    // The geometric normal decides the side, but the shading normal is the one that gets flipped.
    // With dir (0, 0, -1) and both normals (0, 0, -1), the dot product is 1: a hit from behind,
    // reported with normal (0, 0, 1) and inv_normal set.
    const bool back = dot(h.geometric_normal, dir) > 0;
    state.dist = h.t;
    state.point = h.point.mi();
    state.normal = (back ? -h.normal : h.normal).mi();
    state.inv_normal = back ? miTRUE : miFALSE;
    state.pri = const_cast<Object *>(&obj);
    state.instance = obj.tag;
    state.refraction_volume = obj.volume ? obj.volume : state.volume;
}

// The medium on the side of the parent's surface that `dir` points into.
// Entering, that is the refraction volume as the material left it: the
// object's interior unless the material installed another (a surface that
// hands rays on in their own medium), as a transparent child would travel.
miTag Tracer::medium_across(const miState *parent, const Vec3 &dir) const
{
    // The parent's normal faces its ray, so a positive dot product means the side that ray came
    // from, where its own medium continues. A parent that hit nothing has no other side.
    if (parent->pri == nullptr || dot(dir, Vec3(parent->normal)) > 0)
        return parent->volume;
    // An inverted normal means the parent ray was inside the object, so crossing leads out, into
    // the camera's volume.
    if (parent->inv_normal)
        return parent->camera ? parent->camera->volume : scene_.camera.volume;
    return parent->refraction_volume;
}

miBoolean Tracer::trace(miColor *result, miState &state, RayKind kind)
{
    RayContext *ctx = static_cast<RayContext *>(state.host);
    ++ctx->stats->rays[kind];
    const Vec3 org(state.org), dir(state.dir);
    const Hit h = shapes_.geometry().intersect(org, dir, epsilon(org), std::numeric_limits<double>::infinity());
    if (!h.hit) {
        *result = scene_.environment;
        // A distance of 0 with no object tells the volume shader that the ray met nothing.
        state.dist = 0;
        state.point = state.org;
        state.pri = nullptr;
        if (state.volume)
            call_shader(state.volume, result, &state);
        return miTRUE;
    }
    const Object &obj = scene_.objects[h.object];
    enter_hit(state, h, dir);
    *result = miColor{0, 0, 0, 0};
    if (obj.material) {
        call_shader(obj.material, result, &state);
    } else {
        // Stands in for a missing material. The block stays empty, so builtin_material() uses its
        // default colour; being static, it is set up once, even with several threads arriving
        // together.
        static const ShaderInstance grey = [] {
            ShaderInstance s;
            s.use = "zelray_diffuse";
            s.builtin = true;
            return s;
        }();
        builtin_material(grey, result, &state);
    }
    // Runs after the material because it works on the colour that left the surface, over the
    // distance in state.dist.
    if (state.volume)
        call_shader(state.volume, result, &state);
    return miTRUE;
}

void Tracer::trace_camera_ray(miColor *result, const Vec3 &dir, ThreadStats &ts)
{
    const Camera &c = scene_.camera;
    RayContext ctx{&ts, 1};
    // With no parent, both levels start at zero.
    miState st = child_of(nullptr, miRAY_EYE, c.position, dir, c.medium);
    st.camera = &camera_;
    st.host = &ctx;
    trace(result, st, kEye);
}

// Declares the child's context in the calling function and can return miFALSE from that function,
// so it belongs in functions returning miBoolean, before any counting. A parent at nesting 200
// gives 201 and is refused; one without a context gives 1.
#define ZEL_CHILD_CONTEXT(parent, name)                                                                       \
    RayContext name{&thread_stats(parent),                                                                    \
                    (parent) && (parent)->host ? static_cast<RayContext *>((parent)->host)->nesting + 1 : 1}; \
    if (name.nesting > kMaxNesting)                                                                           \
        return miFALSE;

miBoolean Tracer::trace_eye(miColor *result, miState *state, const miVector &org, const miVector &dir)
{
    ZEL_CHILD_CONTEXT(state, ctx);
    miState child = child_of(state, miRAY_EYE, Vec3(org), normalize(Vec3(dir)), scene_.camera.medium);
    // An eye ray starts with its full depth again, so a shader that keeps sending them is held
    // back by the nesting limit alone.
    child.refraction_level = child.reflection_level = 0;
    child.host = &ctx;
    return trace(result, child, kEye);
}

miBoolean Tracer::trace_reflection(miColor *result, miState *state, const miVector &d)
{
    // With a depth of 2, states at levels 0 and 1 may reflect and one at level 2 may not. A
    // refused ray leaves the result untouched.
    if (state->reflection_level >= scene_.reflection_depth)
        return miFALSE;
    ZEL_CHILD_CONTEXT(state, ctx);
    const Vec3 dir = normalize(Vec3(d));
    // The shader chooses the direction, which may point through the surface, so the medium is
    // worked out instead of taken from the state.
    miState child = child_of(state, miRAY_REFLECT, Vec3(state->point), dir, medium_across(state, dir));
    child.reflection_level = state->reflection_level + 1;
    child.host = &ctx;
    return trace(result, child, kReflection);
}

miBoolean Tracer::trace_refraction(miColor *result, miState *state, const miVector &d)
{
    // Transparent rays raise the same level, so at a depth of 2 one refraction and one
    // transparency together use it up.
    if (state->refraction_level >= scene_.refraction_depth)
        return miFALSE;
    ZEL_CHILD_CONTEXT(state, ctx);
    miState child = child_of(state, miRAY_REFRACT, Vec3(state->point), normalize(Vec3(d)), state->refraction_volume);
    child.refraction_level = state->refraction_level + 1;
    child.host = &ctx;
    return trace(result, child, kRefraction);
}

miBoolean Tracer::trace_transparent(miColor *result, miState *state)
{
    if (state->refraction_level >= scene_.refraction_depth)
        return miFALSE;
    ZEL_CHILD_CONTEXT(state, ctx);
    // The ray goes straight on, so the parent's direction is used as it is, without normalizing.
    miState child = child_of(state, miRAY_TRANSPARENT, Vec3(state->point), Vec3(state->dir), state->refraction_volume);
    child.refraction_level = state->refraction_level + 1;
    child.host = &ctx;
    return trace(result, child, kTransparent);
}

miBoolean Tracer::trace_environment(miColor *result, miState *state, const miVector &d)
{
    ZEL_CHILD_CONTEXT(state, ctx);
    const Vec3 dir = normalize(Vec3(d));
    // Looks up the environment without intersecting anything, so no depth is checked or used up.
    // The child is then left as trace() leaves a miss, with distance 0 and no object, for the
    // volume shader.
    miState child = child_of(state, miRAY_REFLECT, Vec3(state->point), dir, medium_across(state, dir));
    child.host = &ctx;
    ++ctx.stats->rays[kEnvironment];
    *result = scene_.environment;
    child.dist = 0;
    if (child.volume)
        call_shader(child.volume, result, &child);
    return miTRUE;
}

// ---- lights

miBoolean Tracer::light_info(miTag light, miVector *org, miVector *dir, void **params)
{
    // Each output is optional. Lights here have a direction and no position, so the origin is
    // zero.
    const Light *l = scene_.light(light);
    if (l == nullptr)
        return miFALSE;
    if (org)
        *org = miVector{0, 0, 0};
    if (dir)
        *dir = l->direction.mi();
    // Points at the tracer's own copy of the colour, which everyone asking about this light shares
    // and which goes with the tracer.
    if (params)
        *params = &light_blocks_[scene_.tags[light - 1].index];
    return miTRUE;
}

miBoolean Tracer::trace_light(miColor *colour, miVector *dir_out, miScalar *dot_nl, miState *state, miTag light)
{
    const Light *l = scene_.light(light);
    if (l == nullptr || state == nullptr) {
        if (colour)
            *colour = miColor{0, 0, 0, 0};
        return miFALSE;
    }
    // Written out instead of using the macro, because too deep a nesting must still yield light
    // here, not end the call.
    RayContext ctx{&thread_stats(state), state->host ? static_cast<RayContext *>(state->host)->nesting + 1 : 1};
    ++ctx.stats->rays[kLight];
    const Vec3 towards = -l->direction, p(state->point);
    if (dir_out)
        *dir_out = towards.mi();
    // Direction and cosine are set before occlusion is known, so the caller has them even for a
    // light that is blocked.
    if (dot_nl)
        *dot_nl = (miScalar)dot(Vec3(state->normal), towards);
    miColor c = l->colour;
    // Past the limit the light counts as unshadowed, and no further shader is called.
    if (ctx.nesting > kMaxNesting) {
        *colour = c;
        return !black(c);
    }
    Vec3 o = p;
    // Counted once, however many surfaces the ray passes.
    ++ctx.stats->rays[kShadow];
    // Goes from surface to surface towards the light, letting each material filter c in turn. It
    // ends when nothing more is hit, when c is black, or at the hit limit, where c stays as
    // filtered so far.
    for (int i = 0; i < kMaxShadowHits; ++i) {
        const Hit h = shapes_.geometry().intersect(o, towards, epsilon(o), std::numeric_limits<double>::infinity());
        if (!h.hit)
            break;
        const Object &obj = scene_.objects[h.object];
        const ShaderInstance *m = scene_.shader(obj.material);
        if (m == nullptr || m->builtin) {
            c = miColor{0, 0, 0, c.a};
            break;
        }
        // Starts at the last surface passed, so dist is the length of this stretch, not the way
        // from the shaded point.
        miState s = child_of(state, miRAY_SHADOW, o, towards, state->volume);
        enter_hit(s, h, towards);
        s.host = &ctx;
        call_shader(obj.material, &c, &s);
        if (black(c))
            break;
        o = h.point;
    }
    // The medium around the shaded point acts once, on the light that got through. The direction
    // is the light's own, towards the surface, opposite to the shadow ray's.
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

}  // namespace zelray
