/* Per-instance set-up of the cloud volume shader. */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "air/phase_functions.h"
#include "cloud/cloud_instance.h"
#include "cloud/cloud_messages.h"
#include "cloud/density_blocks.h"
#include "cloud/extinction_field.h"
#include "cloud/lwc_file.h"
#include "framework/stencils.h"

namespace {

double length3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The components are widened to double before length3 squares them, so squares beyond float range
// still give a finite length.
double vector_length(const miVector &v)
{
    const double d[3] = {v.x, v.y, v.z};
    return length3(d);
}

// The copy belongs to the caller and goes back through mi_mem_release, as release_cloud_instance
// does with base_name. Null comes back both when the allocator fails and when the text with its
// terminator is too long for the allocator's int size.
char *copy_string(const char *text)
{
    const size_t n = std::strlen(text) + 1;
    if (n > (size_t)INT_MAX)
        return nullptr;
    char *copy = (char *)mi_mem_allocate((int)n);
    if (copy != nullptr)
        std::memcpy(copy, text, n);
    return copy;
}

/* A block of `count` floats, or null when its size does not fit the
 * allocator's int. */
float *allocate_floats(size_t count)
{
    if (count == 0 || count > (size_t)INT_MAX / sizeof(float))
        return nullptr;
    return (float *)mi_mem_allocate((int)(count * sizeof(float)));
}

}  // namespace

// Turns the step fraction into a count of extra points, floor(0.1 + 1/refine_step) - 1: a step of
// 0.25 gives floor(4.1) - 1 = 3. Returns false with *count at 0 when the step is zero, negative,
// NaN, so small that the count leaves int range, or so large that the count would be negative, as
// 2.0 does with floor(0.6) - 1 = -1.
bool refinement_count(double refine_step, int *count)
{
    *count = 0;
    if (!(refine_step > 0.0))
        return false;
    // The 0.1 absorbs rounding in the reciprocal. A float 0.1 widened to double is slightly above
    // 0.1, so 1/refine_step is just under 10; without the margin the floor would be 9 instead of
    // 10.
    const double x = 0.1 + 1.0 / refine_step;
    if (!(x < (double)INT_MAX))
        return false;
    const int m = floor_index(x) - 1;
    if (m < 0)
        return false;
    *count = m;
    return true;
}

// Grid axes 0, 1 and 2 are object x, minus object z and object y. The size array is in grid order,
// while axis_scale is in object order, hence the crossed indices. The centre lands at half the
// size on each axis: with size[1] = 10, scale 1 and centre z 0, an object z of 5 gives 0 and -5
// gives 10.
void object_point_to_grid(const cloud_instance *r, const miVector *p, double g[3])
{
    g[0] = ((double)p->x - r->centre.x) * r->axis_scale[0] + r->size[0] / 2.0;
    g[1] = -((double)p->z - r->centre.z) * r->axis_scale[2] + r->size[1] / 2.0;
    g[2] = ((double)p->y - r->centre.y) * r->axis_scale[1] + r->size[2] / 2.0;
}

// Same axis swap and scaling as object_point_to_grid, but without centre or offset because a
// direction has no position. Normalising comes after scaling, since unequal axis scales change the
// length. A zero direction stays zero instead of becoming NaN.
void object_direction_to_grid(const cloud_instance *r, const miVector *d, double g[3])
{
    g[0] = (double)d->x * r->axis_scale[0];
    g[1] = -(double)d->z * r->axis_scale[2];
    g[2] = (double)d->y * r->axis_scale[1];
    const double n = length3(g);
    if (n != 0.0)
        for (int a = 0; a < 3; ++a)
            g[a] /= n;
}

