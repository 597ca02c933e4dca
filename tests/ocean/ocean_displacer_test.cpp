// The height function on small in-memory grids, and the displacement
// shader end to end: loading per render, file names, sharing between
// instances, the result area and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ocean/grid_file_writer.h"
#include "ocean/ocean_displacer.h"
#include "support/host_test.h"

namespace {

// A grid built in memory; it owns its sample arrays.
struct TestGrid {
    // Value-initialised, so the counts that layer() and wall() increment, and the offsets and
    // flags a test leaves alone, depend on the grid's default state.
    std::unique_ptr<displacement_grid> g = std::make_unique<displacement_grid>();
    // Every array is a separate heap block. Growing this vector, or moving the TestGrid out of
    // four_by_three(), moves the owning pointers but not the floats, so the raw pointers stored in
    // g stay valid.
    std::vector<std::unique_ptr<float[]>> arrays;

    // Copies the values and returns a raw pointer that lives as long as this TestGrid. The length
    // is not compared with any grid dimension, which lets the radial test append a NaN behind its
    // profile.
    float *own(const std::vector<float> &values)
    {
        arrays.push_back(std::make_unique<float[]>(values.size()));
        std::copy(values.begin(), values.end(), arrays.back().get());
        return arrays.back().get();
    }

    // Samples run row by row, with (ix, iy) at iy * nx + ix. The inverse cell sizes are set
    // directly, with no cell size kept for the primary grid.
    TestGrid(int nx, int ny, const std::vector<float> &samples, double inv_x = 1, double inv_y = 1)
    {
        g->nx = nx;
        g->ny = ny;
        g->inv_cell[0] = inv_x;
        g->inv_cell[1] = inv_y;
        g->samples = own(samples);
        // A nonzero default: the expected curvature drop is (x * x + y * y) / (2 * radius), and
        // the curvature test sets its own radius.
        g->radius = 1;
    }

    // Returns the layer's index.
    int layer(int mode, int nx, int ny, const std::vector<float> &samples, int wrap = 0, double inv_x = 1,
              double inv_y = 1, double cell_x = 1)
    {
        // The old count becomes the new layer's slot, so layers are stored in the order of the
        // calls.
        const int i = g->layer_count++;
        g->layer_nx[i] = nx;
        g->layer_ny[i] = ny;
        g->layer_mode[i] = mode;
        g->layer_wrap[i] = wrap;
        g->layer_inv_cell[i][0] = inv_x;
        g->layer_inv_cell[i][1] = inv_y;
        // Not derived from inv_x: a radial layer needs a matching pair. Its rim lies at (nx - 1) *
        // cell_x while samples are found with r * inv_x, as with 0.5 and 2 for four samples ending
        // at r = 1.5.
        g->layer_cell_x[i] = cell_x;
        g->layer_cell_y[i] = 1;
        // Cosine 1 describes an unrotated layer. The rotate flag is a separate field, and a test
        // that wants rotation must set it along with the cosine and sine.
        g->layer_cos[i] = 1;
        g->layer_samples[i] = own(samples);
        return i;
    }

    // The wall is a line through (px, py) along (dx, dy). The tests pass directions of length 1,
    // such as (0.6, 0.8), and nothing here normalises them.
    void wall(double px, double py, double dx, double dy)
    {
        const int j = g->wall_count++;
        g->wall_px[j] = px;
        g->wall_py[j] = py;
        g->wall_dx[j] = dx;
        g->wall_dy[j] = dy;
    }

    double height(double x, double y) const { return grid_height(g.get(), x, y); }
};

// 4 x 3 primary grid with distinct samples: (ix, iy) = 10 * iy + ix + 1.
TestGrid four_by_three() { return TestGrid(4, 3, {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24}); }

// Computed from the indices instead of read from the array, so a lookup that swaps rows and
// columns shows: (2, 1) is 13 while (1, 2) is 22.
double sample_4x3(int ix, int iy) { return 10.0 * iy + ix + 1.0; }

}  // namespace

