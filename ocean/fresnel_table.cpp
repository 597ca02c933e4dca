/* Fresnel reflectance of the air-water interface, tabulated once per render
 * over the signed incidence cosine so that shading never evaluates it. */
#include <cmath>

#include "framework/constants.h"
#include "framework/stencils.h"
#include "ocean/fresnel_table.h"

float fresnel_reflectance(float theta, float g)
{
    const float s = (float)(std::sin(ZEL_PI - theta) / g);
    if (s >= 1.0f)
        return 1.0f; /* total internal reflection */
    /* Beyond pi/2 both angles are measured from the downward normal; the
     * squared terms below do not change. */
    const double theta_t = theta <= (ZEL_PI / 2) ? std::asin((double)s) : ZEL_PI - std::asin((double)s);
    double r;
    if (std::fabs(ZEL_PI - theta) < 0.001 || std::fabs((double)theta) < 0.001) {
        r = ((1.0 - g) * (1.0 - g)) / ((1.0 + g) * (1.0 + g));
    } else {
        const double sm = std::sin(theta_t - theta), sp = std::sin(theta_t + theta);
        const double tm = std::tan(theta_t - theta), tp = std::tan(theta_t + theta);
        r = 0.5 * ((sm * sm) / (sp * sp) + (tm * tm) / (tp * tp));
    }
    return (float)(r < 1.0 ? r : 1.0);
}

void build_fresnel_table(ocean_record *record)
{
    const int count = (int)record->fresnel_count;
    for (int i = 0; i < count && i < FRESNEL_COUNT; ++i) {
        const double mu = i * (double)record->fresnel_step + (double)record->fresnel_start;
        const float theta = (float)std::fabs(std::acos(mu));
        for (int k = 0; k < 3; ++k) {
            /* Positive cosines arrive from below: water to air. */
            const float g = mu > 0.0 ? 1.0f / record->ior[k] : record->ior[k];
            record->fresnel[k][i] = fresnel_reflectance(theta, g);
        }
    }
}

void fresnel_lookup(double cosine, double out[3], const ocean_record *record)
{
    int count, ix[2];
    double w[2];
    linear_stencil(cosine - record->fresnel_start, 1.0 / record->fresnel_step, &count, ix, w);
    const int last = (int)record->fresnel_count - 1;
    if (ix[0] < 0)
        ix[0] = ix[1] = 0;
    if (ix[1] > last)
        ix[0] = ix[1] = last;
    for (int k = 0; k < 3; ++k)
        out[k] = w[0] * record->fresnel[k][ix[0]] + w[1] * record->fresnel[k][ix[1]];
}
