// The extinction sweep as it was before its planes were padded: every node
// through the plane samplers, one at a time. The faster sweep must give the
// same field.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "cloud/extinction_field.h"

namespace cloudref {

// Marches plane by plane along one axis and adds weighted optical depth towards v to field. The
// outermost plane on the side v points to counts as zero depth; a later node takes the depth
// sampled where its ray meets the plane before, plus what the step between adds. reference_field
// clears the field, gets the three axis weights and runs the sweep for those above zero, so the
// clearing has to come before the sweeps, which accumulate.
inline void reference_sweep(const cloud_instance *r, const double v[3], int axis, double weight, float *field)
{
    const int *n = r->grid_dims;
    const int u = axis == 0 ? 1 : 0, s = axis == 2 ? 1 : 2;
    if (v[axis] == 0.0)
        return;
    const size_t plane_size = (size_t)n[u] * (size_t)n[s];
    std::vector<float> previous(plane_size, 0.0f), current(plane_size);
    const double L = r->cell[axis] / std::fabs(v[axis]);
    const double du = L * v[u], ds = L * v[s];
    const int step = v[axis] > 0.0 ? -1 : 1;
    // For n[axis] = 4 and a positive v[axis], p runs 2, 1, 0 with neighbours 3, 2, 1; plane 3
    // itself gets nothing from this sweep.
    const int first = v[axis] > 0.0 ? n[axis] - 2 : 1;
    const size_t stride1 = (size_t)n[2], stride0 = (size_t)n[1] * (size_t)n[2];
    for (int p = first; p >= 0 && p < n[axis]; p += step) {
        const int neighbour = p - step;
        int idx[3];
        idx[axis] = p;
        for (idx[u] = 0; idx[u] < n[u]; ++idx[u])
            for (idx[s] = 0; idx[s] < n[s]; ++idx[s]) {
                const double qu = idx[u] * r->cell[u] + du, qs = idx[s] * r->cell[s] + ds;
                plane_sample q;
                if (axis == 0)
                    q = sample_plane_x(r, neighbour, qu, qs, previous.data());
                else if (axis == 1)
                    q = sample_plane_y(r, qu, neighbour, qs, previous.data());
                else
                    q = sample_plane_z(r, qu, qs, neighbour, previous.data());
                const size_t node = (size_t)idx[0] * stride0 + (size_t)idx[1] * stride1 + (size_t)idx[2];
                // Trapezoid rule: the mean of the two end densities times the step length L.
                const double tau = q.value + 0.5 * L * ((double)r->density[node] + q.density);
                current[(size_t)idx[u] * (size_t)n[s] + (size_t)idx[s]] = (float)tau;
                field[node] = (float)((double)field[node] + weight * tau);
            }
        previous = current;
    }
}

inline void reference_field(const cloud_instance *r, const double v[3], float *field)
{
    const size_t nodes = (size_t)r->grid_dims[0] * r->grid_dims[1] * r->grid_dims[2];
    std::memset(field, 0, nodes * sizeof(float));
    double weights[3];
    extinction_sweep_weights(r, v, weights);
    for (int axis = 0; axis < 3; ++axis)
        if (weights[axis] > 0.0)
            reference_sweep(r, v, axis, weights[axis], field);
}

}  // namespace cloudref