namespace {

// Fills the record from the shader parameters without checking them; grid_is_usable and
// setup_physical do that afterwards and read what is stored here.
void copy_parameters(const cloud_params *p, cloud_instance *r)
{
    // Resolution and size go into grid order x, z, y, matching the axis swap in
    // object_point_to_grid. Code that reports them to the user has to swap indices 1 and 2 back.
    r->res[0] = p->res_x;
    r->res[1] = p->res_z;
    r->res[2] = p->res_y;
    r->size[0] = p->size_x;
    r->size[1] = p->size_z;
    r->size[2] = p->size_y;
    r->centre = p->centre;
    r->spare_b = p->spare_b;
    r->frame_numbered = p->frame_numbered;
    r->delete_after_load = p->delete_after_load;
    r->uniform_density = p->uniform_density;
    r->spare_c = p->spare_c;
    r->i_lights = p->i_lights;
    /* A light list the scene left empty or negative has no lights. */
    r->n_lights = p->n_lights > 0 && p->lights != nullptr ? p->n_lights : 0;
    // Only the pointer is taken over. The light array stays the scene's, and
    // release_cloud_instance does not free it.
    r->lights = p->lights;
    const float mfp[3] = {p->mean_free_path.r, p->mean_free_path.g, p->mean_free_path.b};
    // Extinction is the reciprocal of the mean free path, so 0.5 becomes 2. A path of zero or less
    // has no usable reciprocal and gets a huge extinction instead, which makes that channel
    // practically opaque.
    for (int c = 0; c < 3; ++c)
        r->extinction[c] = mfp[c] > 0.0f ? (float)(1.0 / (double)mfp[c]) : 100000000.0f;
    r->extinction[3] = 0.0f;
    r->scatter_color = p->scatter_color;
    r->self_shadow = p->self_shadow;
    r->ambient_color = p->ambient_color;
    r->phase_peaking = p->phase_peaking;
    r->bow = p->bow;
    r->bow_angle = p->bow_angle;
    r->bow_strength = p->bow_strength;
    r->bow_spread = p->bow_spread;
    r->spare_d = p->spare_d;
    r->density_threshold = p->density_threshold;
    r->refine_step = p->refine_step;
    // The cutoff is stored as an optical depth, -ln(transmittance): 0.01 becomes about 4.6. Zero
    // or less has no finite logarithm and gets a depth so large that it practically disables the
    // cutoff.
    r->tau_cut = p->cutoff_transmittance > 0.0f ? (float)-std::log((double)p->cutoff_transmittance) : 100000000.0f;
    r->refine_threshold = p->refine_threshold;
    r->instance_index = p->instance_index;
}

double colour_channel(const miColor &c, int k) { return k == 0 ? c.r : k == 1 ? c.g : c.b; }

/* A fraction in [0, 1] where 0 stands for `fallback`; false for values
 * outside. */
bool octave_factor(const cloud_instance *r, const char *name, double value, double fallback, double *out)
{
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too.
    if (!(value >= 0.0 && value <= 1.0)) {
        cloud_error("cloud %s: %s %g lies outside 0 to 1 \n", r->base_name, name, value);
        return false;
    }
    *out = value > 0.0 ? value : fallback;
    return true;
}

/* The physical mode's constants: albedo, extinction from liquid water,
 * octaves and the second phase lobe. Out-of-range values are scene
 * mistakes and refuse the instance. */
bool setup_physical(const cloud_params *p, cloud_instance *r)
{
    if (!p->physical)
        return true;
    // The flag is only ever set here, never cleared, so the record has to arrive with it off.
    r->physical = miTRUE;
    for (int c = 0; c < 3; ++c) {
        const double albedo = colour_channel(p->scatter_color, c);
        if (!(albedo >= 0.0 && albedo <= 1.0)) {
            cloud_error("cloud %s: scatter_color %g %g %g is a scattering albedo and must lie in 0 to 1 \n",
                        r->base_name, (double)p->scatter_color.r, (double)p->scatter_color.g,
                        (double)p->scatter_color.b);
            return false;
        }
    }
    const double upm = p->units_per_metre;
    if (!(upm >= 0.0) || !std::isfinite(upm)) {
        cloud_error("cloud %s: units_per_metre %g must be positive (0 means 1) \n", r->base_name, upm);
        return false;
    }
    r->units_per_metre = upm > 0.0 ? upm : 1.0;
    const double radius = p->droplet_radius;
    if (!(radius >= 0.0) || !std::isfinite(radius)) {
        cloud_error("cloud %s: droplet_radius %g must be positive micrometres (0 uses mean_free_path) \n",
                    r->base_name, radius);
        return false;
    }
    if (radius > 0.0) {
        /* Geometric optics (extinction efficiency 2): sigma [1/m] =
         * 1.5 LWC [g/m3] / r_eff [um]; per world unit, over units_per_metre. */
        r->droplet_radius = radius;
        // Replaces the extinction that copy_parameters derived from mean_free_path, with one value
        // for all three channels. A radius of 10 at 1 unit per metre gives 0.15 per unit of liquid
        // water; at 10 units per metre it gives 0.015.
        const double sigma = 1.5 / (radius * r->units_per_metre);
        for (int c = 0; c < 3; ++c)
            r->extinction[c] = (float)sigma;
    }
    r->octaves = p->scatter_octaves > 1 ? p->scatter_octaves : 1;
    // Too many octaves are lowered with a message instead of refusing the instance, unlike the
    // range errors around it.
    if (r->octaves > CLOUD_MAX_OCTAVES) {
        cloud_info("cloud %s: scatter_octaves %d lowered to %d \n", r->base_name, r->octaves, (int)CLOUD_MAX_OCTAVES);
        r->octaves = CLOUD_MAX_OCTAVES;
    }
    if (!octave_factor(r, "octave_extinction", p->octave_extinction, CLOUD_DEFAULT_OCTAVE_EXTINCTION, &r->octave_a) ||
        !octave_factor(r, "octave_contribution", p->octave_contribution, CLOUD_DEFAULT_OCTAVE_CONTRIBUTION,
                       &r->octave_b) ||
        !octave_factor(r, "octave_eccentricity", p->octave_eccentricity, CLOUD_DEFAULT_OCTAVE_ECCENTRICITY,
                       &r->octave_c))
        return false;
    const double g2 = p->second_lobe_asymmetry, w2 = p->second_lobe_weight;
    if (!(g2 > -1.0 && g2 < 1.0) || !(w2 >= 0.0 && w2 <= 1.0)) {
        cloud_error("cloud %s: second_lobe_asymmetry %g must lie between -1 and 1 and second_lobe_weight %g in 0 "
                    "to 1 \n",
                    r->base_name, g2, w2);
        return false;
    }
    r->lobe2_g = g2;
    r->lobe2_weight = w2;
    return true;
}

/* Counts below 2 give no cell size and extents that are not positive no
 * grid; both are scene mistakes worth naming. */
bool grid_is_usable(const cloud_instance *r)
{
    if (r->res[0] < 2 || r->res[1] < 2 || r->res[2] < 2) {
        // The indices run 0, 2, 1 to turn the stored x, z, y order back into the x, y, z order
        // named in the message.
        cloud_error("cloud %s needs at least 2 grid nodes on every axis, has %d x %d x %d (res_x, res_y, res_z) \n",
                    r->base_name, r->res[0], r->res[2], r->res[1]);
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        if (!(r->size[a] > 0.0f) || !std::isfinite(r->size[a])) {
            cloud_error("cloud %s needs positive grid sizes, has %g x %g x %g (size_x, size_y, size_z) \n",
                        r->base_name, (double)r->size[0], (double)r->size[2], (double)r->size[1]);
            return false;
        }
    }
    return true;
}

// Builds the file name from base_name, with the camera's frame padded to four digits when
// frame_numbered is set: frame 7 of "cloud" reads cloud.0007.lwc. The density block must already
// be allocated, as the reader fills it in place.
bool load_density(miState *state, cloud_instance *r)
{
    char name[256];
    const int n = r->frame_numbered
                      ? std::snprintf(name, sizeof name, "%s.%04d.lwc", r->base_name, state->camera->frame)
                      : std::snprintf(name, sizeof name, "%s.lwc", r->base_name);
    // snprintf returns the length the full name would have had, so 256 or more means it was cut.
    // Stopping here keeps a cut name from opening, or later deleting, some other file.
    if (n < 0 || (size_t)n >= sizeof name) {
        cloud_error("lwc file name of cloud %s is longer than %d characters \n", r->base_name, (int)sizeof name - 1);
        cloud_error("unable to read lwc file %s \n", r->base_name);
        return false;
    }
    double lwc_min, lwc_max;
    if (!read_lwc_file(name, r->density, r->grid_dims[0], r->grid_dims[1], r->grid_dims[2], &lwc_min, &lwc_max)) {
        cloud_error("unable to read lwc file %s \n", name);
        return false;
    }
    if (r->delete_after_load)
        std::remove(name); /* a file that stays behind is harmless */
    return true;
}

// Makes one field per light in r->extinction_fields. On failure it returns at once and leaves what
// it has allocated in the record, for release_cloud_instance to free.
bool build_fields(miState *state, cloud_instance *r, size_t nodes)
{
    const int n = r->n_lights;
    if (n == 0)
        return true;
    if ((size_t)n > (size_t)INT_MAX / sizeof(float *)) {
        cloud_error("unable to allocate cloud %s shadow field \n", r->base_name);
        return false;
    }
    r->extinction_fields = (float **)mi_mem_allocate((int)(n * sizeof(float *)));
    if (r->extinction_fields == nullptr) {
        cloud_error("unable to allocate cloud %s shadow field \n", r->base_name);
        return false;
    }
    // All entries are cleared before the first field is allocated, because release_cloud_instance
    // walks all n_lights entries even if the loop below stops early.
    for (int k = 0; k < n; ++k)
        r->extinction_fields[k] = nullptr;

    for (int k = 0; k < n; ++k) {
        r->extinction_fields[k] = allocate_floats(nodes);
        if (r->extinction_fields[k] == nullptr) {
            cloud_error("unable to allocate cloud %s shadow field %d \n", r->base_name, k);
            return false;
        }
        /* Only the direction is used: the field assumes parallel light. */
        miVector org = {0, 0, 0}, dir = {0, 0, 0};
        void *light_params = nullptr;
        mi_light_info(r->lights[r->i_lights + k], &org, &dir, &light_params);
        miVector object_dir;
        // The light's direction is taken from the renderer's internal space to object space, which
        // is what object_direction_to_grid expects.
        mi_vector_to_object(state, &object_dir, &dir);
        double v[3];
        object_direction_to_grid(r, &object_dir, v);
        const double len = length3(v);
        // The sign is flipped so that the vector points from the cloud towards the light, just as
        // build_sky_field passes a vector pointing up at the sky. A zero direction stays zero
        // instead of dividing by zero.
        for (int a = 0; a < 3; ++a)
            v[a] = len != 0.0 ? -v[a] / len : 0.0;

        cloud_info("making extinction field of cloud %s\n", r->base_name);
        if (!build_extinction_field(r, v, r->extinction_fields[k])) {
            cloud_error("unable to calculate shadow field %d \n", k);
            return false;
        }
        cloud_info("done making extinction field\n");
    }
    return true;
}

/* The physical mode's sky light comes from above: one more field, straight
 * up in the world. */
bool build_sky_field(miState *state, cloud_instance *r, size_t nodes)
{
    r->sky_field = allocate_floats(nodes);
    if (r->sky_field == nullptr) {
        cloud_error("unable to allocate cloud %s sky field \n", r->base_name);
        return false;
    }
    miVector up = {0, 1, 0}, internal, object_up;
    // World up reaches object space by way of internal space. For an untransformed instance,
    // object (0, 1, 0) then becomes grid axis 2, the one that holds object y.
    mi_vector_from_world(state, &internal, &up);
    mi_vector_to_object(state, &object_up, &internal);
    double v[3];
    object_direction_to_grid(r, &object_up, v);
    if (!build_extinction_field(r, v, r->sky_field)) {
        cloud_error("unable to calculate sky field of cloud %s \n", r->base_name);
        return false;
    }
    return true;
}

}  // namespace

