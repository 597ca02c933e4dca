/*
 * Converts between sparse OpenVDB grids and dense arrays of values. Importing loads a named float
 * grid, turns a level set into fog, then takes the active box as it stands or resamples it to a
 * requested node count. The result is copied to a dense block, scaled, clamped at zero and
 * reordered so that VDB's y becomes the last, upward axis. Writing goes the other way from a dense
 * block but leaves its axes as they are.
 */
#include "tools/vdb_import.h"

#include <cmath>
#include <mutex>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/GridTransformer.h>
#include <openvdb/tools/LevelSetUtil.h>

#include "tools/file_io.h"

namespace zel::tools {

namespace {

// Registers OpenVDB's grid types, which must happen before a grid is read.
void initialise()
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
}

openvdb::FloatGrid::Ptr load_float_grid(const std::string &path, const std::string &name)
{
    openvdb::io::File file(path);
    try {
        file.open();
    } catch (const openvdb::Exception &e) {
        throw ToolError(path + ": cannot open as an OpenVDB file: " + e.what());
    }
    openvdb::GridBase::Ptr base;
    if (file.hasGrid(name)) {
        base = file.readGrid(name);
    } else {
        std::string names;
        for (auto it = file.beginName(); it != file.endName(); ++it)
            names += (names.empty() ? "" : ", ") + it.gridName();
        file.close();
        throw ToolError(path + ": no grid named \"" + name + "\" (grids: " + (names.empty() ? "none" : names) + ")");
    }
    file.close();
    // The cast gives null for another value type, such as a double grid; base is still there to
    // name that type.
    auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    if (!grid)
        throw ToolError(path + ": grid \"" + name + "\" holds " + base->valueType() + " values, not float");
    return grid;
}

// File node (a, b, c) is VDB voxel (x0 + a, y0 + c, z1 − b): axis 1 runs against VDB z.
DensityGrid to_file_axes(const openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> &dense, double multiply,
                         long &clamped)
{
    const openvdb::Coord dim = dense.bbox().dim();
    DensityGrid grid(dim.x(), dim.z(), dim.y());
    for (int a = 0; a < grid.nx; ++a)
        for (int b = 0; b < grid.ny; ++b)
            for (int c = 0; c < grid.nz; ++c) {
                // getValue takes offsets from the box's corner. With ny = 4, b = 0 reads z offset
                // 3 and b = 3 reads 0. Swapping y and z alone would mirror the cloud; reversing
                // one of them makes it a rotation.
                const double v = multiply *
                                 dense.getValue(std::size_t(a), std::size_t(c), std::size_t(grid.ny - 1 - b));
                // Has to precede the sign test, since NaN is not below 0 and would be stored.
                if (!std::isfinite(v))
                    throw ToolError("the grid holds a value that is not a finite number");
                if (v < 0.0)
                    ++clamped;
                grid.at(a, b, c) = v < 0.0 ? 0.0f : float(v);
            }
    return grid;
}

}  // namespace

