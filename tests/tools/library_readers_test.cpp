// Files the tools write, read back by the library's own readers and sampled by
// the displacement shader's height function.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "ocean/grid_file.h"
#include "ocean/ocean_displacer.h"
#include "support/host_test.h"
#include "tools/cli.h"
#include "tools/ktg_format.h"
#include "tools/ocean_synth.h"

using namespace zel::tools;

namespace {

// Writes files with the tools and reads them back with the library's own readers, so that both
// sides are held to one format. The grid tests write a KtgGrid or run the zel-ktg command, load
// the result with read_grid_file, and compare the loaded fields, or the heights grid_height gives,
// with values worked out here. The reader needs a zeroed record, so a test that loads twice calls
// release_grid_arrays between the loads; TearDown calls it once more before checking that no block
// is still live. The cloud tests at the end load density files into a plain float array instead.
class ToolFilesInTheLibrary : public HostTest {
protected:
    // The record is large; a fresh, zeroed one as the reader requires.
    std::unique_ptr<displacement_grid> grid = std::make_unique<displacement_grid>();
    void TearDown() override
    {
        release_grid_arrays(grid.get());
        EXPECT_EQ(testhost::live_blocks(), 0);
    }
};

// Mixes reals that a float holds exactly, such as 1.25 and 5000.5, with ones it cannot, such as
// 0.8 and 1/3, so that the portable variant's rounding really enters the comparison.
KtgGrid grid_with_everything()
{
    KtgGrid g;
    g.nx = 4, g.ny = 3;
    g.cell_x = 0.25, g.cell_y = 0.5, g.inv_cell_x = 4, g.inv_cell_y = 2;
    g.offset_x = 1.25, g.offset_y = -0.75;
    g.periodic_x = 1, g.periodic_y = 1, g.curvature = 1, g.radius = 5000.5;
    for (int i = 0; i < 12; ++i)
        g.samples.push_back(0.1f * float(i) - 0.3f);
    g.walls = {{2.5, -1.0, 0.6, 0.8}};
    KtgLayer l;
    l.nx = 2, l.ny = 2, l.cell_x = 3, l.cell_y = 3, l.inv_cell_x = 1.0 / 3, l.inv_cell_y = 1.0 / 3;
    l.wrap = 1, l.mode = LAYER_MUL_GRID, l.rotate = 1, l.cos_angle = 0.8, l.sin_angle = -0.6;
    l.offset_x = 0.5, l.offset_y = 7.25;
    l.samples = {1.0f, 0.9f, 1.1f, 1.2f};
    KtgLayer r;
    r.nx = 3, r.ny = 1, r.cell_x = 0.5, r.inv_cell_x = 2, r.mode = LAYER_ADD_RADIAL;
    r.samples = {0.5f, 0.25f, 0.0f};
    g.layers = {l, r};
    return g;
}

}  // namespace

