// A procedural cumulus: a few domain-warped blobs with a flat condensation base
// and a billowy top, liquid water in g/m³, axis 2 up.
#pragma once

#include <cstdint>

#include "tools/lwc_format.h"

namespace zel::tools {

struct CumulusParams {
    int nx = 128, ny = 128, nz = 96;  // file axes; nz is up
    std::uint64_t seed = 1;
    double coverage = 0.7;  // (0, 1]: share of the box's footprint the blobs spread over
    double lwc_max = 1.0;   // g/m³ at the densest node
    double churn = 0.01;    // noise cells the billows move per frame
    int frame = 0;
};

// Throws ToolError for sizes below 8 or above 1024 per axis, coverage outside
// (0, 1], or a non-positive lwc_max.
DensityGrid make_cumulus(const CumulusParams &params);

}  // namespace zel::tools
