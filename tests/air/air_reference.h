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

// Several layers at once (molecules and aerosol): each scatters on its own,
// and the light reaching a point and the way back to the eye are dimmed by
// all of them. slant[i] is layer i's 1/s toward the light. S as above; an
// endless segment that is not upward ends at 1e8 m. scatter[i][b] is layer
// i's share.
struct Mixed {
    double T[3];
    double scatter[2][3];
};

inline Mixed trapezoid_mixed(const Layer layers[2], const double s[2], double y0, double dy, double S, int intervals)
{
    const double dw = std::log1p(S) / intervals;
    Mixed r{};
    double depth[3] = {0, 0, 0}, prev_beta[3] = {0, 0, 0}, prev_scatter[2][3] = {};
    bool opaque = false;
    for (int j = 0; j <= intervals && !opaque; ++j) {
        const double w = j * dw;
        const double t = std::expm1(w);
        const double dtdw = std::exp(w);
        double rho[2];
        for (int i = 0; i < 2; ++i)
            rho[i] = std::exp(-(y0 + dy * t) / layers[i].h);
        opaque = true;
        for (int b = 0; b < 3; ++b) {
            double beta[2], total = 0.0, toward_light = 0.0;
            for (int i = 0; i < 2; ++i) {
                beta[i] = layers[i].tau[b] / layers[i].h * rho[i] * dtdw;
                total += beta[i];
                toward_light += layers[i].tau[b] * rho[i] / s[i];
            }
            if (j > 0)
                depth[b] += 0.5 * (prev_beta[b] + total) * dw;
            for (int i = 0; i < 2; ++i) {
                const double scatter = beta[i] * std::exp(-toward_light - depth[b]);
                if (j > 0)
                    r.scatter[i][b] += 0.5 * (prev_scatter[i][b] + scatter) * dw;
                prev_scatter[i][b] = scatter;
            }
            prev_beta[b] = total;
            if (depth[b] < 200.0)
                opaque = false;
        }
    }
    for (int b = 0; b < 3; ++b)
        r.T[b] = depth[b];
    return r;
}

inline Mixed integrate_mixed(const Layer layers[2], const double s[2], double y0, double dy, double S,
                             int intervals = 20000)
{
    if (S <= 0.0) {
        const double h = layers[0].h > layers[1].h ? layers[0].h : layers[1].h;
        S = dy > 0.0 ? 60.0 * h / dy : 1e8;
    }
    const Mixed coarse = trapezoid_mixed(layers, s, y0, dy, S, intervals);
    const Mixed fine = trapezoid_mixed(layers, s, y0, dy, S, 2 * intervals);
    Mixed r{};
    for (int b = 0; b < 3; ++b) {
        r.T[b] = std::exp(-(4.0 * fine.T[b] - coarse.T[b]) / 3.0);
        for (int i = 0; i < 2; ++i)
            r.scatter[i][b] = (4.0 * fine.scatter[i][b] - coarse.scatter[i][b]) / 3.0;
    }
    return r;
}

}  // namespace airref