// The negative cases need rounding down, not towards zero: -0.5 belongs to cell -1 with fraction
// 0.5. That cell wraps to column 3 and row 2, so the four neighbours are 24, 21, 4 and 1 and the
// height is 12.5.
TEST(GridHeight, PrimaryGridIsBilinearAndPeriodic)
{
    const TestGrid t = four_by_three();
    const struct {
        double x, y, expected;
        const char *what;
    } cases[] = {
        {0, 0, sample_4x3(0, 0), "whole weight on the first sample"},
        {2, 1, sample_4x3(2, 1), "on a node"},
        {0.25, 0.5, 0.75 * 0.5 * (1 + 11) + 0.25 * 0.5 * (2 + 12), "inside a cell"},
        {3.5, 2.5, 0.25 * (24 + 21 + 4 + 1), "the last cell wraps to the first row and column"},
        {-0.5, -0.5, 0.25 * (24 + 21 + 4 + 1), "negative coordinates wrap"},
        {-1, -1, sample_4x3(3, 2), "a whole negative coordinate lands on its node"},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(t.height(c.x, c.y), c.expected, 1e-12) << c.what;

    // Far outside the grid's extent the heights repeat with its period.
    for (const double k : {-1000.0, -3.0, 1.0, 250.0, 100000.0})
        for (const auto &c : cases)
            EXPECT_NEAR(t.height(c.x + 4 * k, c.y - 3 * k), c.expected, 1e-9) << c.what << ", " << k << " periods";
}

TEST(GridHeight, CellScaleAndOffsetMoveTheLookup)
{
    TestGrid t = four_by_three();
    t.g->inv_cell[0] = 0.5;  // cells of 2 grid units in x
    t.g->inv_cell[1] = 4.0;
    t.g->offset[0] = 1.0;
    t.g->offset[1] = -0.25;
    // (3, 0.5) + offset = (4, 0.25) -> cell coordinates (2, 1).
    EXPECT_NEAR(t.height(3, 0.5), sample_4x3(2, 1), 1e-12);
    // The periodic flags do not stop the wrap.
    t.g->periodic_x = t.g->periodic_y = 0;
    // Moves by one whole period on each axis: 4 cells of 2 units make 8 in x, and 3 cells of 0.25
    // units make 0.75 in y.
    EXPECT_NEAR(t.height(3 + 8, 0.5 - 0.75), sample_4x3(2, 1), 1e-12);
}

// Additive layers are summed before multiplicative ones apply, whatever their position in the
// list. Here that gives 6 * 3 = 18, while working in list order would give (5 + 1.5) * 3 - 0.5 =
// 19.
TEST(GridHeight, FirstSampleCarriesTheLayersAtTheOrigin)
{
    // The neighbours are 100 so that even a small weight leaking away from the first sample
    // changes the result visibly.
    TestGrid t(2, 2, {5, 100, 100, 100});
    t.layer(LAYER_ADD_GRID, 1, 1, {1.5f}, 1);
    t.layer(LAYER_MUL_GRID, 1, 1, {3.0f}, 1);
    t.layer(LAYER_ADD_GRID, 1, 1, {-0.5f}, 1);
    EXPECT_DOUBLE_EQ(t.height(0, 0), (5.0 + 1.5 - 0.5) * 3.0);
}

// The drop grows with the squared distance from the grid origin: at (3, 4) with R = 50 it is 25 /
// 100 = 0.25. Of the flag values tried, 1 bends the surface and 2, 0 and -1 leave it flat.
TEST(GridHeight, CurvatureDropsTheSurfaceOnce)
{
    const double R = 50;
    const struct {
        int curvature;
        double x, y, drop;
    } cases[] = {
        {1, 3, 4, 25.0 / (2 * R)},
        {1, -6, 8, 100.0 / (2 * R)},
        {1, 0, 0, 0},
        {2, 3, 4, 0},
        {0, 3, 4, 0},
        {-1, 3, 4, 0},
    };
    for (const auto &c : cases) {
        TestGrid t(1, 1, {2.0f});
        t.g->curvature = c.curvature;
        t.g->radius = R;
        EXPECT_NEAR(t.height(c.x, c.y), 2.0 - c.drop, 1e-12) << "curvature " << c.curvature;
        // A wall adds an image of the surface, but not a second drop.
        t.wall(0, 0, 1, 0);
        // The flat surface of 2 and its image make 4, so at (3, 4) the result is 3.75. Applying
        // the drop inside each lookup would subtract it twice and give 3.5.
        EXPECT_NEAR(t.height(c.x, c.y), 4.0 - c.drop, 1e-12) << "curvature " << c.curvature << " with a wall";
    }
}

// A non-wrapping layer fades out over one cell past its last node. Missing neighbours count as 0
// when adding and as 1 when multiplying, so a layer does nothing outside its area. At (1.5, 0) the
// node value 4 has weight one half, giving 2 added, or a factor of 2 + 0.5 = 2.5.
TEST(GridHeight, NonWrappingLayersEndAtTheirBorder)
{
    // Flat zero primary; a 2 x 2 layer with values 2, 4 / 6, 8.
    const std::vector<float> layer = {2, 4, 6, 8};
    const struct {
        double x, y, added, factor;
        const char *what;
    } cases[] = {
        {0, 0, 2, 2, "first sample"},
        {0.5, 0.5, 5, 5, "inside"},
        {1, 1, 8, 8, "last node"},
        {5, 0, 0, 1, "beyond the border"},
        {-3, -7, 0, 1, "beyond the negative border"},
        {1.5, 0, 0.5 * 4, 0.5 * 4 + 0.5, "half-way across the x border"},
        {0, 1.5, 0.5 * 6, 0.5 * 6 + 0.5, "half-way across the y border"},
        {-0.5, 0, 0.5 * 2, 0.5 + 0.5 * 2, "half-way across the negative x border"},
        {1.5, 1.5, 0.25 * 8, 0.25 * 8 + 0.75, "across the corner"},
    };
    for (const auto &c : cases) {
        // A primary height of 0 for adding, and of 1 for multiplying below, makes the result equal
        // to the layer's own contribution.
        TestGrid add(1, 1, {0.0f});
        add.layer(LAYER_ADD_GRID, 2, 2, layer);
        EXPECT_NEAR(add.height(c.x, c.y), c.added, 1e-12) << "add, " << c.what;
        TestGrid mul(1, 1, {1.0f});
        mul.layer(LAYER_MUL_GRID, 2, 2, layer);
        EXPECT_NEAR(mul.height(c.x, c.y), c.factor, 1e-12) << "mul, " << c.what;
    }
}

TEST(GridHeight, WrappingLayerRepeats)
{
    TestGrid t(1, 1, {0.0f});
    t.layer(LAYER_ADD_GRID, 2, 2, {2, 4, 6, 8}, 1);
    // Column 2 does not exist and wraps to column 0, so the result is the mean of 4 and 2. The
    // same point on a non-wrapping layer gives 2.
    EXPECT_NEAR(t.height(1.5, 0), 0.5 * 4 + 0.5 * 2, 1e-12);
    // With a period of 2 on both axes, -20 lands on column 0 and 41 on row 1, where the value is
    // 6.
    EXPECT_NEAR(t.height(-20, 41), 6, 1e-12);
}

TEST(GridHeight, LayerOffsetAndRotation)
{
    // A single-node non-wrapping layer shows where the layer's origin lands.
    TestGrid t(1, 1, {0.0f});
    const int i = t.layer(LAYER_ADD_GRID, 1, 1, {7.0f});
    // The layer offset is added to the lookup point, so the layer's origin moves the opposite way:
    // (-1, -2) + (1, 2) = (0, 0).
    t.g->layer_offset[i][0] = 1;
    t.g->layer_offset[i][1] = 2;
    EXPECT_NEAR(t.height(-1, -2), 7, 1e-12);
    // Here the shifted point is (1, 2), a full cell or more from the single node on both axes, so
    // nothing of it is left.
    EXPECT_NEAR(t.height(0, 0), 0, 1e-12);
    // Rotated by 90 degrees: (X, Y) -> (-Y, X), so the layer's x axis runs
    // along grid y. A 2 x 1 layer (values 7, 9) then rises along y.
    TestGrid r(1, 1, {0.0f});
    const int j = r.layer(LAYER_ADD_GRID, 2, 1, {7.0f, 9.0f});
    r.g->layer_rotate[j] = 1;
    // With cosine 0 and sine -1 the grid point (0, 1) reaches the layer as (1, 0), its second
    // node, which holds 9.
    r.g->layer_cos[j] = 0;
    r.g->layer_sin[j] = -1;
    EXPECT_NEAR(r.height(0, 1), 9, 1e-12);
    EXPECT_NEAR(r.height(1, 0), 0, 1e-12) << "X' = 0, Y' = -1 lies outside";
    r.g->layer_rotate[j] = 0;
    EXPECT_NEAR(r.height(1, 0), 9, 1e-12) << "without the flag the angle is not used";
}

// A radial layer is looked up by distance from its origin, so direction must not matter. At (0.3,
// 0.4) the distance is 0.5, and 0.5 * 2 = 1 picks the second sample. The rim itself already counts
// as outside: the layer then adds 0 or multiplies by 1, with no fade as on grid layers.
TEST(GridHeight, RadialLayersStayInsideTheirProfile)
{
    // Profile 4, 3, 2, 1 with cells of 0.5: the rim at r = 1.5. The array
    // carries a NaN just past the profile, so a read there shows.
    const std::vector<float> profile = {4, 3, 2, 1, std::numeric_limits<float>::quiet_NaN()};
    // The largest double below 1.5, to pin the exact side of the rim on which the profile stops.
    // The last sample, 1, must still apply here.
    const double below_rim = std::nextafter(1.5, 0.0);
    const struct {
        double x, y, value;
        bool outside;
        const char *what;
    } cases[] = {
        {0, 0, 4, false, "r = 0 gives the first sample"},
        {0.3, 0.4, 3, false, "r = 0.5 on the second sample"},
        {0, -0.75, 2.5, false, "between samples"},
        {below_rim, 0, 1, false, "just below the rim"},
        {1.5, 0, 0, true, "at the rim"},
        {0, -1.5, 0, true, "at the rim on another axis"},
        {9, 9, 0, true, "beyond the rim"},
    };
    for (const auto &c : cases) {
        TestGrid add(1, 1, {0.0f});
        add.layer(LAYER_ADD_RADIAL, 4, 1, profile, 0, 2.0, 1.0, 0.5);
        EXPECT_NEAR(add.height(c.x, c.y), c.outside ? 0.0 : c.value, 1e-12) << "add, " << c.what;
        TestGrid mul(1, 1, {2.0f});
        mul.layer(LAYER_MUL_RADIAL, 4, 1, profile, 0, 2.0, 1.0, 0.5);
        // The primary height is 2, so outside the rim the untouched value 2 must come back, not 0.
        EXPECT_NEAR(mul.height(c.x, c.y), 2.0 * (c.outside ? 1.0 : c.value), 1e-12) << "mul, " << c.what;
    }

    // Cells of 0.1 with 10 per unit: at r = 0.3, just inside the rim at
    // 3 * 0.1, the product r * 10 rounds to 3.0 itself.
    ASSERT_LT(0.3, 3 * 0.1);
    // These two assertions check the rounding the case depends on. If either failed, the lookup
    // below would no longer exercise an index that reaches the last sample while the radius is
    // still inside.
    ASSERT_EQ(0.3 * 10.0, 3.0);
    TestGrid rim(1, 1, {0.0f});
    rim.layer(LAYER_ADD_RADIAL, 4, 1, profile, 0, 10.0, 1.0, 0.1);
    // Index 3 with fraction 0 has the NaN as its next neighbour. Even a weight of 0 would turn the
    // sum into NaN, so the lookup must not read past the last sample.
    EXPECT_EQ(rim.height(0.3, 0), 1.0);
}

TEST(GridHeight, UnknownModesAreIgnored)
{
    for (const int mode : {4, -1, 1000, std::numeric_limits<int>::min()}) {
        TestGrid t = four_by_three();
        // The layer wraps, so it covers the tested point. If its mode were taken for an additive
        // one, the height would rise from 6.25 to 56.25.
        t.layer(mode, 1, 1, {50.0f}, 1);
        EXPECT_NEAR(t.height(0.25, 0.5), four_by_three().height(0.25, 0.5), 1e-12) << "mode " << mode;
    }
}

// Each wall adds the height at the point's mirror image, on whichever side the point lies. For the
// diagonal wall, (1, 0) projects onto it at 0.6 * (0.6, 0.8) = (0.36, 0.48); twice that minus the
// point gives (-0.28, 0.96). A point on the wall is its own image, so its height doubles.
TEST(GridHeight, WallsAddTheMirroredSea)
{
    const TestGrid plain = four_by_three();
    const struct {
        double px, py, dx, dy;
        double x, y;    // shaded point
        double mx, my;  // its mirror image, worked out by hand
        const char *what;
    } cases[] = {
        {0, 0, 1, 0, 0.25, 0.5, 0.25, -0.5, "along the x axis"},
        {0, 0, 1, 0, 1.75, -2.25, 1.75, 2.25, "along the x axis, below it"},
        {1, 0, 0, 1, 0.25, 0.5, 1.75, 0.5, "along x = 1"},
        {0, 0, 0.6, 0.8, 1, 0, -0.28, 0.96, "diagonal through the origin"},
        {0, 0.5, 1, 0, 0.25, 0.5, 0.25, 0.5, "a point on the wall sees itself"},
    };
    for (const auto &c : cases) {
        TestGrid t = four_by_three();
        t.wall(c.px, c.py, c.dx, c.dy);
        EXPECT_NEAR(t.height(c.x, c.y), plain.height(c.x, c.y) + plain.height(c.mx, c.my), 1e-9) << c.what;
    }
    // Two walls add two images.
    TestGrid two = four_by_three();
    two.wall(0, 0, 1, 0);
    two.wall(1, 0, 0, 1);
    EXPECT_NEAR(two.height(0.25, 0.5), plain.height(0.25, 0.5) + plain.height(0.25, -0.5) + plain.height(1.75, 0.5),
                1e-9);
}

// The image must go through the full layer lookup and not just the primary grid. The primary is 0
// here, so both terms, 4 at (1, 0) and 8 at (1, 1), come from the layer.
TEST(GridHeight, WallImagesCarryTheLayers)
{
    TestGrid t(1, 1, {0.0f});
    t.layer(LAYER_ADD_GRID, 2, 2, {2, 4, 6, 8});
    t.wall(0, 0.5, 1, 0);  // mirrors y = 0 onto y = 1
    EXPECT_NEAR(t.height(1, 0), 4 + 8, 1e-12);
}

// ---- The shader through its entry points.

class OceanDisplacer : public HostTest {
protected:
    // Runs after tests that have already made the shader-wide exit as well, so a repeated exit has
    // to be harmless. The counters then show any block leaked or released wrongly by the test.
    void TearDown() override
    {
        zel_ocean_displacer_exit(nullptr, nullptr);
        EXPECT_EQ(testhost::live_blocks(), 0);
        EXPECT_EQ(testhost::bad_releases(), 0);
    }

    // The shader-wide init: null state and parameters, with the answer written to the request
    // flag. miTRUE asks for an init per instance, which is where the file is loaded, so this call
    // comes before init().
    static void start_render()
    {
        miBoolean request = miFALSE;
        zel_ocean_displacer_init(nullptr, nullptr, &request);
        EXPECT_EQ(request, miTRUE);
    }

    // The per-instance init. The frame number in the camera selects the file, and a grid that
    // cannot be loaded or a refused scale ends the process, so returning from here means success.
    static void init(ocean_displacer_params &p, int frame)
    {
        testhost::State s;
        s.camera.frame = frame;
        zel_ocean_displacer_init(s.get(), &p, nullptr);
    }

    // Displaces the world point (wx, wy, wz); the result area is a colour's
    // worth of floats, all but the first pre-set to show stray writes.
    static float displace(ocean_displacer_params &p, float wx, float wy, float wz)
    {
        testhost::State s;
        s->point = testhost::world_point_to_internal({wx, wy, wz});
        // The first value is preset too, so a shader that reports success without writing a result
        // does not pass as a height of 0.
        float area[4] = {-99.0f, 11.0f, 22.0f, 33.0f};
        EXPECT_EQ(zel_ocean_displacer(area, s.get(), &p), miTRUE);
        EXPECT_EQ(area[1], 11.0f);
        EXPECT_EQ(area[2], 22.0f);
        EXPECT_EQ(area[3], 33.0f);
        return area[0];
    }

    // Writes "<base>.<frame>.ktg" with a 2 x 2 grid of the given samples.
    static std::string write_frame(const std::string &base, const std::string &frame_text,
                                   const std::vector<float> &samples,
                                   gridfile::Variant v = gridfile::Variant::portable)
    {
        // Cell sizes, offsets and the absence of walls and layers come from the defaults of
        // Content, so one grid unit is one cell.
        gridfile::Content c;
        c.nx = 2;
        c.ny = 2;
        c.samples = samples;
        const auto bytes = gridfile::encode(c, v);
        // Just the last path component of base is passed on. The file name test asserts that the
        // returned path equals the one built from the full base.
        return write_temp_file(std::filesystem::path(base).filename().string() + "." + frame_text + ".ktg", bytes);
    }

    static ocean_displacer_params params(const std::string &base, float scale, bool delete_after = false)
    {
        // The block holds a bare pointer to the characters. Each string has its own allocation
        // because a short string may keep its characters inside the object, and they would move
        // when a plain vector of strings grew.
        static std::vector<std::unique_ptr<std::string>> names;  // outlive the blocks
        names.push_back(std::make_unique<std::string>(base));
        ocean_displacer_params p{};
        p.reserved = 42;
        p.delete_after_load = delete_after;
        p.base_name = names.back()->c_str();
        p.scale = scale;
        return p;
    }
};

// Blocks are filled according to the declaration but read through the C++ struct. A difference in
// order, type or padding would make the shader read the wrong bytes.
TEST_F(OceanDisplacer, DeclarationMatchesTheParameterBlock)
{
    EXPECT_TRUE(declared_layout_matches("zel_ocean_displacer",
                                        {ZEL_FIELD(ocean_displacer_params, reserved),
                                         ZEL_FIELD(ocean_displacer_params, delete_after_load),
                                         ZEL_FIELD(ocean_displacer_params, base_name),
                                         ZEL_FIELD(ocean_displacer_params, scale)},
                                        sizeof(ocean_displacer_params)));
}

// Four digits is a minimum and not a cut: 7 becomes 0007 but 12345 keeps all five. Each case is a
// complete render, since a later instance of the same render would not load another file.
TEST_F(OceanDisplacer, FileNameCarriesTheFrameInAtLeastFourDigits)
{
    const struct {
        int frame;
        const char *text;
    } cases[] = {{7, "0007"}, {12345, "12345"}, {0, "0000"}, {123, "0123"}};
    const std::string base = temp_path("sea");
    for (const auto &c : cases) {
        const std::string file = write_frame(base, c.text, {1, 2, 3, 4});
        ASSERT_EQ(file, base + "." + c.text + ".ktg");
        start_render();
        ocean_displacer_params p = params(base, 1.0f);
        init(p, c.frame);  // a wrong name would end the process
        EXPECT_TRUE(testhost::texts("error").empty()) << c.text;
        EXPECT_FLOAT_EQ(displace(p, 0, 0, 0), 1.0f) << c.text;
        zel_ocean_displacer_exit(nullptr, nullptr);
    }
}

// The scale divides the world position and multiplies the height. At (1, 0, -1) the grid point is
// (0.5, 0.5), where the mean 2.5 becomes 5. At (6, 0, 2) it is (3, -1), which wraps to (1, 1) and
// gives 4 * 2 = 8.
TEST_F(OceanDisplacer, DisplacesByTheScaledHeightAtTheWorldPoint)
{
    const std::string base = temp_path("sea");
    write_frame(base, "0003", {1, 2, 3, 4});
    start_render();
    ocean_displacer_params p = params(base, 2.0f);
    init(p, 3);
    // Grid x = world x / 2, grid y = -world z / 2; world y does not count.
    const struct {
        float wx, wy, wz, expected;
    } cases[] = {
        {0, 0, 0, 2 * 1.0f},   {2, 0, 0, 2 * 2.0f},  {0, 500, -2, 2 * 3.0f},
        {2, -7, -2, 2 * 4.0f}, {1, 0, -1, 2 * 2.5f}, {4 + 2, 0, 4 - 2, 2 * 4.0f},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(displace(p, c.wx, c.wy, c.wz), c.expected, 1e-5) << c.wx << " " << c.wy << " " << c.wz;
}

TEST_F(OceanDisplacer, OneLoadPerRenderSharedByEveryInstance)
{
    const std::string base = temp_path("sea");
    const std::string file = write_frame(base, "0001", {1, 2, 3, 4}, gridfile::Variant::native);
    start_render();
    ocean_displacer_params first = params(base, 1.0f);
    ocean_displacer_params second = params(temp_path("never_written"), 3.0f);
    init(first, 1);
    // Taken after the first load, so an unchanged count shows that the second init allocated
    // nothing through the host.
    const long allocations = testhost::allocations();
    std::remove(file.c_str());
    init(second, 1);  // reads no file: its own would not even exist
    EXPECT_EQ(testhost::allocations(), allocations);
    EXPECT_TRUE(testhost::texts("error").empty());
    EXPECT_NEAR(displace(first, 1, 0, 0), 2.0f, 1e-6);
    // World x = 3 divided by this instance's scale of 3 is grid x = 1, where the shared grid holds
    // 2; the result is scaled back to 6.
    EXPECT_NEAR(displace(second, 3, 0, 0), 3 * 2.0f, 1e-5) << "the first grid, its own scale";

    // The next render loads its own frame.
    zel_ocean_displacer_exit(nullptr, &first);
    // Instance exits come before the shader-wide one, and after all three the shared grid must be
    // gone.
    zel_ocean_displacer_exit(nullptr, &second);
    zel_ocean_displacer_exit(nullptr, nullptr);
    EXPECT_EQ(testhost::live_blocks(), 0);
    write_frame(base, "0002", {10, 20, 30, 40});
    start_render();
    init(first, 2);
    EXPECT_NEAR(displace(first, 1, 0, 0), 20.0f, 1e-5);
}

// The file is written anew in each pass, so the deleting pass starts from an existing file. The
// check follows init directly because removal belongs to loading, not to the end of the render.
TEST_F(OceanDisplacer, DeletesTheFileOnlyWhenAsked)
{
    const std::string base = temp_path("sea");
    for (const bool remove_it : {false, true}) {
        const std::string file = write_frame(base, "0005", {1, 2, 3, 4});
        start_render();
        ocean_displacer_params p = params(base, 1.0f, remove_it);
        init(p, 5);
        EXPECT_EQ(std::filesystem::exists(file), !remove_it);
        EXPECT_FLOAT_EQ(displace(p, 0, 0, 0), 1.0f) << "the grid stays loaded";
        zel_ocean_displacer_exit(nullptr, nullptr);
    }
}

TEST_F(OceanDisplacer, ExitsWithoutAFreshLoadReleaseNothingTwice)
{
    // No instance at all, then a render with one, then exits after it.
    start_render();
    zel_ocean_displacer_exit(nullptr, nullptr);
    const std::string base = temp_path("sea");
    write_frame(base, "0001", {1, 2, 3, 4});
    start_render();
    ocean_displacer_params p = params(base, 1.0f);
    init(p, 1);
    // A 2 x 2 grid without walls or layers takes a single host block, which is the baseline for
    // detecting leaks here.
    EXPECT_EQ(testhost::live_blocks(), 1);
    zel_ocean_displacer_exit(nullptr, nullptr);
    zel_ocean_displacer_exit(nullptr, nullptr);
    start_render();
    zel_ocean_displacer_exit(nullptr, nullptr);
    EXPECT_EQ(testhost::bad_releases(), 0);
    EXPECT_EQ(testhost::live_blocks(), 0);
    // Nothing loaded: the surface stays put.
    testhost::State s;
    float area[4] = {-99.0f, 11.0f, 22.0f, 33.0f};
    // Without a grid the shader reports no displacement but still writes 0 to the result, and it
    // leaves the floats behind it alone.
    EXPECT_EQ(zel_ocean_displacer(area, s.get(), &p), miFALSE);
    EXPECT_EQ(area[0], 0.0f);
    EXPECT_EQ(area[1], 11.0f);
}

TEST_F(OceanDisplacer, ARenderWithoutAnExitBeforeItKeepsNoOldArrays)
{
    const std::string base = temp_path("sea");
    write_frame(base, "0001", {1, 2, 3, 4});
    write_frame(base, "0002", {10, 20, 30, 40});
    ocean_displacer_params p = params(base, 1.0f);
    start_render();
    init(p, 1);
    start_render();  // no shader-wide exit in between
    init(p, 2);
    // Still one block: the array of frame 1 must have been released on the way to loading frame 2.
    // Keeping it would make this 2.
    EXPECT_EQ(testhost::live_blocks(), 1);
    EXPECT_FLOAT_EQ(displace(p, 0, 0, 0), 10.0f);
}

using OceanDisplacerDeathTest = OceanDisplacer;

TEST_F(OceanDisplacerDeathTest, AFrameThatCannotBeLoadedEndsTheProcess)
{
    const std::string base = temp_path("sea");
    const std::string missing = base + ".0009.ktg";
    std::remove(missing.c_str());
    // Eight bytes whose first four are not accepted as a grid magic, so loading stops at the
    // format message.
    const std::string bad = write_temp_file("sea.0010.ktg", {0x00, 0x00, 0x11, 0xF6, 1, 2, 3, 4});
    const struct {
        int frame;
        // Used as a regular expression on the error output. The specific cause must come first,
        // followed by the general message naming the same file.
        std::string expected;
    } cases[] = {
        {9, "unable to open file " + missing + "\n.*try refreshing the scene! \n.*unable to process file " + missing},
        {10, "file " + bad + " not of kt displacement format \n.*unable to process file " + bad},
    };
    for (const auto &c : cases) {
        ocean_displacer_params p = params(base, 1.0f);
        // The statement runs in a child process, so its exit does not end the test program and the
        // shader state it leaves behind does not reach the next case.
        EXPECT_EXIT(
            {
                setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
                start_render();
                init(p, c.frame);
            },
            testing::ExitedWithCode(1), c.expected);
    }
}

TEST_F(OceanDisplacerDeathTest, ABaseNameTooLongForThePathIsRefused)
{
    // 1014 characters + ".0001.ktg" = 1023 fits exactly; one more does not.
    const std::string dir = temp_path("");
    // Padded to a total of 1014, whatever the length of the temporary directory, which must itself
    // be shorter than that because the subtraction is unsigned.
    const std::string fits = dir + std::string(1014 - dir.size(), 'a');
    // The longest accepted name passes the length check and fails later, at opening, since no such
    // file exists. The different message tells the two limits apart.
    ocean_displacer_params ok = params(fits, 1.0f);
    EXPECT_EXIT(
        {
            setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
            start_render();
            init(ok, 1);
        },
        testing::ExitedWithCode(1), "unable to open file");
    ocean_displacer_params too_long = params(fits + "a", 1.0f);
    EXPECT_EXIT(
        {
            setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
            start_render();
            init(too_long, 1);
        },
        testing::ExitedWithCode(1),
        "grid file name of 1024 characters is too long: at most 1023 fit \n.*unable to process file");
}

TEST_F(OceanDisplacerDeathTest, AScaleThatCannotDivideIsRefused)
{
    // Every instance brings its own scale, so a later one is checked too.
    const std::string base = temp_path("sea");
    // A valid file is in place, so the scale is what ends the process.
    write_frame(base, "0001", {1, 2, 3, 4});
    const struct {
        float scale;
        const char *shown;
    } cases[] = {{0.0f, "0"}, {-2.0f, "-2"}, {std::nanf(""), "nan"}, {HUGE_VALF, "inf"}};
    // NaN needs its own case because every ordered comparison with it is false: a test written as
    // scale <= 0 would let it through. Infinity passes a test for greater than 0 and needs the
    // finite check.
    for (const auto &c : cases) {
        for (bool second : {false, true}) {
            // With second set, the good instance loads the grid first. The bad one then finds it
            // already loaded, and its scale must still be checked on that shorter path.
            ocean_displacer_params good = params(base, 1.0f), bad = params(base, c.scale);
            EXPECT_EXIT(
                {
                    setenv("ZEL_TEST_HOST_VERBOSE", "1", 1);
                    start_render();
                    if (second)
                        init(good, 1);
                    init(bad, 1);
                },
                testing::ExitedWithCode(1),
                std::string("zel_ocean_displacer: scale is ") + c.shown +
                    ", it must be a finite number greater than 0")
                << c.shown << (second ? " (second instance)" : "");
        }
    }
}
