// Import of OpenVDB float grids into dense density grids. The OpenVDB headers
// stay inside vdb_import.cpp: they are slow to compile.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/lwc_format.h"

namespace zel::tools {

struct VdbImportOptions {
    std::string grid_name = "density";
    bool resample = false;
    int nx = 0, ny = 0, nz = 0;  // file axes (nz up) when resampling
    double multiply = 1.0;       // densities times this give g/m³
};

struct VdbImport {
    DensityGrid grid;
    std::array<double, 3> node_spacing{};  // world units between nodes, file axes
    std::array<double, 3> centre{};        // world position of the grid's centre (VDB x, y, z)
    long clamped_negative = 0;             // negative densities set to 0
    bool was_level_set = false;            // converted to a fog volume first
};

// Native resolution: the active voxels' bounding box, index space, one node per voxel.
// Resampling: OpenVDB's resampler onto nx x ny x nz nodes of one uniform spacing that
// fits the active region's world box, centred. VDB's y (up) becomes file axis 2 and its
// z becomes file axis 1 reversed, the cloud object's frame.
VdbImport import_vdb(const std::string &path, const VdbImportOptions &options);

// A dense block of VDB voxels for writing test and benchmark inputs.
struct VdbBlock {
    std::array<int, 3> min{};   // index of the first voxel, VDB axes
    std::array<int, 3> dims{};  // voxels per VDB axis
    std::vector<float> values;  // x slowest, z fastest
    double voxel_size = 1.0;
    std::array<double, 3> origin{};  // world position of index (0, 0, 0)
    bool level_set = false;
};
void write_vdb(const std::string &path, const std::string &grid_name, const VdbBlock &block);

}  // namespace zel::tools
