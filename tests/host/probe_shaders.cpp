/*
 * A shader library for the renderer's tests: each shader reports through
 * mi_info what the renderer handed it, so a test can check the protocol and
 * the ray semantics from the messages. It reaches the renderer through the
 * same binding layer as the real library.
 */
#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "framework/export.h"
#include "framework/host_interface.h"
#include "framework/lifecycle.h"

// Scenes select a mode by its number (mode = 12), so existing values must not shift. SHOW has no
// case of its own in the shader and ends in the default branch, which returns the plain colour.
enum Mode {
    SHOW = 0,
    REFLECT = 1,
    REFRACT = 2,
    TRANSPARENT = 3,
    LIGHTS = 4,
    SHADOW_FILTER = 5,
    CROSS = 6,
    ENVIRONMENT = 7,
    NAN_WHERE_X_POSITIVE = 8,
    INF_WHERE_X_POSITIVE = 9,
    PASS_ON_ENVIRONMENT = 10,
    EXIT_IN_INIT = 11,  // the instance's init ends the process with status 3 after `marker` microseconds
    SPIN = 12           // busy for `marker` microseconds, then as TRANSPARENT
};

namespace {

// It keeps the thread working rather than asleep, so the time counts as busy. The clock is read
// before the test, so zero or a negative time returns after one reading.
void spin_for(long microseconds)
{
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do
        clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 < microseconds);
}

}  // namespace

// The shader reads its parameter block through this struct, so the order and types of the fields
// must agree with the declaration that lays the block out.
struct material_params {
    miInteger id;
    miInteger mode;
    miInteger marker;
    miColor color;
    // The instance's lights are the n_lights entries of the array that start at index i_lights.
    miInteger i_lights;
    miInteger n_lights;
    miTag *lights;
    // A path without frame number or ending: "data/left" in frame 1 opens data/left.0001.txt. Null
    // means no file is read.
    const char *file;
    miInteger leak;
    // Written by the instance's init and used by each shading call to find the record again.
    miInteger instance_index;
};

struct material_record {
    miInteger id;
    double value;     // read from the frame's data file, or -1
    double *scratch;  // a block held for the frame
};

struct volume_params {
    miInteger id;
    miScalar factor;
    miColor add;
};

struct displace_params {
    miScalar amount;
    miScalar wave;  // adds wave * sin(1.7 x + frame) * cos(1.3 z)
};

struct output_params {
    miInteger id;
    miScalar gain;
};

namespace {

// Filled by the instance inits, read while shading and emptied by the shader-wide exit, so a
// record lives for one frame.
instance_registry materials;
// The setup callback is handed only parameters and record, so the init leaves its state here for
// the frame number. It must be set before the registry call.
miState *init_state_seen;

miBoolean material_setup(void *params, void *record)
{
    auto *p = static_cast<material_params *>(params);
    auto *r = static_cast<material_record *>(record);
    r->id = p->id;
    // The value tells the outcomes apart in the messages: -1 for no file opened, -2 for a file
    // without a number, and -3, printed by the callers, for no record.
    r->value = -1;
    r->scratch = static_cast<double *>(mi_mem_allocate(1000 * sizeof(double)));
    if (r->scratch == nullptr)
        return miFALSE;
    if (p->file != nullptr) {
        char name[1024];
        std::snprintf(name, sizeof name, "%s.%04d.txt", p->file, init_state_seen->camera->frame);
        if (FILE *f = std::fopen(name, "r")) {
            if (std::fscanf(f, "%lf", &r->value) != 1)
                r->value = -2;
            std::fclose(f);
        }
    }
    if (p->leak)
        mi_mem_allocate(64);  // never released: the renderer must report it
    return miTRUE;
}

// Only the scratch block is freed here; the record itself is left to the registry.
void material_release(void *record) { mi_mem_release(static_cast<material_record *>(record)->scratch); }

const shader_messages material_messages = {"probe creation failed\n", "probe allocation failed\n",
                                           "probe setup failed\n"};

// The -1 marks a ray with no parent, apart from a parent whose marker is 0.
int parent_marker(const miState *s) { return s->parent ? s->parent->marker : -1; }

}  // namespace

// Null parameters mean the shader-wide call, which comes first; setting the request there asks for
// the calls per instance that follow it.
ZEL_EXPORT void probe_material_init(miState *state, material_params *p, miBoolean *request)
{
    if (p == nullptr) {
        mi_info("init probe_material wide frame=%d\n", state->camera->frame);
        *request = miTRUE;
        return;
    }
    init_state_seen = state;
    if (p->mode == EXIT_IN_INIT) {
        // Microseconds become nanoseconds, so a marker of 200 waits 200000 ns. The nanosecond
        // field must stay below one second, which limits the marker to 999999.
        const timespec wait{0, 1000L * p->marker};
        nanosleep(&wait, nullptr);
        std::exit(3);
    }
    registry_instance_init(&materials, sizeof(material_record), &p->instance_index, p, material_setup,
                           &material_messages, -1);
    const auto *r = static_cast<material_record *>(registry_record(&materials, p->instance_index));
    mi_info("init probe_material id=%d frame=%d index=%d value=%g\n", p->id, state->camera->frame, p->instance_index,
            r ? r->value : -3.0);
}

