/* What an atmosphere instance's parameters fix: band-averaged optical
 * depths of molecules and aerosol, the aerosol's asymmetry, the bow. */
#include <cmath>

#include "air/air_shader.h"
#include "air/phase_functions.h"

// Turns an instance's parameters into the record that the shader reads on every call. air_setup
// works out the band edges and the molecular depths first, then the units, then the aerosol, and
// falls back with a warning where a value is unusable. Any aerosol failure only lowers the mode to
// molecules, so later steps must look at the record's mode and not at the parameters. derive runs
// last, because it condenses the settled mode, depths and flags into reciprocals and lane copies.
static const float band_centre[3] = {0.701f, 0.535f, 0.473f};
static const float band_width[3] = {0.158f, 0.085f, 0.037f};

/* Ground-level molecular scattering at the mean wavelength, per metre, for
 * lambda in micrometres: 1.07e-6 x lambda^-4.1. */
static const double molecular_beta = 1.07e-06;

// Closed-form integral of lambda^-x from lo to hi, divided by the band's width. At x = 1 the power
// form would divide by zero, so the logarithm takes over.
static double molecular_band_depth(double lo, double hi, double mean, double x, double column)
{
    /* Band average of beta(lambda) = 1.07e-6 mean^(x - 4.1) lambda^-x, so that
     * the exponent changes the colour but not the mean-wavelength value. */
    if (x == 1.0)
        return (std::log(hi) - std::log(lo)) * std::pow(mean, -3.1) * column * molecular_beta / (hi - lo);
    return (std::pow(lo, -(x - 1.0)) - std::pow(hi, -(x - 1.0))) * std::pow(mean, (x - 1.0) - 3.1) * column *
           (molecular_beta / (x - 1.0)) / (hi - lo);
}

/* Lengths and depths that must be finite and greater than 0. */
static bool usable(double v) { return v > 0.0 && std::isfinite(v); }

static void molecular_depths(const float lo[3], const float hi[3], double mean, double x, air_instance *record)
{
    // Density and height must already be in the record: 1 x 8000 m gives a column of 8000.
    const double column = (double)record->molecular_density * (double)record->molecular_height;
    for (int k = 0; k < 3; ++k)
        record->molecular_depth[k] = (float)molecular_band_depth(lo[k], hi[k], mean, x, column);
}

/* What the shader would otherwise work out again on every call. */
static void derive(air_instance *record)
{
    const bool aerosol = record->mode == AIR_MOLECULES_AND_AEROSOL;
    record->inverse_units = 1.0 / (double)record->units_per_metre;
    record->inverse_height[0] = 1.0 / (double)record->molecular_height;
    // Without aerosol the record's aerosol fields may never have been written, so zeros stand in
    // for them here and below.
    record->inverse_height[1] = aerosol ? 1.0 / (double)record->aerosol_height : 0.0;
    for (int k = 0; k < 3; ++k) {
        record->depth[0][k] = record->molecular_depth[k];
        record->depth[1][k] = aerosol ? (double)record->aerosol_depth[k] : 0.0;
        // The shader multiplies this by the band's own scattering, which leaves red's coefficient
        // in every band; red's ratio is 1.
        record->bow_ratio[k] = (double)record->molecular_depth[0] / (double)record->molecular_depth[k];
    }
    // k % 3 fills the fourth lane with band 0 again.
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 4; ++k)
            record->depth_lanes[j][k] = record->depth[j][k % 3];
    const double g = aerosol ? (double)record->aerosol_g[0] : 0.0;
    // aerosol_phase_of divides hg_scale by (hg_sum - hg_twice mu)^1.5. For g = 0.5 and mu = 1 that
    // is (1.25 - 1)^1.5 = 0.125.
    record->hg_sum = g * g + 1.0;
    record->hg_twice = 2.0 * g;
    record->hg_scale = (1.0 - g * g) * 0.07957746910384868;
    record->hg_shared = aerosol && record->aerosol_g[1] == record->aerosol_g[0] &&
                        record->aerosol_g[2] == record->aerosol_g[0];
    // Chooses between the closed-form ray and the general one in zel_air_shader.
    record->single_species = record->air_off != 1 && !(aerosol && record->molecules_with_haze == 1);
}

/* Set-ups that would divide by zero or give no depth fall back, each with
 * one message, instead of filling the picture with NaN. */
