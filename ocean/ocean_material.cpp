/* Set-up of the sea surface material: everything that depends only on the
 * parameters, computed once per render into the one shared record. */
#include "ocean/ocean_material.h"

#include <cmath>
#include <cstdio>

#include "framework/constants.h"
#include "framework/lifecycle.h"
#include "ocean/fresnel_table.h"
#include "ocean/rough_table.h"
#include "water/water_model.h"

/* Spectral constant of the slope variance; it cancels in the shares. */
static const double SLOPE_SPECTRUM = 0.0032246527747511805;

static shared_slot ocean_slot;

static const shader_messages ocean_messages = {
    "zel_ocean instance creation failed \n",
    "unable to allocate ocean instance\n",
    "unable to initilialize ocean instance values \n",
};

/* The set-up divides by these lengths and takes the root of the height:
 * values that would give infinities or NaN are refused by name. */
static int length_usable(const char *name, float value, bool zero_allowed)
{
    const bool ok = std::isfinite(value) && (zero_allowed ? value >= 0.0f : value > 0.0f);
    if (ok)
        return 1;
    char text[160];
    std::snprintf(text, sizeof text, "zel_ocean: %s is %g, it must be a finite number %s \n", name, (double)value,
                  zero_allowed ? "0 or greater" : "greater than 0");
    mi_error("%s", text);
    return 0;
}

static void slope_statistics(ocean_record *r)
{
    const double w = r->wind_speed;
    const double f_grid = 1.0 / (2.0 * (double)r->grid_spacing_m);
    /* 6.5727 = 0.67 g: the peak frequency of a wind sea. */
    const double f_peak = w > 0.0 ? 6.572700000000001 / (w * w * (2.0 * ZEL_PI)) : 1e8;
    const double f_max = (float)(1.0 / (double)r->min_wavelength);
    double s = SLOPE_SPECTRUM * std::log(f_max / f_peak);
    if (!(s > 0.0))
        s = 0.0;
    /* Cox-Munk mean-square slope of a clean sea, upwind plus crosswind,
     * shared between resolved and sub-grid waves by their log ranges. */
    const double m = 0.003 + 0.00508 * w;
    const double p = s > 0.0 ? m / s : 0.0;
    double v_sub = SLOPE_SPECTRUM * p * std::log(f_max / f_grid);
    if (!(v_sub > 0.0))
        v_sub = 0.003;
    r->sigma_subgrid = (float)std::sqrt(v_sub * 0.5);
    double v_res = SLOPE_SPECTRUM * p * std::log(f_grid / f_peak);
    if (!(v_res > 0.0))
        v_res = 0.003;
    r->sigma_resolved = (float)std::sqrt(v_res);
}

int ocean_setup(const ocean_params *params, ocean_record *r)
{
    if (!length_usable("units_per_metre", params->units_per_metre, false) ||
        !length_usable("grid_spacing", params->grid_spacing, false) ||
        !length_usable("min_wavelength", params->min_wavelength, false) ||
        !length_usable("wave_height", params->wave_height, true) ||
        !length_usable("glitter_max", params->glitter_max, true))
        return 0;
    /* Types past the table have no attenuation or reflectance to look up. */
    if (params->water_type > WATER_TYPE_MAX) {
        mi_error("zel_ocean water_type %d is out of range: use %d to %d, or 0 or less for water_color \n",
                 params->water_type, WATER_TYPE_MIN, WATER_TYPE_MAX);
        return 0;
    }

    r->ior[0] = params->ior.r;
    r->ior[1] = params->ior.g;
    r->ior[2] = params->ior.b;
    r->grid_spacing_m = params->grid_spacing / params->units_per_metre;
    r->wind_speed = (float)(std::sqrt((double)(params->wave_height / params->units_per_metre)) * 12.8);
    r->min_wavelength = params->min_wavelength;
    r->glitter_max = params->glitter_max > 0.0f ? params->glitter_max : 1.0f;

    if (!params->glitter)
        r->glitter_mode = GLITTER_NONE;
    else
        r->glitter_mode = params->glitter_shadows ? GLITTER_TRACED : GLITTER_DIRECT;

    r->trace = params->trace ? 1 : 0;
    if (!params->trace)
        r->trace_dirs = TRACE_UP;
    else if (params->trace_both)
        r->trace_dirs = TRACE_BOTH;
    else if (params->trace_up)
        r->trace_dirs = TRACE_UP;
    else if (params->trace_down)
        r->trace_dirs = TRACE_DOWN;
    else
        r->trace_dirs = 0; /* tracing on, no direction: nothing is traced */

    r->rough_table = params->rough_table ? 1 : 0;
    r->water_type = params->water_type;

    const float water_color[3] = {params->water_color.r, params->water_color.g, params->water_color.b};
    for (int k = 0; k < 3; ++k) {
        if (r->water_type >= 1) {
            double reflectance = 0.0;
            const double wavelength = band_wavelengths[k];
            water_reflectance(&r->water_type, &wavelength, &reflectance);
            r->water_leaving[k] = reflectance / ((double)r->ior[k] * r->ior[k] * ZEL_PI);
        } else {
            r->water_leaving[k] = water_color[k] * 0.05;
        }
    }

    slope_statistics(r);

    r->fresnel_count = (float)FRESNEL_COUNT;
    r->fresnel_start = -1.0f;
    r->fresnel_step = 0.01f;
    build_fresnel_table(r);

    if (r->rough_table) {
        init_rough_axes(r);
        build_rough_table(r);
    }
    return 1;
}

static miBoolean setup_shared(void *params, void *record)
{
    return ocean_setup((const ocean_params *)params, (ocean_record *)record) ? miTRUE : miFALSE;
}

const ocean_record *ocean_shared_record(void)
{
    return ocean_slot.shared_ready == 1 ? (const ocean_record *)ocean_slot.shared_record : nullptr;
}

ZEL_EXPORT void zel_ocean_shader_init(miState *state, ocean_params *params, miBoolean *instance_init_request)
{
    (void)state;
    if (shader_wide_init(params, instance_init_request))
        return;
    shared_record_init(&ocean_slot, (int)sizeof(ocean_record), &params->instance_index, params, setup_shared,
                       &ocean_messages);
}

ZEL_EXPORT void zel_ocean_shader_exit(miState *state, ocean_params *params)
{
    (void)state;
    if (params == nullptr)
        shared_record_release(&ocean_slot);
}
