#include "tools/ocean_spectrum.h"

#include <algorithm>
#include <cmath>

#include "framework/constants.h"

namespace zel::tools {

namespace {

constexpr double pi = ZEL_PI;
constexpr double phillips_alpha = 0.0081;
constexpr double pm_beta = 0.74;
constexpr double jonswap_gamma = 3.3;

// Neutral drag coefficient of the sea surface at 10 m and von Kármán's constant.
constexpr double drag_10m = 1.3e-3;
constexpr double von_karman = 0.4;
// g Hs / U10² = 1.6e-3 (g F / U10²)^½: the fetch-growth law of young wind seas.
constexpr double fetch_law_coefficient = 1.6e-3;

bool finite_depth(const SeaState &sea) { return sea.depth > 0.0; }

double fully_developed_wind(const SeaState &sea) { return wind_at_height(sea.wind, fully_developed_wind_height); }

// Dimensionless fetch, capped where the JONSWAP peak reaches the fully developed one.
double dimensionless_fetch(const SeaState &sea)
{
    const double chi = sea.gravity * sea.fetch_km * 1000.0 / (sea.wind * sea.wind);
    const double fully_developed = std::pow(22.0 / 0.877 * fully_developed_wind(sea) / sea.wind, 3.0);
    return std::min(chi, fully_developed);
}

// JONSWAP's shape: the peak-enhanced spectrum of unit α over the peak frequency wp.
double jonswap_shape(double w, double wp, double g)
{
    const double sigma = w <= wp ? 0.07 : 0.09;
    const double r = std::exp(-(w - wp) * (w - wp) / (2.0 * sigma * sigma * wp * wp));
    return g * g / std::pow(w, 5.0) * std::exp(-1.25 * std::pow(wp / w, 4.0)) * std::pow(jonswap_gamma, r);
}

// ∫ jonswap_shape dω · wp⁴ / g²: a number, since the shape scales with wp alone.
double jonswap_shape_integral()
{
    static const double integral = [] {
        // Simpson's rule in ln x, x = ω / wp, over the whole spectrum.
        const double lo = std::log(0.2), hi = std::log(50.0);
        const int steps = 20000;
        const double h = (hi - lo) / steps;
        double sum = 0.0;
        for (int i = 0; i <= steps; ++i) {
            const double x = std::exp(lo + i * h);
            sum += jonswap_shape(x, 1.0, 1.0) * x * (i == 0 || i == steps ? 1.0 : (i % 2 ? 4.0 : 2.0));
        }
        return sum * h / 3.0;
    }();
    return integral;
}

// The fits of α and of the peak to measurements hold more energy than the growth law (up to
// 1.3 × the fully developed sea at a long fetch), so the shape is scaled to the law's energy.
double jonswap(const SeaState &sea, double w)
{
    const double wp = peak_frequency(sea);
    const double g = sea.gravity;
    const double shape_variance = jonswap_shape_integral() * g * g / std::pow(wp, 4.0);
    const double hs = fetch_limited_height(sea);
    return hs * hs / 16.0 / shape_variance * jonswap_shape(w, wp, g);
}

// Kitaigorodskii's depth attenuation of the TMA spectrum.
double depth_attenuation(const SeaState &sea, double w)
{
    const double wh = w * std::sqrt(sea.depth / sea.gravity);
    if (wh <= 1.0)
        return 0.5 * wh * wh;
    if (wh < 2.0)
        return 1.0 - 0.5 * (2.0 - wh) * (2.0 - wh);
    return 1.0;
}

// Frequency spectrum S(ω) in m² s.
double frequency_spectrum(const SeaState &sea, double w)
{
    const double g = sea.gravity;
    switch (sea.spectrum) {
    case SpectrumKind::pierson_moskowitz: {
        const double w0 = g / fully_developed_wind(sea);
        return phillips_alpha * g * g / std::pow(w, 5.0) * std::exp(-pm_beta * std::pow(w0 / w, 4.0));
    }
    case SpectrumKind::jonswap: return jonswap(sea, w);
    case SpectrumKind::tma: return jonswap(sea, w) * (finite_depth(sea) ? depth_attenuation(sea, w) : 1.0);
    case SpectrumKind::phillips: break;
    }
    return 0.0;
}

}  // namespace

double wind_at_height(double wind_10m, double height)
{
    return wind_10m * (1.0 + std::sqrt(drag_10m) / von_karman * std::log(height / 10.0));
}

double fully_developed_height(const SeaState &sea)
{
    // 4 √(α g² / (4 β ω0⁴)) of the Pierson–Moskowitz spectrum, ω0 = g / U19.5.
    const double u = fully_developed_wind(sea);
    return 2.0 * std::sqrt(phillips_alpha / pm_beta) * u * u / sea.gravity;
}

double fetch_limited_height(const SeaState &sea)
{
    const double u2 = sea.wind * sea.wind;
    const double chi = sea.gravity * sea.fetch_km * 1000.0 / u2;
    return std::min(fetch_law_coefficient * std::sqrt(chi) * u2 / sea.gravity, fully_developed_height(sea));
}

const char *spectrum_name(SpectrumKind kind)
{
    switch (kind) {
    case SpectrumKind::phillips: return "phillips";
    case SpectrumKind::pierson_moskowitz: return "pierson-moskowitz";
    case SpectrumKind::jonswap: return "jonswap";
    case SpectrumKind::tma: return "tma";
    }
    return "?";
}

double wave_frequency(const SeaState &sea, double k)
{
    const double gk = sea.gravity * k;
    return std::sqrt(finite_depth(sea) ? gk * std::tanh(k * sea.depth) : gk);
}

double group_speed(const SeaState &sea, double k)
{
    const double w = wave_frequency(sea, k);
    if (w <= 0.0)
        return 0.0;
    if (!finite_depth(sea))
        return sea.gravity / (2.0 * w);
    const double kh = k * sea.depth;
    const double t = std::tanh(kh);
    return sea.gravity * (t + kh * (1.0 - t * t)) / (2.0 * w);
}

double peak_frequency(const SeaState &sea)
{
    const double g = sea.gravity, u = sea.wind;
    switch (sea.spectrum) {
    case SpectrumKind::pierson_moskowitz: return 0.877 * g / fully_developed_wind(sea);
    case SpectrumKind::jonswap:
    case SpectrumKind::tma: return 22.0 * g / u * std::pow(dimensionless_fetch(sea), -1.0 / 3.0);
    case SpectrumKind::phillips:
        return std::sqrt(g * g / (u * u) * std::sqrt(2.0 / 3.0));  // ω at S(k)'s peak, k = √(2/3)/L
    }
    return 0.0;
}

double omnidirectional_spectrum(const SeaState &sea, double k)
{
    if (!(k > 0.0))
        return 0.0;
    if (sea.spectrum == SpectrumKind::phillips) {
        // The saturation range α/2 k⁻³ with its long-wave cut-off at L = U²/g.
        const double L = sea.wind * sea.wind / sea.gravity;
        return phillips_alpha / (2.0 * k * k * k) * std::exp(-1.0 / (k * L * k * L));
    }
    return frequency_spectrum(sea, wave_frequency(sea, k)) * group_speed(sea, k);
}

double spreading(const SeaState &sea, double theta)
{
    const double a = sea.alignment;
    // ∫ |cos θ|^a over the circle, split evenly between the downwind and upwind halves.
    const double circle = 2.0 * std::sqrt(pi) * std::exp(std::lgamma((a + 1.0) / 2.0) - std::lgamma(a / 2.0 + 1.0));
    const double keep = 1.0 - sea.damping;
    const double c = std::cos(theta);
    const double shape = std::pow(std::fabs(c), a) * (c < 0.0 ? keep : 1.0);
    return shape / (circle * (1.0 + keep) / 2.0);
}

double directional_spectrum(const SeaState &sea, double kx, double ky)
{
    const double k = std::hypot(kx, ky);
    if (!(k > 0.0))
        return 0.0;
    const double wind = sea.direction_deg * pi / 180.0;
    const double theta = std::atan2(ky, kx) - wind;
    return omnidirectional_spectrum(sea, k) * spreading(sea, theta) / k;
}

double spectrum_significant_height(const SeaState &sea)
{
    // Simpson's rule in ln k over eight decades around the peak.
    const double kp = std::pow(peak_frequency(sea), 2.0) / sea.gravity;
    const double lo = std::log(kp * 1e-3), hi = std::log(kp * 1e5);
    const int steps = 4000;
    const double h = (hi - lo) / steps;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i) {
        const double k = std::exp(lo + i * h);
        const double f = omnidirectional_spectrum(sea, k) * k;
        sum += f * (i == 0 || i == steps ? 1.0 : (i % 2 ? 4.0 : 2.0));
    }
    return 4.0 * std::sqrt(sum * h / 3.0);
}

}  // namespace zel::tools