// Prepares the record in dependent steps and returns miFALSE at the first that fails, without
// undoing earlier ones. The record must come in zeroed: release_cloud_instance frees every pointer
// that is not null, including those an early failure never reached.
miBoolean setup_cloud_instance(miState *state, const cloud_params *p, cloud_instance *r)
{
    // The name comes first because the messages of the later steps print r->base_name.
    r->base_name = copy_string(p->base_name != nullptr ? p->base_name : "");
    if (r->base_name == nullptr) {
        cloud_error("unable to allocate cloud %s base name \n", p->base_name != nullptr ? p->base_name : "");
        return miFALSE;
    }
    copy_parameters(p, r);
    if (!grid_is_usable(r) || !setup_physical(p, r))
        return miFALSE;

    // The count is not kept; only whether the step is acceptable matters here. The replacement
    // step of 1 is accepted and yields floor(1.1) - 1 = 0 extra points.
    int M;
    if (!refinement_count(r->refine_step, &M)) {
        cloud_info("cloud %s: refine_step %g gives no bounded refinement, marching without it \n", r->base_name,
                   (double)r->refine_step);
        r->refine_step = 1.0f;
    }

    // Nodes sit on both faces of the box, so there is one cell fewer than nodes: 11 nodes over a
    // size of 10 give cells of 1. The division relies on grid_is_usable having refused counts
    // below 2.
    for (int a = 0; a < 3; ++a) {
        r->grid_dims[a] = r->res[a];
        r->cell[a] = (double)r->size[a] / (double)(r->res[a] - 1);
        r->inv_cell[a] = 1.0 / r->cell[a];
    }

    r->phase_g = asymmetry_from_peaking(r->phase_peaking);
    r->bow_enabled = r->bow != 0 ? 1 : 0;
    if (r->bow_enabled)
        bow_setup(r->bow_angle, r->bow_spread, r->bow_strength, r->bow_amplitude, r->bow_centre, r->bow_width);

    // Each scale is the length of an object unit vector after the instance's transform, so
    // rotation drops out and scaling by 2 gives 2. The field builders need these values through
    // object_direction_to_grid, so this has to precede them.
    const miVector units[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int a = 0; a < 3; ++a) {
        miVector in = units[a], out;
        mi_vector_from_object(state, &out, &in);
        r->axis_scale[a] = vector_length(out);
    }

    const size_t nodes = (size_t)r->grid_dims[0] * (size_t)r->grid_dims[1] * (size_t)r->grid_dims[2];
    // Dividing instead of multiplying tests the node count without overflow. A 2000-cubed grid
    // fails because 4,000,000 exceeds INT_MAX / 2000, about 1,073,741. The product in nodes may
    // wrap, but it is used only when this test passes.
    const bool fits = (size_t)r->grid_dims[0] <= (size_t)INT_MAX / (size_t)r->grid_dims[1] &&
                      (size_t)r->grid_dims[0] * (size_t)r->grid_dims[1] <= (size_t)INT_MAX / (size_t)r->grid_dims[2];
    r->density = fits ? allocate_floats(nodes) : nullptr;
    if (r->density == nullptr) {
        cloud_error("unable to allocate cloud %s density file \n", r->base_name);
        return miFALSE;
    }

    if (r->uniform_density) {
        for (size_t i = 0; i < nodes; ++i)
            r->density[i] = 1.0f;
    } else if (!load_density(state, r)) {
        return miFALSE;
    }

    // The fields are built from the record, so this waits until the density, cell sizes and axis
    // scales are in place. Without self_shadow neither the light fields nor the sky field exist,
    // and their pointers stay null.
    if (r->self_shadow && !build_fields(state, r, nodes))
        return miFALSE;
    if (r->self_shadow && r->physical && !build_sky_field(state, r, nodes))
        return miFALSE;
    /* Only marched grids need it, and without it the march is only slower. */
    if (!r->uniform_density && !build_density_blocks(r))
        cloud_info("cloud %s: no memory to find its empty space, marching every step \n", r->base_name);
    return miTRUE;
}

// Also handles a record whose set-up stopped part way, since each pointer is tested first and
// cleared after it is freed. n_lights must still be the value used in build_fields, because it
// bounds the walk over the table.
void release_cloud_instance(cloud_instance *r)
{
    release_density_blocks(r);
    if (r->density != nullptr) {
        mi_mem_release(r->density);
        r->density = nullptr;
    }
    if (r->extinction_fields != nullptr) {
        // The fields go before the table that holds their pointers; an entry is null where
        // build_fields stopped early.
        for (int k = 0; k < r->n_lights; ++k)
            if (r->extinction_fields[k] != nullptr)
                mi_mem_release(r->extinction_fields[k]);
        mi_mem_release(r->extinction_fields);
        r->extinction_fields = nullptr;
    }
    if (r->sky_field != nullptr) {
        mi_mem_release(r->sky_field);
        r->sky_field = nullptr;
    }
    if (r->base_name != nullptr) {
        mi_mem_release(r->base_name);
        r->base_name = nullptr;
    }
}
