/*
 * Every renderer function reached by name in the host module on first use.
 * Cells and the module handle are atomic so that concurrent first use from
 * several shading threads is race-free; they are never locked.
 */
#include "framework/binding.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "framework/bound_names.h"
#include "framework/host_interface.h"
#include "framework/module_lookup.h"

namespace {

// Forwards calls of renderer functions to addresses looked up by name in whichever host module is
// loaded. Each name has one cell that caches its address, and a wrapper loads the cell and calls
// through it. An empty cell sends the call to resolve_first_use, which finds the module if none is
// recorded, looks the name up, and fills the cell for later calls. A name that cannot be found
// leaves its cell empty, so the wrapper returns zero or does nothing, and the next call tries
// again. Setting a new module empties the cells, which sends the functions through the lookup once
// more.
#define ZEL_BOUND_NAME(name) #name,
// Expanded from the same list as the BOUND_ enum, so entry i is the name whose index is i; the two
// cannot drift apart while both come from ZEL_BOUND_FUNCTIONS. The text is also the symbol looked
// up in the host, so a spelling change in the list changes what is searched for.
const char *const bound_names[BOUND_COUNT] = {ZEL_BOUND_FUNCTIONS(ZEL_BOUND_NAME)};
#undef ZEL_BOUND_NAME

// Null means that no module has been set or found yet, and makes the next first use search for
// one.
std::atomic<void *> host_module{nullptr};
// Indexed by the BOUND_ values. Static storage starts out null, which stands both for "not looked
// up yet" and for "looked up and not found"; the two are handled alike, by another lookup.
std::atomic<void *> entry_cache[BOUND_COUNT];

}  // namespace

// Resolves nothing itself: it records the handle and empties the cells, and the lookups happen one
// by one as the functions are next called. The handle is not checked here, so a wrong one shows up
// only as failed lookups later.
ZEL_EXPORT int DLL_SetModuleHandle(void *module)
{
    // The module goes in before the cells are emptied. A thread that finds a cell emptied by the
    // loop below then reads this handle; in the opposite order it could refill the cell from the
    // previous module, and that address would stay.
    host_module.store(module);
    // Needed because the usual path looks only at the cell and never at host_module: a cell left
    // filled would keep calling into the previous module.
    for (auto &cell : entry_cache)
        cell.store(nullptr);
    return 0;
}

// Only searches; it does not record what it finds. resolve_first_use stores the result, so calling
// this directly leaves the current binding as it was.
void *find_host_module(void)
{
    void *module = os_loaded_module("RAY.EXE");
    // The second name is tried only when the first is not loaded, so with both in the process
    // RAY.EXE wins.
    if (module == nullptr)
        module = os_loaded_module("MI_PREVIEW.DLL");
    // Null when neither is loaded. Nothing remembers that failure, so a host loaded later can
    // still be found by a later first use.
    return module;
}

// Reports the recorded handle without starting a search, so it gives null until a module has been
// set or a first use has found one.
void *bound_host_module(void) { return host_module.load(); }

// Functions already resolved go on calling the old module after this, since their cells stay
// filled; only names with an empty cell are looked up in the new one. DLL_SetModuleHandle is the
// call that switches both.
void bound_host_module_store(void *module) { host_module.store(module); }

const char *bound_function_name(int index)
{
    // Both ends are checked, so -1 and BOUND_COUNT itself give null instead of reading outside the
    // table. The resolving functions have no such check and rely on their callers to pass a BOUND_
    // value.
    return (index >= 0 && index < BOUND_COUNT) ? bound_names[index] : nullptr;
}

/* First use of a cell, out of line so that every wrapper's usual path is
 * one load and a jump to the renderer. */
