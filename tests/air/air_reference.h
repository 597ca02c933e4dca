// Brute-force reference for the atmosphere's integrals: fine quadrature
// along a ray through one exponential layer, with the light reaching each
// point through the layer above it at slant 1/s. Shared by the tests and
// the benchmark (as the baseline the closed forms are measured against).
#pragma once

#include <cmath>

namespace airref {

struct Layer {
    double h;       // scale height, metres
    double tau[3];  // vertical optical depth of the whole layer per band
};

struct Result {
    double T[3];        // exp(-optical depth along the segment)
    double scatter[3];  // integral of beta(t) exp(-tau rho(t)/s) exp(-depth to t) dt
};

// Trapezoid sums over nodes spaced evenly in w = log(1 + t), so that
// every scale from centimetres to the whole path is resolved.
inline Result trapezoid(const Layer &layer, double y0, double dy, double S, double s, int intervals)
{
    const double dw = std::log1p(S) / intervals;
    Result r{};
    double depth[3] = {0, 0, 0};
    double prev_beta[3] = {0, 0, 0}, prev_scatter[3] = {0, 0, 0};
    bool opaque = false;
    for (int j = 0; j <= intervals && !opaque; ++j) {
        const double w = j * dw;
        const double t = std::expm1(w);
        const double dtdw = std::exp(w);
        const double rho = std::exp(-(y0 + dy * t) / layer.h);
        opaque = true;
        for (int b = 0; b < 3; ++b) {
            const double beta = layer.tau[b] / layer.h * rho * dtdw;
            if (j > 0)
                depth[b] += 0.5 * (prev_beta[b] + beta) * dw;
            const double scatter = beta * std::exp(-layer.tau[b] * rho / s - depth[b]);
            if (j > 0)
                r.scatter[b] += 0.5 * (prev_scatter[b] + scatter) * dw;
            prev_beta[b] = beta;
            prev_scatter[b] = scatter;
            // Past 200 optical depths nothing further reaches the viewer.
            if (depth[b] < 200.0)
                opaque = false;
        }
    }
    for (int b = 0; b < 3; ++b)
        r.T[b] = depth[b];  // optical depth until the caller extrapolates
    return r;
}

// Segment from height y0 (metres above the ground) along a unit direction
// with vertical component dy, length S (0 or less: endless, integrated to
// where the density has gone or the path has become opaque). Two step
// sizes, extrapolated (Richardson), so the quadrature error is far below
// the tolerances the closed forms are held to.
inline Result integrate(const Layer &layer, double y0, double dy, double S, double s, int intervals = 20000)
{
    if (S <= 0.0) {
        if (dy > 0.0) {
            S = 60.0 * layer.h / dy;
        } else {
            double thinnest = layer.tau[0];
            for (double t : layer.tau)
                thinnest = t < thinnest ? t : thinnest;
            S = 300.0 / (thinnest / layer.h * std::exp(-y0 / layer.h));
        }
    }
    const Result coarse = trapezoid(layer, y0, dy, S, s, intervals);
    const Result fine = trapezoid(layer, y0, dy, S, s, 2 * intervals);
    Result r{};
    for (int b = 0; b < 3; ++b) {
        r.T[b] = std::exp(-(4.0 * fine.T[b] - coarse.T[b]) / 3.0);
        r.scatter[b] = (4.0 * fine.scatter[b] - coarse.scatter[b]) / 3.0;
    }
    return r;
}

}  // namespace airref
