/* Maps a range of pixel values onto 0..1, optionally through log10 and a
 * power, in place over the whole frame buffer. */
#include "output/output_scaler.h"

#include <cmath>

#include "framework/lifecycle.h"

ZEL_EXPORT void zel_output_scaler_init(miState *state, output_params *params, miBoolean *instance_init_request)
{
    (void)state;
    shader_wide_init(params, instance_init_request);
}

static inline float scale_band(float v, const output_params *p, double t_log, double t_pow, float range)
{
    double x = v;
    if (p->log_scale)
        x = x > t_log ? std::log10(x) : (double)p->range_min;
    if (p->power_scale)
        x = x > t_pow ? std::pow(x, (double)p->power) : (double)p->range_min;
    return (float)((x - p->range_min) / range);
}

ZEL_EXPORT miBoolean zel_output_scaler(miOutstate *state, output_params *params)
{
    const float range = params->range_max - params->range_min;
    /* An empty or non-finite range would write NaN or infinity over the whole
     * frame: better the unscaled picture and a word why. */
    if (!(std::fabs(range) > 0.0f) || !std::isfinite(range)) {
        mi_warning("zel_output_scaler range_min %g and range_max %g leave no range: the image is not scaled \n",
                   (double)params->range_min, (double)params->range_max);
        return miTRUE;
    }
    /* The input that lands on 1/512 of the output range: at or below it an
     * active step yields the minimum, which also keeps zero and negative
     * values away from log10 and pow. */
    const double t0 = (double)params->range_min + (double)range * 0.001953125;
    const double t_log = std::pow(10.0, t0);
    const double t_pow = std::pow(params->log_scale ? t_log : t0, 1.0 / (double)params->power);

    if (state->yres <= 0)
        return miTRUE;
    for (int y = 0; y < state->yres; ++y) {
        for (int x = 0; x < state->xres; ++x) {
            miColor c;
            mi_img_get_color(state->frame_rgba, &c, x, y);
            c.r = scale_band(c.r, params, t_log, t_pow, range);
            c.g = scale_band(c.g, params, t_log, t_pow, range);
            c.b = scale_band(c.b, params, t_log, t_pow, range);
            mi_img_put_color(state->frame_rgba, &c, x, y);
        }
    }
    return miTRUE;
}