VdbImport import_vdb(const std::string &path, const VdbImportOptions &options)
{
    initialise();
    if (!(options.multiply > 0.0) || !std::isfinite(options.multiply))
        throw ToolError("--multiply must be positive");
    openvdb::FloatGrid::Ptr grid = load_float_grid(path, options.grid_name);
    VdbImport result;
    if (grid->getGridClass() == openvdb::GRID_LEVEL_SET) {
        // Works in place: signed distances become 0 at the surface rising to 1 inside, and the
        // outside turns inactive. It must run before the active box is measured, or the box would
        // include the outer band.
        openvdb::tools::sdfToFogVolume(*grid);
        result.was_level_set = true;
    }
    const openvdb::CoordBBox active = grid->evalActiveVoxelBoundingBox();
    if (active.empty())
        throw ToolError(path + ": grid \"" + options.grid_name + "\" has no active voxels");

    openvdb::FloatGrid::Ptr source = grid;
    openvdb::CoordBBox box = active;
    if (options.resample) {
        for (int n : {options.nx, options.ny, options.nz})
            if (n < 2 || n > 1024)
                throw ToolError("--res: each axis needs 2 to 1024 nodes");
        // Voxel values sit at whole index coordinates, so half a voxel is added at each end:
        // voxels 0 to 9 cover -0.5 to 9.5.
        const openvdb::Vec3d lo = active.min().asVec3d() - openvdb::Vec3d(0.5),
                             hi = active.max().asVec3d() + openvdb::Vec3d(0.5);
        const openvdb::BBoxd world = grid->transform().indexToWorld(openvdb::BBoxd(lo, hi));
        const openvdb::Vec3d extent = world.extents();
        const openvdb::Vec3i nodes(options.nx, options.nz, options.ny);  // VDB x, y (up), z
        double spacing = 0.0;
        // One spacing serves all axes, so the largest wins and the whole box fits. Extents 100,
        // 50, 100 over 64, 32, 32 nodes need 1.56, 1.56 and 3.125, so 3.125 is used and x and y
        // gain empty margins.
        for (int a = 0; a < 3; ++a)
            spacing = std::max(spacing, extent[a] / nodes[a]);
        const openvdb::Vec3d centre = world.getCenter();
        auto xform = openvdb::math::Transform::createLinearTransform(spacing);
        xform->postTranslate(centre - spacing * (openvdb::Vec3d(nodes) - openvdb::Vec3d(1.0)) * 0.5);
        auto target = openvdb::FloatGrid::create(grid->background());
        target->setTransform(xform);
        openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(*grid, *target);
        source = target;
        // Uses the requested node box, not the target's active one, so the output has the
        // requested size even where its margins are empty.
        box = openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(nodes.x() - 1, nodes.y() - 1, nodes.z() - 1));
        result.node_spacing = {spacing, spacing, spacing};
        result.centre = {centre.x(), centre.y(), centre.z()};
    } else {
        const openvdb::Coord dim = active.dim();
        for (int a = 0; a < 3; ++a)
            if (dim[a] > 1024)
                throw ToolError(path + ": active region is " + std::to_string(dim.x()) + " x " +
                                std::to_string(dim.y()) + " x " + std::to_string(dim.z()) +
                                " voxels, more than 1024 on an axis; use --res");
        const openvdb::Vec3d v = grid->voxelSize();
        // Spacing follows the file's axis order, while centre below stays in VDB's x, y, z.
        result.node_spacing = {v.x(), v.z(), v.y()};
        const openvdb::Vec3d centre =
            grid->transform().indexToWorld((active.min().asVec3d() + active.max().asVec3d()) * 0.5);
        result.centre = {centre.x(), centre.y(), centre.z()};
    }
    // Allocates every voxel of the box, up to 4 GiB at 1024 per axis, hence the limits checked
    // above.
    openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> dense(box);
    openvdb::tools::copyToDense(*source, dense);
    result.grid = to_file_axes(dense, options.multiply, result.clamped_negative);
    return result;
}

void write_vdb(const std::string &path, const std::string &grid_name, const VdbBlock &block)
{
    initialise();
    const openvdb::Coord lo(block.min[0], block.min[1], block.min[2]);
    const openvdb::Coord hi = lo + openvdb::Coord(block.dims[0] - 1, block.dims[1] - 1, block.dims[2] - 1);
    // Must come before the dense view, which only wraps the pointer and cannot tell how many
    // values lie behind it.
    if (block.values.size() != std::size_t(block.dims[0]) * block.dims[1] * block.dims[2])
        throw ToolError("VDB block holds the wrong number of values");
    openvdb::tools::Dense<const float, openvdb::tools::LayoutZYX> dense(openvdb::CoordBBox(lo, hi),
                                                                        block.values.data());
    auto grid = openvdb::FloatGrid::create(0.0f);
    // With tolerance 0, only values equal to the background 0 are left out of the sparse grid.
    openvdb::tools::copyFromDense(dense, *grid, 0.0f);
    auto xform = openvdb::math::Transform::createLinearTransform(block.voxel_size);
    // origin is the world position of index (0, 0, 0), not of block.min: with voxel size 2 and
    // origin 100, index 5 lies at 110.
    xform->postTranslate(openvdb::Vec3d(block.origin[0], block.origin[1], block.origin[2]));
    grid->setTransform(xform);
    grid->setName(grid_name);
    grid->setGridClass(block.level_set ? openvdb::GRID_LEVEL_SET : openvdb::GRID_FOG_VOLUME);
    openvdb::io::File file(path);
    file.write({grid});
    file.close();
}

}  // namespace zel::tools
