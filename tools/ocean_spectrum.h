// Wind-sea spectra, directional spreading and the dispersion relation, in SI units.
#pragma once

#include <string>

namespace zel::tools {

enum class SpectrumKind { phillips, pierson_moskowitz, jonswap, tma };

struct SeaState {
    SpectrumKind spectrum = SpectrumKind::pierson_moskowitz;
    double wind = 10.0;          // m/s at 10 m above the sea; converted where a law wants another height
    double direction_deg = 0.0;  // direction the wind blows towards, from grid +x towards grid +y
    double depth = 0.0;          // metres of water; 0 means deep water
    double fetch_km = 100.0;     // distance over which the wind has blown (JONSWAP, TMA)
    double alignment = 2.0;      // exponent of |cos| in the spreading: 0 all directions, larger narrower
    double damping = 0.5;        // 0 keeps waves running against the wind, 1 removes them
    double gravity = 9.81;
};

const char *spectrum_name(SpectrumKind kind);

// Heights (m) at which the laws take their wind: the fully developed sea's fit was made with
// the wind at 19.5 m, the fetch-growth law and Phillips' cut-off with the wind at 10 m.
constexpr double fully_developed_wind_height = 19.5;
constexpr double fetch_law_wind_height = 10.0;

// The wind at `height` metres of a neutral logarithmic profile through `wind_10m` at 10 m.
double wind_at_height(double wind_10m, double height);

// Significant wave heights (m) the growth laws allow: fully developed for the wind, and after
// blowing over the sea's fetch (capped at fully developed).
double fully_developed_height(const SeaState &sea);
double fetch_limited_height(const SeaState &sea);

// Angular frequency (rad/s) of a wave of wavenumber k (rad/m): ω² = g k tanh(k h), or g k in deep water.
double wave_frequency(const SeaState &sea, double k);
// dω/dk (m/s), used to turn frequency spectra into wavenumber spectra.
double group_speed(const SeaState &sea, double k);

// Peak angular frequency of the frequency spectra (rad/s).
double peak_frequency(const SeaState &sea);

// Omnidirectional wavenumber spectrum S(k) in m³: ∫ S dk is the height variance in m².
double omnidirectional_spectrum(const SeaState &sea, double k);

// Directional spreading over the angle θ from the wind; integrates to 1 over the circle.
double spreading(const SeaState &sea, double theta);

// Two-dimensional spectrum E(kx, ky) in m⁴: ∬ E dkx dky is the height variance.
double directional_spectrum(const SeaState &sea, double kx, double ky);

// 4 √(∫ S dk) by quadrature over the whole spectrum: the significant wave height in metres.
double spectrum_significant_height(const SeaState &sea);

}  // namespace zel::tools
