// The march as it was before it learnt to skip empty space and shared
// exps between bands: every sample reads all taps and every field, every
// band takes its own exps. The faster march must give the same light.
#pragma once

#include <climits>
#include <cmath>

#include "cloud/cloud_march.h"

namespace cloudref {

inline double channel(const miColor &colour, int c) { return c == 0 ? colour.r : c == 1 ? colour.g : colour.b; }

/* Source density per channel of a sample. */
inline void source(const cloud_instance *r, double rho, double tau, const double *t, int n, const double *phase,
                   const double *col, double src[3])
{
    for (int c = 0; c < 3; ++c) {
        const double sigma = r->extinction[c];
        const double k = channel(r->scatter_color, c);
        double s = sigma * channel(r->ambient_color, c) * std::exp(-sigma * tau);
        for (int i = 0; i < n; ++i)
            s += depth_blended_phase(k * (t[i] + tau), phase[3 * i + c]) * col[3 * i + c] *
                 std::exp(-sigma * (tau + t[i]));
        src[c] = rho * s;
    }
}

/* Applies the carried correction. A source that is already zero stays zero:
 * in an opaque channel (sigma 1e8) a slightly negative correction would
 * overflow the factor and turn 0 into NaN. */
inline void correct(double &s, double sigma, double delta)
{
    if (s != 0.0)
        s *= std::exp(-sigma * delta);
}

inline void reference_march(const cloud_instance *r, const double p0[3], const double dir[3], const double behind[3],
                            int n, const double *col, const double *mu, double d, double out[3])
{
    for (int c = 0; c < 3; ++c)
        out[c] = behind[c];
    if (n < 0)
        n = 0;

    int count;
    double h;
    march_steps(r, dir, d, &count, &h);
    int M;
    refinement_count(r->refine_step, &M);

    /* Per light: extinction sample and phase colour; per sample: density,
     * optical depth and three source values. */
    const long long doubles = 4LL * n + 5LL * count;
    if (doubles > INT_MAX / (long long)sizeof(double))
        return;
    double *work = (double *)mi_mem_allocate((int)(doubles * (long long)sizeof(double)));
    if (work == nullptr)
        return;
    double *t = work, *phase = t + n, *rho = phase + 3 * n, *tau = rho + count, *S = tau + count;

    for (int i = 0; i < n; ++i) {
        float f[3];
        cloud_phase_color(r, mu[i], f);
        for (int c = 0; c < 3; ++c)
            phase[3 * i + c] = f[c];
    }

    double p[3] = {p0[0], p0[1], p0[2]};
    const double sigma_red = r->extinction[0];
    double sum[3];
    rho[0] = sample_cloud_grid(r, p, n, t);
    tau[0] = 0.0;
    source(r, rho[0], 0.0, t, n, phase, col, S);
    for (int c = 0; c < 3; ++c) {
        S[c] *= h;
        sum[c] = S[c];
    }

    int taken = 1;
    for (int j = 1; j < count; ++j) {
        for (int a = 0; a < 3; ++a)
            p[a] += dir[a] * h;
        rho[j] = sample_cloud_grid(r, p, n, t);
        tau[j] = tau[j - 1] + 0.5 * h * (rho[j - 1] + rho[j]);
        taken = j + 1;
        double *Sj = S + 3 * j;
        if (rho[j] > 0.0) {
            source(r, rho[j], tau[j], t, n, phase, col, Sj);
            for (int c = 0; c < 3; ++c) {
                Sj[c] *= h;
                sum[c] += Sj[c];
            }
            if (sigma_red * tau[j] > r->tau_cut)
                break;
        } else {
            Sj[0] = Sj[1] = Sj[2] = 0.0;
        }
    }

    double light[3] = {sum[0], sum[1], sum[2]};
    if (M != 0) {
        /* Composite trapezoid rule; intervals carrying more than the
         * threshold's share of the red light are sub-sampled, and the
         * optical depth they gain carries over to every later sample. */
        const double threshold = r->refine_threshold * sum[0];
        const double hs = h / (M + 1);
        double delta = 0.0;
        light[0] = light[1] = light[2] = 0.0;
        for (int j = 1; j < taken; ++j) {
            const double *Sl = S + 3 * (j - 1);
            double *Sj = S + 3 * j;
            if (0.5 * (Sl[0] + Sj[0]) > threshold) {
                double tau_f = tau[j - 1] + delta, rho_f = rho[j - 1];
                for (int m = 0; m < M; ++m) {
                    const double s = (j - 1) * h + (m + 1) * hs;
                    const double q[3] = {p0[0] + dir[0] * s, p0[1] + dir[1] * s, p0[2] + dir[2] * s};
                    const double rq = sample_cloud_grid(r, q, n, t);
                    tau_f += 0.5 * hs * (rho_f + rq);
                    rho_f = rq;
                    double src[3];
                    source(r, rq, tau_f, t, n, phase, col, src);
                    for (int c = 0; c < 3; ++c)
                        light[c] += hs * src[c];
                }
                delta = tau_f + 0.5 * hs * (rho_f + rho[j]) - tau[j];
                for (int c = 0; c < 3; ++c) {
                    correct(Sj[c], r->extinction[c], delta);
                    light[c] += 0.5 * (Sl[c] + Sj[c]) / (M + 1);
                }
            } else {
                for (int c = 0; c < 3; ++c) {
                    correct(Sj[c], r->extinction[c], delta);
                    light[c] += 0.5 * (Sl[c] + Sj[c]);
                }
            }
        }
    }

    for (int c = 0; c < 3; ++c)
        out[c] = channel(r->scatter_color, c) * light[c] +
                 behind[c] * std::exp(-(double)r->extinction[c] * tau[taken - 1]);
    mi_mem_release(work);
}

}  // namespace cloudref
