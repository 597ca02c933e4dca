/*
 * Turns a water type and a wavelength into an attenuation coefficient or a reflectance by linear
 * interpolation in constant tables. Attenuation converts micrometres to nanometres and goes
 * through interpolate_table, averaging two rows for the in-between types. Reflectance does its own
 * lookup, since its evenly spaced columns let the index be computed instead of searched. Nothing
 * here keeps state between calls.
 */
#include "water/water_model.h"

#include <cmath>

#include "framework/host_interface.h"

// The underwater set-up fills its attenuation array by the same index, so the order must stay red,
// green, blue.
const double band_wavelengths[3] = {0.701, 0.535, 0.473};

// Must stay strictly ascending and match the columns of jerlov_kd: the search relies on the order,
// and equal neighbours would divide by zero.
const float kd_wavelengths[KD_WAVELENGTH_COUNT] = {350, 375, 400, 425, 450, 475, 500, 525,
                                                   550, 575, 600, 625, 650, 675, 700};

const float jerlov_kd[KD_ROW_COUNT][KD_WAVELENGTH_COUNT] = {
    /* I */
    {0.062f, 0.038f, 0.028f, 0.022f, 0.019f, 0.018f, 0.027f, 0.043f, 0.063f, 0.089f, 0.235f, 0.305f, 0.36f, 0.42f,
     0.56f},
    /* IA */
    {0.078f, 0.052f, 0.038f, 0.031f, 0.026f, 0.025f, 0.032f, 0.048f, 0.067f, 0.094f, 0.24f, 0.31f, 0.37f, 0.43f,
     0.57f},
    /* IB */
    {0.1f, 0.066f, 0.051f, 0.042f, 0.036f, 0.033f, 0.042f, 0.054f, 0.072f, 0.099f, 0.245f, 0.315f, 0.375f, 0.435f,
     0.58f},
    /* II */
    {0.175f, 0.122f, 0.096f, 0.081f, 0.068f, 0.062f, 0.07f, 0.076f, 0.089f, 0.115f, 0.26f, 0.335f, 0.4f, 0.465f,
     0.61f},
    /* III */
    {0.32f, 0.22f, 0.185f, 0.16f, 0.135f, 0.116f, 0.115f, 0.116f, 0.12f, 0.148f, 0.295f, 0.375f, 0.445f, 0.52f, 0.66f},
    /* coastal 1 */
    {1.2f, 0.8f, 0.51f, 0.36f, 0.25f, 0.17f, 0.14f, 0.13f, 0.12f, 0.15f, 0.3f, 0.37f, 0.45f, 0.51f, 0.65f},
    /* coastal 3 */
    {1.7f, 1.1f, 0.78f, 0.54f, 0.39f, 0.29f, 0.22f, 0.2f, 0.19f, 0.21f, 0.33f, 0.4f, 0.46f, 0.56f, 0.71f},
    /* coastal 5 */
    {2.3f, 1.6f, 1.1f, 0.78f, 0.56f, 0.43f, 0.36f, 0.31f, 0.3f, 0.33f, 0.4f, 0.48f, 0.54f, 0.65f, 0.8f},
    /* coastal 7 */
    {3.0f, 2.1f, 1.6f, 1.2f, 0.89f, 0.71f, 0.58f, 0.49f, 0.46f, 0.46f, 0.48f, 0.54f, 0.63f, 0.78f, 0.92f},
    /* coastal 9 */
    {3.9f, 3.0f, 2.4f, 1.9f, 1.6f, 1.23f, 0.99f, 0.78f, 0.63f, 0.58f, 0.6f, 0.65f, 0.76f, 0.92f, 1.1f},
};