TEST_F(ToolFilesInTheLibrary, GridFilesOfBothVariantsLoad)
{
    const KtgGrid g = grid_with_everything();
    for (KtgVariant v : {KtgVariant::native, KtgVariant::portable}) {
        SCOPED_TRACE(variant_name(v));
        const std::string path = temp_path(std::string("all.") + variant_name(v) + ".ktg");
        write_ktg(path, g, v);
        // Asserted, because the checks below read through array pointers that are only filled by a
        // successful load.
        ASSERT_EQ(read_grid_file(grid.get(), path.c_str()), 1) << testhost::texts("error").size();
        const displacement_grid &d = *grid;
        // Portable reals travel as single precision.
        const auto real = [v](double x) { return v == KtgVariant::native ? x : double(float(x)); };
        EXPECT_EQ(d.nx, 4);
        EXPECT_EQ(d.ny, 3);
        EXPECT_EQ(d.cell_x, real(g.cell_x));
        EXPECT_EQ(d.inv_cell[1], real(g.inv_cell_y));
        EXPECT_EQ(d.offset[0], real(g.offset_x));
        EXPECT_EQ(d.offset[1], real(g.offset_y));
        EXPECT_EQ(d.curvature, 1);
        EXPECT_EQ(d.radius, real(g.radius));
        // Samples are floats in both variants, so they are compared without the rounding that
        // real() applies.
        EXPECT_EQ(std::vector<float>(d.samples, d.samples + 12), g.samples);
        ASSERT_EQ(d.wall_count, 1);
        EXPECT_EQ(d.wall_px[0], real(2.5));
        EXPECT_EQ(d.wall_dy[0], real(0.8));
        ASSERT_EQ(d.layer_count, 2);
        EXPECT_EQ(d.layer_mode[0], LAYER_MUL_GRID);
        EXPECT_EQ(d.layer_mode[1], LAYER_ADD_RADIAL);
        EXPECT_EQ(d.layer_nx[1], 3);
        EXPECT_EQ(d.layer_inv_cell[0][0], real(1.0 / 3));
        EXPECT_EQ(d.layer_sin[0], real(-0.6));
        // Layer arrays take the layer first and the axis second, so this is the first layer's y
        // offset.
        EXPECT_EQ(d.layer_offset[0][1], real(7.25));
        EXPECT_EQ(std::vector<float>(d.layer_samples[0], d.layer_samples[0] + 4), g.layers[0].samples);
        EXPECT_EQ(std::vector<float>(d.layer_samples[1], d.layer_samples[1] + 3), g.layers[1].samples);
        EXPECT_TRUE(testhost::texts("error").empty());
        release_grid_arrays(grid.get());
    }
}

TEST_F(ToolFilesInTheLibrary, OceanFramesTileTheSeaPlaneInGridUnits)
{
    // 100 m tile at 2 grid units per metre: heights and lengths both doubled.
    const int n = 32;
    const double size = 100, scale = 2;
    for (const char *variant : {"", "--portable"}) {
        SCOPED_TRACE(*variant ? variant : "native");
        const std::string base = temp_path(std::string("sea") + variant);
        std::vector<std::string> args{"zel-ktg",         "ocean",  "-o",  base,      "--frames", "3",      "--res",
                                      std::to_string(n), "--size", "100", "--scale", "2",        "--seed", "11",
                                      "--wind",          "6"};
        if (*variant)
            args.push_back(variant);
        std::ostringstream out, err;
        ASSERT_EQ(run_zel_ktg(args, out, err), 0) << err.str();
        const std::string path = base + ".0003.ktg";
        ASSERT_EQ(read_grid_file(grid.get(), path.c_str()), 1);

        // Synthesises the same frame a second time in memory, so the expected heights do not come
        // from the file under test. Settings not named here keep their defaults, and the
        // comparison holds only while the command uses the same ones.
        SeaState sea;
        sea.wind = 6;
        OceanGrid tile;
        tile.resolution = n, tile.size = size, tile.seed = 11;
        OceanSynth synth(sea, tile);
        const std::vector<float> metres = synth.frame(3);

        // The tile is 100 * 2 = 200 grid units wide and a cell 200 / 32 = 6.25, so index 0 lies at
        // -100 and index 16 at 16 * 6.25 - 100 = 0.
        const double tile_units = size * scale, cell = tile_units / n;
        for (int iy = 0; iy < n; iy += 5)
            for (int ix = 0; ix < n; ix += 3) {
                // Sample (ix, iy) lies at ix, iy cells from the tile's corner, and the tile is centred on the origin.
                const double x = ix * cell - tile_units / 2, y = iy * cell - tile_units / 2;
                const double want = scale * metres[std::size_t(iy * n + ix)];
                // Works as an absolute tolerance for heights near zero and as a relative one for
                // large heights, where float rounding grows with the value.
                const double tol = 1e-5 * (1 + std::fabs(want));
                EXPECT_NEAR(grid_height(grid.get(), x, y), want, tol) << ix << " " << iy;
                // The tile repeats every tile_units grid units both ways.
                EXPECT_NEAR(grid_height(grid.get(), x + tile_units, y - 3 * tile_units), want, tol)
                    << ix << " " << iy;
            }
        // Sample (16, 16) falls exactly on the origin. The strides of 5 and 3 above step over
        // index 16, so the centre is checked on its own.
        EXPECT_NEAR(grid_height(grid.get(), 0, 0), scale * metres[std::size_t(n / 2 * n + n / 2)], 1e-5);
        release_grid_arrays(grid.get());
    }
}

