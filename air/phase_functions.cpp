#include "air/phase_functions.h"

#include <cmath>

double rayleigh_phase(double mu)
{
    /* 0.9324 weakens 1 + mu^2 for depolarised molecules; the constant
     * normalises it to very nearly 1 over the sphere. */
    return 0.060709651179326155 * (1.0 + 0.9324 * mu * mu);
}

double henyey_greenstein(double g, double mu)
{
    const double d = g * g + 1.0 - 2.0 * g * mu;
    const double q = std::pow(d, 1.5);
    const double r = q > 0.0 ? 1.0 / q : 99999999.0;
    return (1.0 - g * g) * r * 0.07957746910384868;
}

double bow_lobe(double amplitude, double centre, double width, double mu)
{
    const double t = (mu - centre) / width;
    const double e = -0.5 * t * t;
    /* Written so that NaN (zero width at the centre) also gives 0. */
    if (e > -8.0)
        return amplitude * std::exp(e);
    return 0.0;
}

double asymmetry_from_peaking(double v) { return 1.0 - std::pow(10.0, -4.0 * v); }

void bow_setup(double angle_deg, double spread_deg, double strength, double amplitude[3], double centre[3],
               double width[3])
{
    const double deg = 0.017453292519943295;
    const double theta = angle_deg * deg, s = spread_deg * deg;
    centre[0] = -std::cos(theta);
    centre[1] = -std::cos(theta - 0.8 * s);
    centre[2] = -std::cos(theta - 1.4 * s);
    for (int b = 0; b < 3; ++b) {
        amplitude[b] = 0.025 * strength;
        width[b] = centre[1] - centre[2];
    }
}
