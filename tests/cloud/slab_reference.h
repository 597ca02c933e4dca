// Test-only references for light in a homogeneous plane-parallel slab lit by
// a distant sun: a brute-force Monte Carlo path tracer, Chandrasekhar's
// semi-infinite reflection for isotropic scattering, and an independent
// closed-form evaluation of the octave sum with exact light paths.
//
// Lengths are optical: extinction 1, the slab from z = 0 (bottom) to
// z = depth (top); the sun shines on the top face. Directions are unit
// vectors with z up; `to_sun` points towards the sun, `out` is the direction
// in which the measured light leaves the slab (towards the viewer). The sun
// delivers irradiance `sun` on a plane normal to its beam.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/constants.h"

namespace slabref {

// Fewer paths where the sanitizers slow every step down.
#if defined(__SANITIZE_ADDRESS__)
const double kPathScale = 0.25;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const double kPathScale = 0.25;
#else
const double kPathScale = 1.0;
#endif
#else
const double kPathScale = 1.0;
#endif

const double kPi = ZEL_PI;

struct Vec {
    double x, y, z;
};
inline double dot(const Vec &a, const Vec &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec scaled(const Vec &a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// Zenith and azimuth in degrees to a unit vector.
inline Vec direction(double zenith_deg, double azimuth_deg)
{
    const double t = zenith_deg * kPi / 180, p = azimuth_deg * kPi / 180;
    return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

inline double hg(double g, double mu)
{
    const double d = 1 + g * g - 2 * g * mu;
    return (1 - g * g) / (4 * kPi * d * std::sqrt(d));
}

// Two Henyey-Greenstein lobes: weight w of the second.
struct Phase {
    double g1 = 0.0, g2 = 0.0, w = 0.0;
    double operator()(double mu) const { return (1 - w) * hg(g1, mu) + (w > 0 ? w * hg(g2, mu) : 0.0); }
};

// Seeded, portable generator (splitmix64).
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    double next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return (double)(z >> 11) * (1.0 / 9007199254740992.0);
    }
};

// Cosine of a deflection drawn from one Henyey-Greenstein lobe.
inline double sample_hg(double g, double u)
{
    if (std::fabs(g) < 1e-6)
        return 1 - 2 * u;
    const double f = (1 - g * g) / (1 - g + 2 * g * u);
    double c = (1 + g * g - f * f) / (2 * g);
    return c < -1 ? -1 : c > 1 ? 1 : c;
}

// `d` turned by a deflection of cosine c at a uniform azimuth.
inline Vec deflect(const Vec &d, double c, double phi)
{
    const double s = std::sqrt(std::fmax(0.0, 1 - c * c));
    // An orthonormal frame around d.
    Vec t = std::fabs(d.x) < 0.9 ? Vec{0, -d.z, d.y} : Vec{d.z, 0, -d.x};
    const double n = std::sqrt(dot(t, t));
    t = scaled(t, 1 / n);
    const Vec b = {d.y * t.z - d.z * t.y, d.z * t.x - d.x * t.z, d.x * t.y - d.y * t.x};
    return {c * d.x + s * (std::cos(phi) * t.x + std::sin(phi) * b.x),
            c * d.y + s * (std::cos(phi) * t.y + std::sin(phi) * b.y),
            c * d.z + s * (std::cos(phi) * t.z + std::sin(phi) * b.z)};
}

struct Slab {
    double depth;   // optical thickness
    double albedo;  // single-scattering albedo
    Phase phase;
    Vec to_sun;  // to_sun.z > 0
    double sun = 1.0;
};

struct Estimate {
    double first = 0, first_error = 0;  // first bounce (single scattering)
    double total = 0, total_error = 0;  // every order
};

// Radiance leaving the slab along `out` (out.z > 0: the top face; out.z < 0:
// the bottom face), traced backwards from the viewer with next-event
// estimation towards the sun at every scattering event. Paths end when they
// leave the slab or their weight falls below 1e-5 (albedo < 1), or after
// `max_events` events.
inline Estimate trace(const Slab &slab, const Vec &out, int paths, uint64_t seed, int max_events = 100000)
{
    Rng rng(seed);
    const double two_pi = 2 * kPi;
    double s1 = 0, q1 = 0, s = 0, q = 0;
    for (int p = 0; p < paths; ++p) {
        Vec d = scaled(out, -1.0);
        double z = out.z > 0 ? slab.depth : 0.0, w = 1.0, first = 0.0, sum = 0.0;
        for (int e = 0; e < max_events && w > 1e-5; ++e) {
            const double t = -std::log(1 - rng.next());
            z += d.z * t;
            if (z > slab.depth || z < 0)
                break;
            w *= slab.albedo;
            const double c = w * slab.phase(dot(slab.to_sun, d)) * slab.sun *
                             std::exp(-(slab.depth - z) / slab.to_sun.z);
            if (e == 0)
                first = c;
            sum += c;
            const double u = rng.next();
            const bool second = slab.phase.w > 0 && rng.next() < slab.phase.w;
            d = deflect(d, sample_hg(second ? slab.phase.g2 : slab.phase.g1, u), two_pi * rng.next());
        }
        s1 += first, q1 += first * first, s += sum, q += sum * sum;
    }
    Estimate r;
    const double n = paths;
    r.first = s1 / n;
    r.total = s / n;
    r.first_error = std::sqrt(std::fmax(0.0, q1 / n - r.first * r.first) / n);
    r.total_error = std::sqrt(std::fmax(0.0, q / n - r.total * r.total) / n);
    return r;
}

// Single scattering in closed form, either face.
inline double single_scattering(const Slab &slab, const Vec &out)
{
    const double ms = slab.to_sun.z, mv = std::fabs(out.z);
    const double f = slab.albedo * slab.phase(-dot(slab.to_sun, out)) * slab.sun;
    if (out.z > 0)
        return f * ms / (ms + mv) * (1 - std::exp(-slab.depth * (1 / ms + 1 / mv)));
    const double k = 1 / mv - 1 / ms;  // along the view ray, from the bottom
    const double tail = std::fabs(k) < 1e-12 ? slab.depth : (1 - std::exp(-k * slab.depth)) / k;
    return f / mv * std::exp(-slab.depth / ms) * tail;
}

// Gauss-Legendre nodes and weights on [0, 1], by Newton's method.
inline void gauss_legendre01(int nodes, std::vector<double> &x, std::vector<double> &wt)
{
    x.clear(), wt.clear();
    for (int i = 0; i < nodes; ++i) {
        double r = std::cos(kPi * (i + 0.75) / (nodes + 0.5)), dp = 0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1, p1 = r;
            for (int k = 2; k <= nodes; ++k) {
                const double p2 = ((2 * k - 1) * r * p1 - (k - 1) * p0) / k;
                p0 = p1, p1 = p2;
            }
            dp = nodes * (r * p1 - p0) / (r * r - 1);
            const double step = p1 / dp;
            r -= step;
            if (std::fabs(step) < 1e-15)
                break;
        }
        x.push_back(0.5 * (1 + r));
        wt.push_back(1.0 / ((1 - r * r) * dp * dp));  // 2 / ((1 - r^2) p'^2), halved for [0, 1]
    }
}

// Chandrasekhar's H function for isotropic scattering of albedo w, solved
// on Gauss-Legendre nodes by iterating 1/H(mu) = sqrt(1 - w) +
// (w / 2) int_0^1 mu' H(mu') / (mu + mu') dmu'.
struct HFunction {
    double w;
    std::vector<double> x, wt, h;
    explicit HFunction(double albedo, int nodes = 64) : w(albedo)
    {
        gauss_legendre01(nodes, x, wt);
        h.assign(nodes, 1.0);
        for (int it = 0; it < 20000; ++it) {
            double change = 0;
            for (int i = 0; i < nodes; ++i) {
                const double v = at_nodes(x[i]);
                change = std::fmax(change, std::fabs(v - h[i]));
                h[i] = v;
            }
            if (change < 1e-13)
                break;
        }
    }
    double at_nodes(double mu) const
    {
        double s = 0;
        for (size_t j = 0; j < x.size(); ++j)
            s += wt[j] * x[j] * h[j] / (mu + x[j]);
        return 1 / (std::sqrt(1 - w) + 0.5 * w * s);
    }
    double operator()(double mu) const { return at_nodes(mu); }
    // int_0^1 H(mu) dmu; 2 (1 - sqrt(1 - w)) / w exactly.
    double moment0() const
    {
        double s = 0;
        for (size_t j = 0; j < x.size(); ++j)
            s += wt[j] * h[j];
        return s;
    }
};

// Radiance reflected by a semi-infinite isotropic scatterer.
inline double semi_infinite_isotropic(double albedo, double mu_sun, double mu_out, double sun = 1.0)
{
    const HFunction H(albedo);
    return sun / (4 * kPi) * albedo * mu_sun / (mu_sun + mu_out) * H(mu_out) * H(mu_sun);
}

// The octave sum: sum over i < octaves of (b albedo)^i times single
// scattering with the lobes' asymmetries times c^i, the extinction towards
// the sun times s_i and towards the viewer times v_i (s_0 = v_0 = 1; s_i =
// a^i + k, v_i = a^(i/2) + k, k = kappa sqrt((1 - albedo)(1 - albedo g)),
// g the mean cosine), each point weighted by (1 - e^(-growth D))^i, D the
// optical depth along the sun's direction between the point and the face
// the viewer sees (the depth below the top face times 1/mu_sun for the
// top, the height above the bottom face times 1/mu_sun for the bottom). In
// closed form: the binomial theorem leaves integrals of exponentials in
// the height.
struct Octaves {
    int count = 1;
    double a = 1, b = 1, c = 1;
    double kappa = 0.5, growth = 0.625;  // the shader's
};

inline double octave_sum(const Slab &slab, const Vec &out, const Octaves &o)
{
    const double ms = slab.to_sun.z, mv = std::fabs(out.z), mu = -dot(slab.to_sun, out);
    const double g = slab.phase.w > 0 ? (1 - slab.phase.w) * slab.phase.g1 + slab.phase.w * slab.phase.g2
                                      : slab.phase.g1;
    const double al = slab.albedo, kappa = o.kappa * std::sqrt((1 - al) * (1 - al * g)), depth = slab.depth;
    // int_0^depth e^(-P + K h) dh, without overflow for either sign of K.
    const auto integral = [depth](double P, double K) {
        if (std::fabs(K * depth) < 1e-12)
            return std::exp(-P) * depth;
        if (K > 0)
            return std::exp(-P + K * depth) * -std::expm1(-K * depth) / K;
        return std::exp(-P) * -std::expm1(K * depth) / -K;
    };
    double total = 0, bi = 1, ci = 1;
    for (int i = 0; i < o.count; ++i, bi *= o.b * al, ci *= o.c) {
        Phase p = slab.phase;
        p.g1 *= ci;
        p.g2 *= ci;
        const double s = i == 0 ? 1.0 : std::pow(o.a, i) + kappa, v = i == 0 ? 1.0 : std::pow(o.a, 0.5 * i) + kappa;
        double sum = 0, binomial = 1;
        for (int j = 0; j <= i; ++j, binomial = binomial * (i - j + 1) / j) {
            const double r = j * o.growth / ms;
            // h from the face the viewer sees, into the slab.
            double P, K;
            if (out.z > 0)
                P = 0, K = -(s / ms + v / mv + r);
            else
                P = s * depth / ms, K = s / ms - v / mv - r;
            sum += (j & 1 ? -binomial : binomial) * integral(P, K);
        }
        total += bi * al * p(mu) * slab.sun / mv * sum;
    }
    return total;
}

}  // namespace slabref