ZEL_EXPORT void probe_material_exit(miState *state, material_params *p)
{
    // Instance exits only report. The records go in the shader-wide exit, which runs after them,
    // so no instance loses its record early.
    if (p != nullptr) {
        mi_info("exit probe_material id=%d frame=%d\n", p->id, state->camera->frame);
        return;
    }
    mi_info("exit probe_material wide frame=%d\n", state->camera->frame);
    release_instances(&materials, material_release);
}

// The hit is reported before any ray is traced, so an outer surface's message precedes those of
// the surfaces it traces into. Trace results are only reported: the shader itself returns true
// even when a trace fails.
ZEL_EXPORT miBoolean probe_material(miColor *result, miState *state, material_params *p)
{
    const auto *r = static_cast<const material_record *>(registry_record(&materials, p->instance_index));
    mi_info("material id=%d type=%d levels=%d,%d inv=%d parent_marker=%d record=%d value=%g dist=%.6f "
            "point=%.6f,%.6f,%.6f normal=%.6f,%.6f,%.6f\n",
            p->id, (int)state->type, state->reflection_level, state->refraction_level, state->inv_normal,
            parent_marker(state), r ? r->id : -1, r ? r->value : -3.0, state->dist, state->point.x, state->point.y,
            state->point.z, state->normal.x, state->normal.y, state->normal.z);
    // On these rays the result already holds the light so far. The filter multiplies it, so a
    // colour of 0.5 halves each channel; other modes let it through unchanged, and none traces
    // further.
    if (state->type == miRAY_SHADOW || state->type == miRAY_LIGHT) {
        if (p->mode == SHADOW_FILTER) {
            result->r *= p->color.r, result->g *= p->color.g, result->b *= p->color.b;
            return miTRUE;
        }
        return miTRUE;
    }
    // Set before the switch, so that surfaces reached by the rays traced there can report it as
    // their parent's marker.
    if (p->marker != 0)
        state->marker = p->marker;
    // Starting from zero gives a defined black, fully transparent result if no ray is traced.
    miColor child{0, 0, 0, 0};
    miVector dir;
    miBoolean ok = miTRUE;
    switch (p->mode) {
    case REFLECT:
        mi_reflection_dir(&dir, state);
        ok = mi_trace_reflection(&child, state, &dir);
        mi_info("traced reflection id=%d ok=%d\n", p->id, ok);
        *result = child;
        break;
    case REFRACT:
        // Equal indices on both sides leave the direction unbent. If no direction comes back,
        // nothing is traced and no "traced refraction" message appears.
        if (mi_refraction_dir(&dir, state, 1.0, 1.0)) {
            ok = mi_trace_refraction(&child, state, &dir);
            mi_info("traced refraction id=%d ok=%d\n", p->id, ok);
        }
        *result = child;
        break;
    // The time is spent before tracing on, so the inner surface's work stays separate from this
    // shader's own.
    case SPIN: spin_for(p->marker); [[fallthrough]];
    case TRANSPARENT:
    case SHADOW_FILTER:
        ok = mi_trace_transparent(&child, state);
        mi_info("traced transparent id=%d ok=%d\n", p->id, ok);
        *result = child;
        break;
    case CROSS:
        // A reflection ray that goes on across the surface.
        dir = state->dir;
        ok = mi_trace_reflection(&child, state, &dir);
        mi_info("traced cross id=%d ok=%d\n", p->id, ok);
        *result = child;
        break;
    case ENVIRONMENT:
        mi_reflection_dir(&dir, state);
        ok = mi_trace_environment(&child, state, &dir);
        mi_info("traced environment id=%d ok=%d\n", p->id, ok);
        *result = child;
        break;
    case PASS_ON_ENVIRONMENT:
        // A surface that hands the ray on in its own medium and, with no
        // depth to spend, looks up what lies ahead instead.
        state->refraction_volume = state->volume;
        dir = state->dir;
        ok = mi_trace_environment(&child, state, &dir);
        mi_info("traced pass-on environment id=%d ok=%d\n", p->id, ok);
        *result = child;
        break;
    case LIGHTS: {
        miColor sum{0, 0, 0, 1};
        // The colours are added without weighting by the cosine, which is only reported. With no
        // lights the result is black with an alpha of 1.
        for (int k = 0; k < p->n_lights; ++k) {
            miColor c{0, 0, 0, 0};
            miScalar cosine = 0;
            ok = mi_trace_light(&c, &dir, &cosine, state, p->lights[p->i_lights + k]);
            mi_info("light id=%d ok=%d colour=%.6f,%.6f,%.6f cosine=%.6f dir=%.6f,%.6f,%.6f\n", p->id, ok, c.r, c.g,
                    c.b, cosine, dir.x, dir.y, dir.z);
            sum.r += c.r, sum.g += c.g, sum.b += c.b;
        }
        *result = sum;
        break;
    }
    case NAN_WHERE_X_POSITIVE:
    case INF_WHERE_X_POSITIVE:
        *result = p->color;
        // Only green, and only on the positive side of x, becomes non-finite; the other channels
        // and the other half keep the plain colour for comparison.
        if (state->point.x > 0)
            result->g = p->mode == NAN_WHERE_X_POSITIVE ? __builtin_nanf("") : __builtin_inff();
        break;
    default: *result = p->color; break;
    }
    return miTRUE;
}