miBoolean air_setup(const air_params *params, air_instance *record)
{
    float lo[3], hi[3];
    double mean = 0.0;
    for (int k = 0; k < 3; ++k) {
        // Red, for example, runs from 0.622 to 0.780 micrometres.
        lo[k] = band_centre[k] - 0.5f * band_width[k];
        hi[k] = band_centre[k] + 0.5f * band_width[k];
        mean += ((double)lo[k] + (double)hi[k]) * 0.5;
    }
    mean *= 0.3333333333333333;

    record->mode = params->aerosol_on ? AIR_MOLECULES_AND_AEROSOL : AIR_MOLECULES;
    record->molecular_exponent = params->scatter_exponent;
    record->molecular_height = 8000.0f;
    record->molecular_density = 1.0f;
    molecular_depths(lo, hi, mean, (double)params->scatter_exponent, record);
    // An extreme exponent can overflow or vanish once stored as float, and the shader divides by
    // these depths.
    if (!usable(record->molecular_depth[0]) || !usable(record->molecular_depth[1]) ||
        !usable(record->molecular_depth[2])) {
        mi_warning("zel_air_shader scatter_exponent %g gives no usable molecular depth: 4.1 is used \n",
                   (double)params->scatter_exponent);
        record->molecular_exponent = 4.1f;
        molecular_depths(lo, hi, mean, 4.1, record);
    }

    record->units_per_metre = params->units_per_metre;
    // A NaN fails the test too, since it is not greater than 0.
    if (!usable(params->units_per_metre)) {
        mi_warning("zel_air_shader units_per_metre %g is not usable: it must be greater than 0; 1 is used \n",
                   (double)params->units_per_metre);
        record->units_per_metre = 1.0f;
    }

    if (record->mode == AIR_MOLECULES_AND_AEROSOL && !usable(params->aerosol_height)) {
        mi_warning("zel_air_shader aerosol_height %g is not usable: it must be greater than 0; the aerosol is "
                   "left out \n",
                   (double)params->aerosol_height);
        record->mode = AIR_MOLECULES;
    }
    // Testing the mode again keeps an aerosol already dropped from being reported twice.
    if (record->mode == AIR_MOLECULES_AND_AEROSOL && !usable(params->aerosol_distance)) {
        mi_warning("zel_air_shader aerosol_distance %g is not usable: it must be greater than 0; the aerosol is "
                   "left out \n",
                   (double)params->aerosol_distance);
        record->mode = AIR_MOLECULES;
    }

    if (record->mode == AIR_MOLECULES_AND_AEROSOL) {
        // Taken from the record, so that the fallback of 1 applies.
        const double U = record->units_per_metre;
        record->aerosol_height = (float)((double)params->aerosol_height / U);
        record->aerosol_factor = (float)(9400.0 / ((double)params->aerosol_distance / U));
        const miColor &c = params->aerosol_color;
        const float m = (float)(((double)c.r + (double)c.g + (double)c.b) * 0.3333333333333333);
        const float component[3] = {c.r, c.g, c.b};
        const double g = asymmetry_from_peaking(params->aerosol_peaking);
        for (int k = 0; k < 3; ++k) {
            // Only the colour's proportions count: (0.9, 0.6, 0.3) has mean 0.6 and gives 1.5, 1
            // and 0.5.
            double n = (double)component[k] / (double)m;
            /* Also catches the NaN weights of an all-black colour. */
            if (!(n >= 0.1))
                n = 0.1;
            record->aerosol_g[k] = (float)g;
            // With a height of 1500 m, a distance of 4700 m (factor 2) and n = 1 the depth is
            // 0.318.
            record->aerosol_depth[k] =
                (float)(n * (double)record->aerosol_height * (double)record->aerosol_factor * 0.000106);
        }
        // Inputs that pass on their own can still overflow or underflow when combined.
        if (!usable(record->aerosol_height) || !usable(record->aerosol_depth[0]) ||
            !usable(record->aerosol_depth[1]) || !usable(record->aerosol_depth[2])) {
            mi_warning("zel_air_shader aerosol_height %g and aerosol_distance %g give no usable aerosol depth: the "
                       "aerosol is left out \n",
                       (double)params->aerosol_height, (double)params->aerosol_distance);
            record->mode = AIR_MOLECULES;
        }
    }

    record->bow_mode = params->bow_mode;
    // With bow_mode 0 the lobe arrays stay unset; the shader reads them only for other modes.
    if (record->bow_mode != 0)
        bow_setup(params->bow_angle, params->bow_spread, params->bow_strength, record->bow_amplitude,
                  record->bow_centre, record->bow_width);

    // The shader compares this flag with exactly 1, so any nonzero input must become 1.
    record->air_off = params->air_off ? 1 : 0;
    record->sun_max = params->sun_max;
    record->ground_height = params->ground_height;
    // Squared because the shader scales one minus the disc's cosine by it, which grows as the
    // square of a small angle: sizes 1 and 2 give 10 and 40, about twice the radius.
    record->sun_size = params->sun_size * params->sun_size * 10.0f;
    record->molecules_with_haze = params->molecules_with_haze ? 1 : 0;
    derive(record);
    return miTRUE;
}