/* Clear oceanic water with 0.01, 0.05, 0.1, 0.5 and 2 mg/m^3 chlorophyll. */
const float water_reflectance_table[REFLECTANCE_ROW_COUNT][REFLECTANCE_COLUMN_COUNT] = {
    {0.097f, 0.097f, 0.074f, 0.053f, 0.031f, 0.015f, 0.0105f, 0.0063f, 0.0035f, 0.0014f, 0.0007f, 0.0004f, 0.0002f},
    {0.071f, 0.07f, 0.059f, 0.045f, 0.028f, 0.016f, 0.011f, 0.0069f, 0.0035f, 0.0018f, 0.0009f, 0.0005f, 0.0002f},
    {0.05f, 0.052f, 0.046f, 0.04f, 0.026f, 0.017f, 0.0125f, 0.0081f, 0.004f, 0.002f, 0.001f, 0.0005f, 0.0003f},
    {0.03f, 0.034f, 0.034f, 0.03f, 0.024f, 0.018f, 0.013f, 0.0098f, 0.0049f, 0.0025f, 0.0012f, 0.0006f, 0.0003f},
    {0.0155f, 0.019f, 0.022f, 0.024f, 0.023f, 0.019f, 0.017f, 0.013f, 0.0065f, 0.0032f, 0.0016f, 0.0008f, 0.0004f},
};

double interpolate_table(float x, const float *xs, const float *ys, int n)
{
    /* Written as "not above" so that a NaN also takes the first ordinate. */
    if (!(x > xs[0]))
        return ys[0];
    // Also settles n == 1, so the search below has at least two entries.
    if (x >= xs[n - 1])
        return ys[n - 1];

    // Bisection keeps xs[lo] < x <= xs[hi] until the two are neighbours. For 535 nm it ends at lo
    // = 7, between 525 and 550.
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x > xs[mid])
            lo = mid;
        else
            hi = mid;
    }
    // Weight of the lower ordinate: 535 nm gives (550 - 535) / 25 = 0.6. An x equal to xs[lo + 1]
    // gives 0 and so returns that ordinate.
    const double w = ((double)xs[lo + 1] - x) / ((double)xs[lo + 1] - xs[lo]);
    mi_info(" frac = %f\n", w);
    mi_info(" index = %d\n", lo);
    const float wf = (float)w;
    return wf * (double)ys[lo] + (1.0 - wf) * (double)ys[lo + 1];
}

double water_attenuation(int water_type, double wavelength)
{
    /* Callers refuse such types with their own message; this only keeps the
     * row lookup inside the table. */
    if (water_type < WATER_TYPE_MIN || water_type > WATER_TYPE_MAX)
        return 0.0;
    const float x = (float)(wavelength * 1000.0);
    // Integer division pairs the types: 12 and 13 both give k = 1 and average rows 5 and 6, while
    // 11 gives k = 0 and 19 gives k = 4, the last row pair.
    if (water_type > 10 && water_type < 20) {
        /* Between two tabulated classes: the mean of the neighbouring rows. */
        const int k = (water_type - 10) / 2;
        const double a = interpolate_table(x, kd_wavelengths, jerlov_kd[k + 4], KD_WAVELENGTH_COUNT);
        const double b = interpolate_table(x, kd_wavelengths, jerlov_kd[k + 5], KD_WAVELENGTH_COUNT);
        return (a + b) * 0.5;
    }
    return interpolate_table(x, kd_wavelengths, jerlov_kd[water_type - 1], KD_WAVELENGTH_COUNT);
}

// All three pointers must be valid; *reflectance is written on every path.
void water_reflectance(const int *water_type, const double *wavelength, double *reflectance)
{
    const int t = *water_type;
    const double lambda = *wavelength;
    if (t < 1 || t > REFLECTANCE_ROW_COUNT) {
        *reflectance = 0.0;
        return;
    }
    const float *row = water_reflectance_table[t - 1];
    const int last = REFLECTANCE_COLUMN_COUNT - 1;
    /* "Not at or above" so that a NaN also takes the first value. */
    if (!(lambda >= 0.4)) {
        *reflectance = row[0];
        return;
    }
    if (lambda > 0.7) {
        *reflectance = row[last];
        return;
    }
    // Position in columns of 0.025 micrometres: 0.535 gives 5.4, hence k = 5 and f = 0.4.
    const double d = (lambda - 0.4) * 40.0;
    const int k = (int)std::floor(d);
    // Column k + 1 is read below, so k must stop short of the last column.
    if (k >= last) {
        *reflectance = row[last];
        return;
    }
    const double f = d - k;
    *reflectance = (1.0 - f) * row[k] + f * row[k + 1];
}
