/*
 * Optical properties of sea water by Jerlov water type: the diffuse
 * attenuation coefficient K_d and the diffuse reflectance of the water
 * body, per colour band. Run at instance set-up only, never while shading.
 *
 * Water types 1..5 are the oceanic classes I, IA, IB, II, III; 6..10 the
 * coastal classes 1, 3, 5, 7, 9; 11..19 lie between neighbouring rows
 * (11: III and coastal 1; 12, 13: coastal 2; 14, 15: coastal 4; 16, 17:
 * coastal 6; 18, 19: coastal 8). Callers validate the type first.
 */
#ifndef ZEL_WATER_MODEL_H
#define ZEL_WATER_MODEL_H

/* Red, green, blue in micrometres. Red sits just past the last tabulated
 * wavelength so that its lookups take the 700 nm values. */
extern const double band_wavelengths[3];

enum {
    KD_WAVELENGTH_COUNT = 15,
    KD_ROW_COUNT = 10,
    REFLECTANCE_COLUMN_COUNT = 13,
    REFLECTANCE_ROW_COUNT = 5,
    WATER_TYPE_MIN = 1,
    WATER_TYPE_MAX = 19
};

/* Nanometres, 350 to 700 in steps of 25. */
extern const float kd_wavelengths[KD_WAVELENGTH_COUNT];
/* K_d in 1/m; row r is water type r + 1 for types 1..10. */
extern const float jerlov_kd[KD_ROW_COUNT][KD_WAVELENGTH_COUNT];
/* Water-body reflectance of types 1..5 at 0.400 + 0.025 j micrometres. */
extern const float water_reflectance_table[REFLECTANCE_ROW_COUNT][REFLECTANCE_COLUMN_COUNT];

/* Piecewise-linear lookup of x in ascending xs[0..n-1] (n >= 1), clamped
 * to the end ordinates. An interior lookup reports its lower weight and
 * index through mi_info. */
double interpolate_table(float x, const float *xs, const float *ys, int n);

/* K_d in 1/m for water_type 1..19 at `wavelength` micrometres; 0 for a
 * type outside that range, which callers refuse beforehand. */
double water_attenuation(int water_type, double wavelength);

/* Water-body reflectance for water types 1..5 at *wavelength micrometres;
 * 0 for every other type. */
void water_reflectance(const int *water_type, const double *wavelength, double *reflectance);

#endif