__attribute__((noinline, cold)) static void *resolve_first_use(int index)
{
    // Read once into a local, so this lookup uses one module throughout even if another thread
    // replaces the handle meanwhile.
    void *module = host_module.load();
    // A handle set by the host skips the search. Threads that arrive here together may each search
    // and store; no lock is taken, and the cost is repeated work.
    if (module == nullptr) {
        module = find_host_module();
        // Stored even when the search failed: null simply leaves the next first use to search
        // again.
        host_module.store(module);
    }
    void *address = os_module_function(module, bound_names[index]);
    // The release store pairs with the acquire loads in the wrappers and in
    // resolve_bound_function. A failed lookup stores null, which keeps the cell on the first-use
    // path.
    entry_cache[index].store(address, std::memory_order_release);
    // Reported on every failed attempt, not once per name: a wrapper called a thousand times for a
    // missing function looks it up and prints a thousand times.
    if (address == nullptr)
        std::fprintf(stderr, "dlsym failed %s\n", bound_names[index]);
    return address;
}

// Used by the message wrappers, and open to code that needs the address itself; the plain wrappers
// load their cell directly to save this call. The index must lie in 0 ... BOUND_COUNT - 1, and the
// caller must test the result for null before calling through it.
void *resolve_bound_function(int index)
{
    void *address = entry_cache[index].load(std::memory_order_acquire);
    // The hint marks the filled cell as the expected case, since a name that resolves takes the
    // other path only until its cell is filled.
    if (__builtin_expect(address != nullptr, 1))
        return address;
    return resolve_first_use(index);
}

/* ---- Plain wrappers: same name, arguments and result; zero when unbound. */

