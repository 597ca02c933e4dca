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

double length3(const double v[3])
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double vector_length(const miVector &v)
{
    const double d[3] = {v.x, v.y, v.z};
    return length3(d);
}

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

bool refinement_count(double refine_step, int *count)
{
    *count = 0;
    if (!(refine_step > 0.0))
        return false;
    const double x = 0.1 + 1.0 / refine_step;
    if (!(x < (double)INT_MAX))
        return false;
    const int m = floor_index(x) - 1;
    if (m < 0)
        return false;
    *count = m;
    return true;
}

void object_point_to_grid(const cloud_instance *r, const miVector *p, double g[3])
{
    g[0] = ((double)p->x - r->centre.x) * r->axis_scale[0] + r->size[0] / 2.0;
    g[1] = -((double)p->z - r->centre.z) * r->axis_scale[2] + r->size[1] / 2.0;
    g[2] = ((double)p->y - r->centre.y) * r->axis_scale[1] + r->size[2] / 2.0;
}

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

void copy_parameters(const cloud_params *p, cloud_instance *r)
{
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
    r->lights = p->lights;
    const float mfp[3] = {p->mean_free_path.r, p->mean_free_path.g, p->mean_free_path.b};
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
    r->tau_cut = p->cutoff_transmittance > 0.0f ? (float)-std::log((double)p->cutoff_transmittance) : 100000000.0f;
    r->refine_threshold = p->refine_threshold;
    r->instance_index = p->instance_index;
}

/* Counts below 2 give no cell size and extents that are not positive no
 * grid; both are scene mistakes worth naming. */
bool grid_is_usable(const cloud_instance *r)
{
    if (r->res[0] < 2 || r->res[1] < 2 || r->res[2] < 2) {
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

bool load_density(miState *state, cloud_instance *r)
{
    char name[256];
    const int n = r->frame_numbered ? std::snprintf(name, sizeof name, "%s.%04d.lwc", r->base_name, state->camera->frame)
                                    : std::snprintf(name, sizeof name, "%s.lwc", r->base_name);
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
        mi_vector_to_object(state, &object_dir, &dir);
        double v[3];
        object_direction_to_grid(r, &object_dir, v);
        const double len = length3(v);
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

}  // namespace

miBoolean setup_cloud_instance(miState *state, const cloud_params *p, cloud_instance *r)
{
    r->base_name = copy_string(p->base_name != nullptr ? p->base_name : "");
    if (r->base_name == nullptr) {
        cloud_error("unable to allocate cloud %s base name \n", p->base_name != nullptr ? p->base_name : "");
        return miFALSE;
    }
    copy_parameters(p, r);
    if (!grid_is_usable(r))
        return miFALSE;

    int M;
    if (!refinement_count(r->refine_step, &M)) {
        cloud_info("cloud %s: refine_step %g gives no bounded refinement, marching without it \n", r->base_name,
                   (double)r->refine_step);
        r->refine_step = 1.0f;
    }

    for (int a = 0; a < 3; ++a) {
        r->grid_dims[a] = r->res[a];
        r->cell[a] = (double)r->size[a] / (double)(r->res[a] - 1);
        r->inv_cell[a] = 1.0 / r->cell[a];
    }

    r->phase_g = asymmetry_from_peaking(r->phase_peaking);
    r->bow_enabled = r->bow != 0 ? 1 : 0;
    if (r->bow_enabled)
        bow_setup(r->bow_angle, r->bow_spread, r->bow_strength, r->bow_amplitude, r->bow_centre, r->bow_width);

    const miVector units[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int a = 0; a < 3; ++a) {
        miVector in = units[a], out;
        mi_vector_from_object(state, &out, &in);
        r->axis_scale[a] = vector_length(out);
    }

    const size_t nodes = (size_t)r->grid_dims[0] * (size_t)r->grid_dims[1] * (size_t)r->grid_dims[2];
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

    if (r->self_shadow && !build_fields(state, r, nodes))
        return miFALSE;
    /* Only marched grids need it, and without it the march is only slower. */
    if (!r->uniform_density && !build_density_blocks(r))
        cloud_info("cloud %s: no memory to find its empty space, marching every step \n", r->base_name);
    return miTRUE;
}

void release_cloud_instance(cloud_instance *r)
{
    release_density_blocks(r);
    if (r->density != nullptr) {
        mi_mem_release(r->density);
        r->density = nullptr;
    }
    if (r->extinction_fields != nullptr) {
        for (int k = 0; k < r->n_lights; ++k)
            if (r->extinction_fields[k] != nullptr)
                mi_mem_release(r->extinction_fields[k]);
        mi_mem_release(r->extinction_fields);
        r->extinction_fields = nullptr;
    }
    if (r->base_name != nullptr) {
        mi_mem_release(r->base_name);
        r->base_name = nullptr;
    }
}