#include "cloud/lwc_file.h"
#include "tools/cumulus.h"
#include "tools/lwc_format.h"

TEST_F(HostTest, CumulusFilesLoadIntoTheCloudGrid)
{
    const std::string path = temp_path("cumulus.lwc");
    std::ostringstream out, err;
    ASSERT_EQ(run_zel_lwc({"zel-lwc", "cumulus", "-o", path, "--res", "20", "16", "12", "--seed", "4", "--lwc-max",
                           "0.6"},
                          out, err),
              0)
        << err.str();
    // Repeats the command's arguments by hand; the two lists must be changed together, or the
    // clouds differ.
    CumulusParams p;
    p.nx = 20, p.ny = 16, p.nz = 12, p.seed = 4, p.lwc_max = 0.6;
    const DensityGrid want = make_cumulus(p);

    // Declared one node larger on axis 0 and three on axis 2: the file sits at offsets 0, 0, 1.
    const int n0 = 21, n1 = 16, n2 = 15;
    // Filled with -1, which no density equals, so a node the reader failed to write would show up
    // in the comparison.
    std::vector<float> grid(std::size_t(n0) * n1 * n2, -1.0f);
    double lo = -1, hi = -1;
    ASSERT_EQ(read_lwc_file(path.c_str(), grid.data(), n0, n1, n2, &lo, &hi), 1) << testhost::texts("error").size();
    EXPECT_EQ(lo, 0.0);
    EXPECT_FLOAT_EQ(float(hi), 0.6f);
    // 16-bit codes divide the range into 65535 steps of about 9.2e-6. Rounding to the nearest code
    // costs at most half a step, and the extra 1e-7 below allows for float arithmetic.
    const double step = 0.6 / 65535;
    // Axis 2 runs fastest, and the + 1 in the index is the file's offset on that axis: sample (2,
    // 3, 4) is looked up at (2 * 16 + 3) * 15 + 5 = 530.
    for (int i = 0; i < p.nx; ++i)
        for (int j = 0; j < p.ny; ++j)
            for (int k = 0; k < p.nz; ++k)
                ASSERT_NEAR(grid[(std::size_t(i) * n1 + j) * n2 + k + 1], want.at(i, j, k), 0.5 * step + 1e-7)
                    << i << " " << j << " " << k;
    EXPECT_TRUE(testhost::texts("error").empty());
}

TEST_F(HostTest, TheLibraryAndOurInfoAgreeOnTruncatedFiles)
{
    DensityGrid g(4, 4, 4);
    g.at(1, 2, 3) = 0.5f;
    Bytes bytes = encode_lwc(quantise(g));
    // Cuts 148 bytes, a header of 20 and 64 two-byte samples, down to 145: the last sample is gone
    // and the one before it is split.
    bytes.resize(bytes.size() - 3);
    const std::string path = write_temp_file("short.lwc", bytes);
    std::vector<float> grid(64, 0.0f);
    double lo, hi;
    // The library reports the cut by returning 0 and logging an error, while the tools' reader
    // throws; both have to refuse the same file.
    EXPECT_EQ(read_lwc_file(path.c_str(), grid.data(), 4, 4, 4, &lo, &hi), 0);
    EXPECT_FALSE(testhost::texts("error").empty());
    EXPECT_THROW(read_lwc(path), ToolError);
}