/* The usual path loads the cell and jumps; first use resolves out of line. */
#define ZEL_WRAP(ret, name, params, args)                                                            \
    __attribute__((noinline, cold)) static ret name##_first_use params                               \
    {                                                                                                \
        typedef ret result_t;                                                                        \
        typedef result_t(*fn_t) params;                                                              \
        fn_t fn = reinterpret_cast<fn_t>(resolve_first_use(BOUND_##name));                           \
        if (fn == nullptr)                                                                           \
            return result_t();                                                                       \
        return fn args;                                                                              \
    }                                                                                                \
    extern "C" ret name params                                                                       \
    {                                                                                                \
        typedef ret result_t;                                                                        \
        typedef result_t(*fn_t) params;                                                              \
        fn_t fn = reinterpret_cast<fn_t>(entry_cache[BOUND_##name].load(std::memory_order_acquire)); \
        if (__builtin_expect(fn != nullptr, 1))                                                      \
            return fn args;                                                                          \
        return name##_first_use args;                                                                \
    }

// The form for functions without a result. An unbound call does nothing, so output arguments keep
// what the caller had in them: after an unbound mi_point_to_world, *o still holds its old value.
// The parameters and arguments are passed as parenthesised groups so that their commas do not
// split the macro's arguments, and the args group must repeat the parameter names in the same
// order.
#define ZEL_WRAP_VOID(name, params, args)                                                            \
    __attribute__((noinline, cold)) static void name##_first_use params                              \
    {                                                                                                \
        typedef void(*fn_t) params;                                                                  \
        fn_t fn = reinterpret_cast<fn_t>(resolve_first_use(BOUND_##name));                           \
        if (fn != nullptr)                                                                           \
            fn args;                                                                                 \
    }                                                                                                \
    extern "C" void name params                                                                      \
    {                                                                                                \
        typedef void(*fn_t) params;                                                                  \
        fn_t fn = reinterpret_cast<fn_t>(entry_cache[BOUND_##name].load(std::memory_order_acquire)); \
        if (__builtin_expect(fn != nullptr, 1))                                                      \
            fn args;                                                                                 \
        else                                                                                         \
            name##_first_use args;                                                                   \
    }

/* Shaders of the host's own library share one calling convention. */
#define ZEL_WRAP_SHADER(name) ZEL_WRAP(miBoolean, name, (miColor * r, miState * s, void *p), (r, s, p))
// Output shaders receive the output state in place of a result colour and a ray state, hence a
// form of their own.
#define ZEL_WRAP_OUTPUT(name) ZEL_WRAP(miBoolean, name, (miOutstate * o, void *p), (o, p))

// Used for mi_tri_vectors, whose last three parameters are thus of type miVector **: the callee
// can hand back pointers to vectors as well as fill vectors in.
typedef miVector *miVectorPtr;

// Each name must also stand in ZEL_BOUND_FUNCTIONS, or its BOUND_ index does not exist and the
// line fails to compile. The order here is free, because the index comes from the enum. The
// signature is not checked against the host: the address is cast to the type written here, so a
// wrong parameter type compiles and goes wrong only at the call. Unbound results are zero of the
// return type: null from mi_mem_allocate, miFALSE from mi_trace_shadow, 0 from get_no_procs.
ZEL_WRAP_VOID(atomic_clear, (void *lock), (lock))
ZEL_WRAP_VOID(atomic_init, (void *lock), (lock))
ZEL_WRAP_VOID(atomic_lock, (void *lock), (lock))
ZEL_WRAP(miBoolean, mi_call_shader, (miColor * r, int type, miState *s, miTag shader), (r, type, s, shader))
ZEL_WRAP(void *, mi_db_access, (miTag tag), (tag))
ZEL_WRAP_VOID(mi_db_flush, (miTag tag), (tag))
ZEL_WRAP(int, mi_db_type, (miTag tag), (tag))
ZEL_WRAP_VOID(mi_db_unpin, (miTag tag), (tag))
ZEL_WRAP(miScalar, mi_fresnel, (miScalar n1, miScalar n2, miScalar t1, miScalar t2), (n1, n2, t1, t2))
ZEL_WRAP(miScalar, mi_fresnel_reflection, (miState * s, miScalar in, miScalar out), (s, in, out))
ZEL_WRAP_VOID(mi_fresnel_specular, (miScalar * ns, miScalar *ks, miScalar e, miState *s, miVector *in, miVector *out),
              (ns, ks, e, s, in, out))
ZEL_WRAP_VOID(mi_img_get_color, (miImg_image * i, miColor *c, int x, int y), (i, c, x, y))
ZEL_WRAP_VOID(mi_img_get_depth, (miImg_image * i, float *d, int x, int y), (i, d, x, y))
ZEL_WRAP_VOID(mi_img_get_normal, (miImg_image * i, miVector *n, int x, int y), (i, n, x, y))
ZEL_WRAP_SHADER(lens_depth_of_field)
ZEL_WRAP(miBoolean, mi_light_info, (miTag l, miVector *o, miVector *d, void **p), (l, o, d, p))
ZEL_WRAP(miBoolean, mi_lookup_color_texture, (miColor * c, miState *s, miTag t, miVector *v), (c, s, t, v))
ZEL_WRAP(miBoolean, mi_lookup_vector_texture, (miVector * r, miState *s, miTag t, miVector *v), (r, s, t, v))
ZEL_WRAP_VOID(mi_matrix_ident, (miMatrix m), (m))
ZEL_WRAP(miBoolean, mi_matrix_invert, (miMatrix out, miMatrix in), (out, in))
ZEL_WRAP_VOID(mi_matrix_prod, (miMatrix out, miMatrix a, miMatrix b), (out, a, b))
ZEL_WRAP_VOID(mi_matrix_rotate, (miMatrix m, const miScalar x, const miScalar y, const miScalar z), (m, x, y, z))
ZEL_WRAP(void *, mi_mem_allocate, (int size), (size))
ZEL_WRAP_VOID(mi_mem_check, (void), ())
ZEL_WRAP_VOID(mi_mem_dump, (void), ())
ZEL_WRAP(void *, mi_mem_reallocate, (void *block, int size), (block, size))
ZEL_WRAP_VOID(mi_mem_release, (void *block), (block))
ZEL_WRAP(miBoolean, mi_mtl_is_casting_shadow, (miState * s, void *p), (s, p))
ZEL_WRAP(miScalar, mi_mtl_refraction_index, (miState * s, void *p), (s, p))
ZEL_WRAP_VOID(mi_mtl_textures, (miState * s, void *p), (s, p))
ZEL_WRAP_VOID(mi_mtl_compute_shadow, (miColor * c, void *p), (c, p))
ZEL_WRAP_VOID(mi_mtl_static_blur, (miState * s, void *p), (s, p))
ZEL_WRAP_VOID(mi_mtl_illumination, (miColor * c, miState *s, void *p), (c, s, p))
ZEL_WRAP(miBoolean, mi_mtl_reflection, (miColor * c, miState *s, void *p), (c, s, p))
ZEL_WRAP(miBoolean, mi_mtl_refraction, (miColor * c, miState *s, void *p), (c, s, p))
ZEL_WRAP(miScalar, mi_noise_1d, (miScalar x), (x))
ZEL_WRAP(miScalar, mi_noise_1d_grad, (miScalar x, miScalar *g), (x, g))
ZEL_WRAP(miScalar, mi_noise_2d, (miScalar x, miScalar y), (x, y))
ZEL_WRAP(miScalar, mi_noise_2d_grad, (miScalar x, miScalar y, miScalar *gx, miScalar *gy), (x, y, gx, gy))
ZEL_WRAP(miScalar, mi_noise_3d, (miVector * p), (p))
ZEL_WRAP(miScalar, mi_noise_3d_grad, (miVector * p, miVector *g), (p, g))
ZEL_WRAP(miScalar, mi_phong_specular, (miScalar e, miState *s, miVector *d), (e, s, d))
ZEL_WRAP_VOID(mi_point_from_camera, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_point_from_object, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_point_from_world, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_point_to_camera, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_point_to_object, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_point_to_world, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_point_transform, (miVector * o, miVector *i, miMatrix m), (o, i, m))
ZEL_WRAP_VOID(mi_reflection_dir, (miVector * d, miState *s), (d, s))
ZEL_WRAP(miBoolean, mi_refraction_dir, (miVector * d, miState *s, double in, double out), (d, s, in, out))
ZEL_WRAP(void *, mi_remap_parameter, (miState * s, void *p), (s, p))
ZEL_WRAP(miBoolean, mi_sample_light, (miColor * c, miVector *d, miScalar *n, miState *s, miTag l, miInteger *k),
         (c, d, n, s, l, k))
ZEL_WRAP(miScalar, mi_spline, (miScalar t, int n, miScalar *ctl), (t, n, ctl))
ZEL_WRAP_VOID(mi_texture_info, (miTag t, int *x, int *y, void **p), (t, x, y, p))
ZEL_WRAP(miBoolean, mi_trace_environment, (miColor * c, miState *s, miVector *d), (c, s, d))
ZEL_WRAP(miBoolean, mi_trace_eye, (miColor * c, miState *s, miVector *o, miVector *d), (c, s, o, d))
ZEL_WRAP(miBoolean, mi_trace_light, (miColor * c, miVector *d, miScalar *n, miState *s, miTag l), (c, d, n, s, l))
ZEL_WRAP(miBoolean, mi_trace_reflection, (miColor * c, miState *s, miVector *d), (c, s, d))
ZEL_WRAP(miBoolean, mi_trace_refraction, (miColor * c, miState *s, miVector *d), (c, s, d))
ZEL_WRAP(miBoolean, mi_trace_shadow, (miColor * c, miState *s), (c, s))
ZEL_WRAP(miBoolean, mi_trace_transparent, (miColor * c, miState *s), (c, s))
ZEL_WRAP_VOID(mi_vector_from_camera, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_vector_from_object, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_vector_from_world, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_vector_to_camera, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_vector_to_object, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_vector_to_world, (miState * s, miVector *o, miVector *i), (s, o, i))
ZEL_WRAP_VOID(mi_vector_transform, (miVector * o, miVector *i, miMatrix m), (o, i, m))
ZEL_WRAP_OUTPUT(out_depth_of_field)
ZEL_WRAP_SHADER(soft_color)
ZEL_WRAP_SHADER(soft_color_3d)
ZEL_WRAP_SHADER(soft_displace)
ZEL_WRAP_SHADER(soft_env_sphere)
ZEL_WRAP_SHADER(soft_fog)
ZEL_WRAP_SHADER(soft_layered_fog)
ZEL_WRAP_SHADER(soft_infinite)
ZEL_WRAP_SHADER(soft_material)
ZEL_WRAP_SHADER(soft_point)
ZEL_WRAP_SHADER(soft_shadow)
ZEL_WRAP_SHADER(soft_spot)
ZEL_WRAP_SHADER(soft_staticblur)
ZEL_WRAP(miBoolean, mi_start_preview, (void *p), (p))
ZEL_WRAP_VOID(mi_preview_render_abort, (void), ())
ZEL_WRAP_VOID(mi_register_preview_function, (void *f), (f))
ZEL_WRAP(int, mi_ray_main, (int argc, char **argv), (argc, argv))
ZEL_WRAP_OUTPUT(out_raisedcosine)
ZEL_WRAP_SHADER(soft_dof)
ZEL_WRAP_VOID(mi_tri_vectors, (miState * s, int which, int ntex, miVectorPtr *a, miVectorPtr *b, miVectorPtr *c),
              (s, which, ntex, a, b, c))
ZEL_WRAP_VOID(mi_img_put_color, (miImg_image * i, const miColor *c, int x, int y), (i, c, x, y))
ZEL_WRAP_VOID(mi_img_put_depth, (miImg_image * i, float d, int x, int y), (i, d, x, y))
ZEL_WRAP_VOID(mi_img_put_normal, (miImg_image * i, miVector *n, int x, int y), (i, n, x, y))
ZEL_WRAP_VOID(mi_img_put_label, (miImg_image * i, miUint l, int x, int y), (i, l, x, y))
ZEL_WRAP_VOID(mi_img_get_label, (miImg_image * i, miUint *l, int x, int y), (i, l, x, y))
ZEL_WRAP(miScalar, mi_unoise_1d, (miScalar x), (x))
ZEL_WRAP(miScalar, mi_unoise_2d, (miScalar x, miScalar y), (x, y))
ZEL_WRAP(miScalar, mi_unoise_3d, (miVector * p), (p))
ZEL_WRAP(miScalar, mi_unoise_1d_grad, (miScalar x, miScalar *g), (x, g))
ZEL_WRAP(miScalar, mi_unoise_2d_grad, (miScalar x, miScalar y, miScalar *gx, miScalar *gy), (x, y, gx, gy))
ZEL_WRAP(miScalar, mi_unoise_3d_grad, (miVector * p, miVector *g), (p, g))
ZEL_WRAP(int, get_no_procs, (void), ())
ZEL_WRAP(miBoolean, mi_trace_shadow_seg, (miColor * c, miState *s), (c, s))
ZEL_WRAP_VOID(mi_img_get_scalar, (miImg_image * i, float *v, int x, int y), (i, v, x, y))
ZEL_WRAP_VOID(mi_img_put_scalar, (miImg_image * i, float v, int x, int y), (i, v, x, y))
ZEL_WRAP_VOID(mi_img_get_vector, (miImg_image * i, miVector *v, int x, int y), (i, v, x, y))
ZEL_WRAP_VOID(mi_img_put_vector, (miImg_image * i, miVector *v, int x, int y), (i, v, x, y))
ZEL_WRAP_SHADER(soft_light)

/* ---- Message wrappers: format here, hand the finished text over as "%s"
 * so that a percent sign in it arrives literally. vsnprintf cuts text that
 * does not fit at 1023 characters. */

#define ZEL_WRAP_MESSAGE(name)                                                  \
    extern "C" void name(const char *format, ...)                               \
    {                                                                           \
        char text[1024];                                                        \
        va_list args;                                                           \
        va_start(args, format);                                                 \
        std::vsnprintf(text, sizeof text, format, args);                        \
        va_end(args);                                                           \
        typedef void (*fn_t)(const char *, ...);                                \
        fn_t fn = reinterpret_cast<fn_t>(resolve_bound_function(BOUND_##name)); \
        if (fn != nullptr)                                                      \
            fn("%s", text);                                                     \
    }

ZEL_WRAP_MESSAGE(mi_debug)
ZEL_WRAP_MESSAGE(mi_error)
ZEL_WRAP_MESSAGE(mi_fatal)
ZEL_WRAP_MESSAGE(mi_info)
ZEL_WRAP_MESSAGE(mi_progress)
ZEL_WRAP_MESSAGE(mi_vdebug)
ZEL_WRAP_MESSAGE(mi_warning)