ZEL_EXPORT void probe_volume_init(miState *state, volume_params *p, miBoolean *request)
{
    if (p == nullptr) {
        mi_info("init probe_volume wide frame=%d\n", state->camera->frame);
        *request = miTRUE;
        return;
    }
    mi_info("init probe_volume id=%d frame=%d\n", p->id, state->camera->frame);
}

ZEL_EXPORT void probe_volume_exit(miState *state, volume_params *p)
{
    if (p != nullptr)
        mi_info("exit probe_volume id=%d frame=%d\n", p->id, state->camera->frame);
    else
        mi_info("exit probe_volume wide frame=%d\n", state->camera->frame);
}

// The incoming colour is reported before it is changed. Each colour channel is scaled, then
// offset: 0.4 with factor 0.5 and add 0.1 gives 0.3. Alpha is left alone.
ZEL_EXPORT miBoolean probe_volume(miColor *result, miState *state, volume_params *p)
{
    mi_info("volume id=%d type=%d dist=%.6f in=%.6f,%.6f,%.6f,%.6f levels=%d,%d point=%.6f,%.6f,%.6f dir=%.6f,%.6f,%.6f\n",
            p->id, (int)state->type, state->dist, result->r, result->g, result->b, result->a, state->reflection_level,
            state->refraction_level, state->point.x, state->point.y, state->point.z, state->dir.x, state->dir.y,
            state->dir.z);
    result->r = result->r * p->factor + p->add.r;
    result->g = result->g * p->factor + p->add.g;
    result->b = result->b * p->factor + p->add.b;
    return miTRUE;
}

// It sends no message and sets the request without looking at the parameters.
ZEL_EXPORT void probe_displace_init(miState *, displace_params *, miBoolean *request) { *request = miTRUE; }

// With wave at 0 the shift is the same everywhere and in every frame; otherwise the frame number
// moves the sine along by one radian a frame.
ZEL_EXPORT miBoolean probe_displace(miScalar *result, miState *state, displace_params *p)
{
    *result = p->amount;
    if (p->wave != 0)
        *result += p->wave * std::sin(1.7f * state->point.x + (float)state->camera->frame) *
                   std::cos(1.3f * state->point.z);
    return miTRUE;
}

// This shader has no exit function, so the protocol test expects init messages from it but no exit
// ones.
ZEL_EXPORT void probe_output_init(miState *state, output_params *p, miBoolean *request)
{
    if (p == nullptr) {
        mi_info("init probe_output wide frame=%d\n", state->camera->frame);
        *request = miTRUE;
        return;
    }
    mi_info("init probe_output id=%d frame=%d\n", p->id, state->camera->frame);
}

// Threads of this process now (Linux), so a test can see how many a
// render started.
int process_threads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        // Each thread has one entry, named by its number; the names starting with a dot are the
        // directory's own. If the directory can't be opened the count is 0.
        while (const dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Pixels are rewritten in place, so a later output shader sees the scaled values and order
// matters: 0.5 with gain 2 and then 0.25 subtracted gives 0.75, the other way round 0.5. Alpha is
// kept.
ZEL_EXPORT miBoolean probe_output(miOutstate *out, output_params *p)
{
    mi_info("output id=%d size=%dx%d threads=%d\n", p->id, out->xres, out->yres, process_threads());
    for (int y = 0; y < out->yres; ++y)
        for (int x = 0; x < out->xres; ++x) {
            miColor c;
            mi_img_get_color(out->frame_rgba, &c, x, y);
            c.r *= p->gain, c.g *= p->gain, c.b *= p->gain;
            mi_img_put_color(out->frame_rgba, &c, x, y);
        }
    return miTRUE;
}
