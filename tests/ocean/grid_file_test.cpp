// Wave-height grid files in both variants: what they load into, and how
// every malformed or short file is refused without reading past its end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ocean/grid_file.h"
#include "ocean/grid_file_writer.h"
#include "support/host_test.h"

using gridfile::Content;
using gridfile::Layer;
using gridfile::Variant;
using gridfile::Wall;

namespace {

const Variant both_variants[] = {Variant::native, Variant::portable};

const char *name_of(Variant v) { return v == Variant::native ? "native" : "portable"; }

// A file with every part: 3 x 2 primary, two walls, three layers.
Content rich_content()
{
    // In the primary grid each x value differs from its y partner, so a reader that swaps the axes
    // is caught. Many tests start from this content and change a single part.
    Content c;
    c.nx = 3;
    c.ny = 2;
    c.cell_x = 0.1;  // not a float: the portable variant rounds it
    c.cell_y = 2.5;
    c.inv_cell_x = 10.0;
    c.inv_cell_y = 0.4;
    c.offset_x = -1.25;
    c.offset_y = 3.3;
    c.periodic_x = 1;
    c.periodic_y = 0;
    c.curvature = 1;
    c.radius = 6371000.0;
    // Samples run row by row with x fastest: sample (x, y) lies at y * nx + x, so (1, 1) is index
    // 1 * 3 + 1 = 4, the 0.0.
    c.samples = {0.5f, -1.0f, 2.0f, 3.25f, 0.0f, -7.5f};
    c.walls = {{0, 0, 1, 0}, {1.5, -2.0, 0.6, 0.8}};
    // The layers measure 2 x 2, 4 x 1 and 1 x 3. As all sizes in this content differ, a message
    // that gives only a size still tells which grid it means.
    Layer add;
    add.nx = 2;
    add.ny = 2;
    add.samples = {1, 2, 3, 4};
    add.wrap = 1;
    Layer radial;
    radial.nx = 4;
    radial.ny = 1;
    radial.cell_x = 0.2;
    radial.inv_cell_x = 5.0;
    radial.mode = LAYER_MUL_RADIAL;
    radial.samples = {1.5f, 1.25f, 1.0f, 0.75f};
    Layer rotated;
    rotated.nx = 1;
    rotated.ny = 3;
    rotated.mode = LAYER_MUL_GRID;
    rotated.rotate = 1;
    rotated.cos_angle = 0.5;
    rotated.sin_angle = std::sqrt(0.75);
    rotated.offset_x = 7;
    rotated.offset_y = -8;
    rotated.samples = {0.25f, 0.5f, 0.125f};
    c.layers = {add, radial, rotated};
    return c;
}

// The real as the variant stores it.
double stored(double r, Variant v) { return v == Variant::portable ? (double)(float)r : r; }

// Compares without tolerance: a native real must come back as the same double, a portable one as
// the double of its nearest float, so 0.1 is expected as about 0.1000000015. A failed ASSERT here
// leaves only this helper, and the calling test goes on.
void expect_record(const displacement_grid &g, const Content &c, Variant v)
{
    const char *n = name_of(v);
    ASSERT_EQ(g.nx, c.nx) << n;
    ASSERT_EQ(g.ny, c.ny) << n;
    EXPECT_EQ(g.cell_x, stored(c.cell_x, v)) << n;
    EXPECT_EQ(g.cell_y, stored(c.cell_y, v)) << n;
    EXPECT_EQ(g.inv_cell[0], stored(c.inv_cell_x, v)) << n;
    EXPECT_EQ(g.inv_cell[1], stored(c.inv_cell_y, v)) << n;
    EXPECT_EQ(g.offset[0], stored(c.offset_x, v)) << n;
    EXPECT_EQ(g.offset[1], stored(c.offset_y, v)) << n;
    EXPECT_EQ(g.periodic_x, c.periodic_x) << n;
    EXPECT_EQ(g.periodic_y, c.periodic_y) << n;
    EXPECT_EQ(g.curvature, c.curvature) << n;
    EXPECT_EQ(g.radius, stored(c.radius, v)) << n;
    ASSERT_NE(g.samples, nullptr) << n;
    for (size_t i = 0; i < c.samples.size(); ++i)
        EXPECT_EQ(g.samples[i], c.samples[i]) << n << " sample " << i;
    // This has to be fatal, because the loop runs to the record's count while indexing the
    // content's walls; a larger count would read past the vector. The layers below need the same.
    ASSERT_EQ(g.wall_count, (int)c.walls.size()) << n;
    for (int j = 0; j < g.wall_count; ++j) {
        EXPECT_EQ(g.wall_px[j], stored(c.walls[j].px, v)) << n << " wall " << j;
        EXPECT_EQ(g.wall_py[j], stored(c.walls[j].py, v)) << n << " wall " << j;
        EXPECT_EQ(g.wall_dx[j], stored(c.walls[j].dx, v)) << n << " wall " << j;
        EXPECT_EQ(g.wall_dy[j], stored(c.walls[j].dy, v)) << n << " wall " << j;
    }
    ASSERT_EQ(g.layer_count, (int)c.layers.size()) << n;
    for (int i = 0; i < g.layer_count; ++i) {
        const Layer &l = c.layers[i];
        EXPECT_EQ(g.layer_nx[i], l.nx) << n << " layer " << i;
        EXPECT_EQ(g.layer_ny[i], l.ny) << n << " layer " << i;
        EXPECT_EQ(g.layer_cell_x[i], stored(l.cell_x, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_cell_y[i], stored(l.cell_y, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_inv_cell[i][0], stored(l.inv_cell_x, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_inv_cell[i][1], stored(l.inv_cell_y, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_wrap[i], l.wrap) << n << " layer " << i;
        EXPECT_EQ(g.layer_mode[i], l.mode) << n << " layer " << i;
        EXPECT_EQ(g.layer_rotate[i], l.rotate) << n << " layer " << i;
        EXPECT_EQ(g.layer_cos[i], stored(l.cos_angle, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_sin[i], stored(l.sin_angle, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_offset[i][0], stored(l.offset_x, v)) << n << " layer " << i;
        EXPECT_EQ(g.layer_offset[i][1], stored(l.offset_y, v)) << n << " layer " << i;
        ASSERT_NE(g.layer_samples[i], nullptr) << n << " layer " << i;
        for (size_t k = 0; k < l.samples.size(); ++k)
            EXPECT_EQ(g.layer_samples[i][k], l.samples[k]) << n << " layer " << i << " sample " << k;
    }
}

// The state that a refused load and a release must both leave: no samples and all counts zero, so
// that a loop over walls or layers has nothing to visit.
void expect_empty(const displacement_grid &g, const std::string &what)
{
    EXPECT_EQ(g.samples, nullptr) << what;
    EXPECT_EQ(g.nx, 0) << what;
    EXPECT_EQ(g.ny, 0) << what;
    EXPECT_EQ(g.wall_count, 0) << what;
    EXPECT_EQ(g.layer_count, 0) << what;
}

bool contains(const std::vector<std::string> &texts, const std::string &part)
{
    for (const auto &t : texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

std::string join(const std::vector<std::string> &texts)
{
    std::string all;
    for (const auto &t : texts)
        all += t;
    return all;
}

}  // namespace

// One record serves a whole test, and a test that loads it successfully several times releases it
// between loads. Since TearDown counts the live blocks, each test is a leak test as well.
class GridFile : public HostTest {
protected:
    // The record is large: keep it off the stack, cleared like the shader's.
    std::unique_ptr<displacement_grid> grid = std::make_unique<displacement_grid>();

    void TearDown() override
    {
        // The release has to come before the counts, or the arrays of a test that ends with a
        // loaded record would be taken for a leak.
        release_grid_arrays(grid.get());
        EXPECT_EQ(testhost::live_blocks(), 0);
        EXPECT_EQ(testhost::bad_releases(), 0);
    }

    // The bytes go through a real file because the reader takes a path. The path is kept in the
    // member, since the expected messages contain it.
    int load(const std::vector<unsigned char> &bytes, const std::string &name = "grid.ktg")
    {
        path = write_temp_file(name, bytes);
        return read_grid_file(grid.get(), path.c_str());
    }

    std::string path;
};

TEST_F(GridFile, BothVariantsGiveTheSameRecord)
{
    const Content c = rich_content();
    for (Variant v : both_variants) {
        // Messages are cleared for each variant, so the check for silence below concerns this load
        // alone.
        testhost::clear_messages();
        ASSERT_EQ(load(gridfile::encode(c, v)), 1) << name_of(v) << ": " << join(testhost::texts("error"));
        expect_record(*grid, c, v);
        EXPECT_TRUE(testhost::messages().empty()) << name_of(v);
        // One block holds the primary samples and one more each layer's, so the three layers here
        // give 1 + 3 = 4. The walls add none.
        EXPECT_EQ(testhost::live_blocks(), 1 + (long)c.layers.size()) << name_of(v);
        release_grid_arrays(grid.get());
    }
    // Portable reals are floats: only the one that is not a float differs.
    EXPECT_NE(stored(c.cell_x, Variant::portable), c.cell_x);
}

TEST_F(GridFile, MagicBytesSelectTheVariant)
{
    // The native magic is 4598, or 0x11F6, with its low byte first as on a little-endian host. The
    // portable one is 4599, or 0x11F7, with its high byte first.
    const auto native = gridfile::encode(rich_content(), Variant::native);
    const auto portable = gridfile::encode(rich_content(), Variant::portable);
    EXPECT_EQ(std::vector<unsigned char>(native.begin(), native.begin() + 4),
              (std::vector<unsigned char>{0xF6, 0x11, 0x00, 0x00}));
    EXPECT_EQ(std::vector<unsigned char>(portable.begin(), portable.begin() + 4),
              (std::vector<unsigned char>{0x00, 0x00, 0x11, 0xF7}));
    // The fixed parts have the sizes the format gives.
    EXPECT_EQ(gridfile::encode(Content{}, Variant::native).size(), 80u + 4 + 4 + 4);
    // The portable header is smaller by its seven reals, which take 4 bytes instead of 8: 80 - 7 *
    // 4 = 52. The three fours are the single sample, the wall count and the layer count.
    EXPECT_EQ(gridfile::encode(Content{}, Variant::portable).size(), 52u + 4 + 4 + 4);
    Content one_layer;
    one_layer.layers = {Layer{}};
    // The 92 is the file without layers, 80 + 12. A layer adds five integers and eight doubles, 5
    // * 4 + 8 * 8 = 84 bytes, and its one sample.
    EXPECT_EQ(gridfile::encode(one_layer, Variant::native).size(), 92u + 84 + 4);
    // With eight floats in place of the doubles the layer's header is 5 * 4 + 8 * 4 = 52 bytes.
    EXPECT_EQ(gridfile::encode(one_layer, Variant::portable).size(), 64u + 52 + 4);
}

TEST_F(GridFile, WrongMagicsAreRefused)
{
    // Each valid number appears in the other variant's byte order, in front of either body, so a
    // reader that guesses from the body or accepts both orders is caught.
    const struct {
        unsigned char magic[4];
        Variant body;
        const char *what;
    } cases[] = {
        {{0x00, 0x00, 0x11, 0xF6}, Variant::native, "4598 big-endian"},
        {{0xF7, 0x11, 0x00, 0x00}, Variant::portable, "4599 little-endian"},
        {{0x00, 0x00, 0x11, 0xF6}, Variant::portable, "4598 big-endian, portable body"},
        {{0xF7, 0x11, 0x00, 0x00}, Variant::native, "4599 little-endian, native body"},
        {{0x00, 0x00, 0x00, 0x00}, Variant::native, "zero"},
    };
    for (const auto &c : cases) {
        // Each case starts from a reset host, so the message and allocation counts below belong to
        // this load only. The module handle is given again after the reset.
        testhost::reset();
        DLL_SetModuleHandle(testhost::module_handle());
        auto bytes = gridfile::encode(rich_content(), c.body);
        // Only the first four bytes change; the body stays well formed, so the magic alone must
        // cause the refusal.
        std::copy(c.magic, c.magic + 4, bytes.begin());
        EXPECT_EQ(load(bytes), 0) << c.what;
        EXPECT_EQ(testhost::texts("error"),
                  std::vector<std::string>{"file " + path + " not of kt displacement format \n"})
            << c.what;
        // The refusal has to come before the first allocation, not merely clean up after it.
        EXPECT_EQ(testhost::allocations(), 0) << c.what;
        expect_empty(*grid, c.what);
    }
}

TEST_F(GridFile, PrimaryGridOnly)
{
    Content c;
    c.nx = 2;
    c.ny = 3;
    c.samples = {1, 2, 3, 4, 5, 6};
    for (Variant v : both_variants) {
        ASSERT_EQ(load(gridfile::encode(c, v)), 1) << name_of(v);
        expect_record(*grid, c, v);
        // Without layers the primary samples are the only block.
        EXPECT_EQ(testhost::live_blocks(), 1) << name_of(v);
        release_grid_arrays(grid.get());
    }
}

TEST_F(GridFile, TrailingBytesAreIgnored)
{
    const Content c = rich_content();
    for (Variant v : both_variants) {
        auto bytes = gridfile::encode(c, v);
        // Seven bytes are not a whole number of 4-byte words, so the reader must not insist on the
        // file's length fitting its contents exactly.
        bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7});
        ASSERT_EQ(load(bytes), 1) << name_of(v);
        expect_record(*grid, c, v);
        release_grid_arrays(grid.get());
    }
}

TEST_F(GridFile, EveryTruncationIsRefused)
{
    // Cut the file after every byte: headers, samples, walls and layers
    // each end early somewhere. Under AddressSanitizer this also shows
    // that nothing past the file's end is read or kept.
    for (Variant v : both_variants) {
        const auto full = gridfile::encode(rich_content(), v);
        // The cuts run from an empty file to one that lacks only its last byte. A file cut within
        // the magic must be called truncated too, not one of the wrong format.
        for (size_t cut = 0; cut < full.size(); ++cut) {
            testhost::clear_messages();
            const std::string what = std::string(name_of(v)) + " cut at " + std::to_string(cut);
            EXPECT_EQ(load(std::vector<unsigned char>(full.begin(), full.begin() + (long)cut)), 0) << what;
            const auto errors = testhost::texts("error");
            EXPECT_TRUE(contains(errors, "grid file " + path + " is truncated")) << what << ": " << join(errors);
            // A cut inside a late layer comes after earlier arrays were allocated, so this checks
            // that a failing load gives them back.
            EXPECT_EQ(testhost::live_blocks(), 0) << what;
            expect_empty(*grid, what);
        }
    }
}

TEST_F(GridFile, CountsOutsideTheFormatAreRefused)
{
    // Changes a copy of the full content. The sample vectors keep their length when a dimension is
    // changed, so the header then claims a size that the data does not have.
    const auto with = [](auto change) {
        Content c = rich_content();
        change(c);
        return c;
    };
    const struct {
        const char *what;
        Content c;
        std::string message;
        // Set where the primary grid's own size is at fault, which must be noticed before anything
        // is allocated. For the walls and layers the primary array may exist by then, so those
        // cases only require that nothing stays live.
        bool allocates_nothing;
    } cases[] = {
        {"wall count -1", with([](Content &c) { c.wall_count = -1; }), "has -1 walls; 0 to 100 are allowed", false},
        {"wall count 101", with([](Content &c) { c.wall_count = 101; }), "has 101 walls; 0 to 100 are allowed", false},
        {"layer count -2", with([](Content &c) { c.layer_count = -2; }), "has -2 layers; 0 to 100 are allowed", false},
        {"layer count 101", with([](Content &c) { c.layer_count = 101; }), "has 101 layers; 0 to 100 are allowed",
         false},
        {"primary nx 0", with([](Content &c) { c.nx = 0; }),
         "primary grid of 0 x 2 samples; both counts must be at least 1", true},
        {"primary ny negative", with([](Content &c) { c.ny = -3; }),
         "primary grid of 3 x -3 samples; both counts must be at least 1", true},
        {"primary overflows int", with([](Content &c) { c.nx = 65536, c.ny = 65536; }),
         "primary grid of 65536 x 65536 samples is too large to load", true},
        {"primary byte count past 64 bits", with([](Content &c) { c.nx = 2147483647, c.ny = 2147483647; }),
         "primary grid of 2147483647 x 2147483647 samples is too large to load", true},
        {"primary just over 2 GiB", with([](Content &c) { c.nx = 23171, c.ny = 23171; }),
         "primary grid of 23171 x 23171 samples is too large to load", true},
        {"primary larger than the file", with([](Content &c) { c.nx = 10000, c.ny = 10000; }),
         "is truncated: primary grid of 10000 x 10000 samples runs past its end", true},
        {"layer nx 0", with([](Content &c) { c.layers[1].nx = 0; }),
         "layer 1 of 0 x 1 samples; both counts must be at least 1", false},
        {"layer ny negative", with([](Content &c) { c.layers[2].ny = -1; }),
         "layer 2 of 1 x -1 samples; both counts must be at least 1", false},
        {"layer overflows int", with([](Content &c) { c.layers[0].nx = 2000000000, c.layers[0].ny = 2; }),
         "layer 0 of 2000000000 x 2 samples is too large to load", false},
        {"layer larger than the file", with([](Content &c) { c.layers[2].nx = 1000, c.layers[2].ny = 1000; }),
         "is truncated: layer 2 of 1000 x 1000 samples runs past its end", false},
    };
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits. 23171 * 23171 samples of 4 bytes are
    // 2147580964 bytes, just over 2^31 = 2147483648. 10000 * 10000 samples take 400000000 bytes,
    // under that limit, so there the length of the file must decide.
    for (const auto &c : cases)
        for (Variant v : both_variants) {
            testhost::reset();
            DLL_SetModuleHandle(testhost::module_handle());
            const std::string what = std::string(c.what) + ", " + name_of(v);
            EXPECT_EQ(load(gridfile::encode(c.c, v)), 0) << what;
            const auto errors = testhost::texts("error");
            // Exactly one message is allowed: a refusal must not set off further complaints as the
            // load unwinds.
            ASSERT_EQ(errors.size(), 1u) << what << ": " << join(errors);
            // rfind with position 0 tests only the start of the text, so the message has to begin
            // with the file's name.
            EXPECT_EQ(errors[0].rfind("grid file " + path, 0), 0u) << what << ": " << errors[0];
            EXPECT_NE(errors[0].find(c.message), std::string::npos) << what << ": " << errors[0];
            EXPECT_EQ(errors[0].substr(errors[0].size() - 2), " \n") << what;
            if (c.allocates_nothing) {
                EXPECT_EQ(testhost::allocations(), 0) << what;
            }
            EXPECT_EQ(testhost::live_blocks(), 0) << what;
            expect_empty(*grid, what);
        }
}

TEST_F(GridFile, NonFiniteNumbersAndAZeroRadiusAreRefusedByName)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    const auto with = [](auto change) {
        Content c = rich_content();
        change(c);
        return c;
    };
    // The portable variant stores reals as floats, and NaN and infinity survive that conversion,
    // so each case holds for both variants. An infinite radius is refused even on a flat sea,
    // where a zero radius is allowed.
    const struct {
        const char *what;
        Content c;
        std::string message;
    } cases[] = {
        {"cell_x NaN", with([&](Content &c) { c.cell_x = nan; }), "cell_x is nan; it must be a finite number"},
        {"cell_y inf", with([&](Content &c) { c.cell_y = inf; }), "cell_y is inf; it must be a finite number"},
        {"inv_cell_x -inf", with([&](Content &c) { c.inv_cell_x = -inf; }), "inv_cell_x is -inf"},
        {"inv_cell_y NaN", with([&](Content &c) { c.inv_cell_y = nan; }), "inv_cell_y is nan"},
        {"offset_x inf", with([&](Content &c) { c.offset_x = inf; }), "offset_x is inf"},
        {"offset_y NaN", with([&](Content &c) { c.offset_y = nan; }), "offset_y is nan"},
        {"radius NaN", with([&](Content &c) { c.radius = nan; }), ": radius is nan"},
        {"radius inf on a flat sea", with([&](Content &c) { c.curvature = 0, c.radius = inf; }), ": radius is inf"},
        {"radius 0 with curvature", with([&](Content &c) { c.radius = 0; }),
         "radius is 0 with curvature 1; a curved surface needs a radius"},
        {"primary sample NaN", with([&](Content &c) { c.samples[4] = (float)nan; }),
         "primary grid sample (1, 1) is nan; heights must be finite numbers"},
        {"primary sample -inf", with([&](Content &c) { c.samples[2] = (float)-inf; }),
         "primary grid sample (2, 0) is -inf"},
        {"wall py inf", with([&](Content &c) { c.walls[1].py = inf; }), "wall 1 py is inf"},
        {"wall dx NaN", with([&](Content &c) { c.walls[0].dx = nan; }), "wall 0 dx is nan"},
        {"layer cell_x NaN", with([&](Content &c) { c.layers[1].cell_x = nan; }), "layer 1 cell_x is nan"},
        {"layer inv_cell_y inf", with([&](Content &c) { c.layers[0].inv_cell_y = inf; }), "layer 0 inv_cell_y is inf"},
        {"layer cos_angle NaN", with([&](Content &c) { c.layers[2].cos_angle = nan; }), "layer 2 cos_angle is nan"},
        {"layer sin_angle inf", with([&](Content &c) { c.layers[2].sin_angle = inf; }), "layer 2 sin_angle is inf"},
        {"layer offset_y NaN", with([&](Content &c) { c.layers[2].offset_y = nan; }), "layer 2 offset_y is nan"},
        {"layer sample inf", with([&](Content &c) { c.layers[0].samples[3] = (float)inf; }),
         "layer 0 sample (1, 1) is inf"},
        {"last layer's last sample NaN", with([&](Content &c) { c.layers[2].samples[2] = (float)nan; }),
         "layer 2 sample (0, 2) is nan"},
    };
    // The messages place a sample as (x, y): index 4 in rows of 3 is (4 % 3, 4 / 3) = (1, 1), and
    // index 2 of the 1 x 3 layer is (0, 2).
    for (const auto &c : cases)
        for (Variant v : both_variants) {
            testhost::reset();
            DLL_SetModuleHandle(testhost::module_handle());
            const std::string what = std::string(c.what) + ", " + name_of(v);
            EXPECT_EQ(load(gridfile::encode(c.c, v)), 0) << what;
            const auto errors = testhost::texts("error");
            ASSERT_EQ(errors.size(), 1u) << what << ": " << join(errors);
            EXPECT_EQ(errors[0].rfind("grid file " + path + ": ", 0), 0u) << what << ": " << errors[0];
            // The message must name the faulty field or sample, so a check that merely notices
            // some bad number does not pass.
            EXPECT_NE(errors[0].find(c.message), std::string::npos) << what << ": " << errors[0];
            EXPECT_EQ(errors[0].substr(errors[0].size() - 2), " \n") << what;
            EXPECT_EQ(testhost::live_blocks(), 0) << what;
            expect_empty(*grid, what);
        }

    // A zero radius is only a fault where the surface is curved.
    for (int curvature : {0, 2}) {
        // Curvature 2 behaves like 0 here: of the three values tried, only 1 makes a zero radius a
        // fault.
        Content c = rich_content();
        c.curvature = curvature;
        c.radius = 0;
        for (Variant v : both_variants) {
            testhost::clear_messages();
            ASSERT_EQ(load(gridfile::encode(c, v)), 1) << curvature << " " << name_of(v);
            expect_record(*grid, c, v);
            EXPECT_TRUE(testhost::messages().empty());
            release_grid_arrays(grid.get());
        }
    }
}

TEST_F(GridFile, GridsLargerThanOneReadSliceLoadExactlyAndAreCheckedThroughout)
{
    // 74 601 samples: more than one slice of the reader, and not a whole
    // number of its vector steps. Every bit pattern must come through both
    // variants unchanged, and a bad value anywhere must be found.
    Content c;
    c.nx = 307;
    c.ny = 243;
    c.samples.resize((size_t)c.nx * c.ny);
    // The product is cut to 32 bits, which scatters neighbouring indices over all bytes. The mask
    // clears the highest and the lowest exponent bit, so no sample is infinite or NaN, while the
    // sign and fraction bits stay free.
    for (size_t i = 0; i < c.samples.size(); ++i) {
        // Every byte position takes many values; subnormals and -0 included.
        const uint32_t bits = (uint32_t)(i * 2654435761u) & 0xBF7FFFFFu;  // never all exponent bits
        std::memcpy(&c.samples[i], &bits, 4);
    }
    // Set after the loop so that negative zero and a subnormal are present whatever the formula
    // gives.
    c.samples[0] = -0.0f;
    c.samples[1] = 1e-42f;
    for (Variant v : both_variants) {
        ASSERT_EQ(load(gridfile::encode(c, v)), 1) << name_of(v) << ": " << join(testhost::texts("error"));
        // The bits are compared because == takes -0 and 0 for equal and would miss a lost sign.
        for (size_t i = 0; i < c.samples.size(); ++i)
            ASSERT_EQ(std::memcmp(&grid->samples[i], &c.samples[i], 4), 0) << name_of(v) << " sample " << i;
        release_grid_arrays(grid.get());
    }
    // The indices cover the start, both sides of 65536 = 2^16, the middle of the rest and the last
    // two samples, where a check that works in blocks could skip a remainder.
    const struct {
        size_t index;
        float value;
    } bad[] = {{5, std::nanf("")},     {65535, HUGE_VALF}, {65536, -HUGE_VALF},
               {70000, std::nanf("")}, {74599, HUGE_VALF}, {74600, std::nanf("")}};
    for (const auto &b : bad) {
        ASSERT_LT(b.index, c.samples.size());
        // The fault goes into a copy, so each case has exactly one bad sample.
        Content broken = c;
        broken.samples[b.index] = b.value;
        for (Variant v : both_variants) {
            testhost::reset();
            DLL_SetModuleHandle(testhost::module_handle());
            EXPECT_EQ(load(gridfile::encode(broken, v)), 0) << b.index << " " << name_of(v);
            const auto errors = testhost::texts("error");
            ASSERT_EQ(errors.size(), 1u) << b.index << " " << name_of(v);
            // Rows are 307 samples long: index 65536 is (145, 213), as 213 * 307 + 145 = 65536,
            // and the last index, 74600, is (306, 242).
            const std::string at = "primary grid sample (" + std::to_string(b.index % 307) + ", " +
                                   std::to_string(b.index / 307) + ")";
            EXPECT_NE(errors[0].find(at), std::string::npos) << errors[0];
            EXPECT_EQ(testhost::live_blocks(), 0);
            expect_empty(*grid, std::to_string(b.index));
        }
    }
}

TEST_F(GridFile, HundredWallsAndLayersFit)
{
    // One hundred is the largest count accepted; the test of the counts shows that 101 is refused.
    Content c;
    for (int j = 0; j < 100; ++j)
        c.walls.push_back(Wall{(double)j, -1.0 * j, 0.0, 1.0});
    for (int i = 0; i < 100; ++i) {
        Layer l;
        // Each layer holds its own index as its sample, so layers stored in the wrong order or
        // over one another are noticed.
        l.samples = {(float)i};
        // Runs through the modes 0 to 4 again and again.
        l.mode = i % 5;
        c.layers.push_back(l);
    }
    for (Variant v : both_variants) {
        ASSERT_EQ(load(gridfile::encode(c, v)), 1) << name_of(v) << ": " << join(testhost::texts("error"));
        expect_record(*grid, c, v);
        release_grid_arrays(grid.get());
    }
}

TEST_F(GridFile, MissingFileAsksForARefresh)
{
    const std::string missing = temp_path("absent.ktg");
    // Removes what an earlier run may have left, so that the open is sure to fail. The result does
    // not matter, as the file is normally absent.
    std::remove(missing.c_str());
    EXPECT_EQ(read_grid_file(grid.get(), missing.c_str()), 0);
    // Both messages are expected, in this order and with nothing else.
    EXPECT_EQ(testhost::texts("error"),
              (std::vector<std::string>{"unable to open file " + missing + "\n", "try refreshing the scene! \n"}));
}

TEST_F(GridFile, AllocationFailuresNameTheGrid)
{
    const Content c = rich_content();
    // Allocations count from 1, the primary samples first and then the layers in order: the second
    // is layer 0 with 2 x 2 samples, the fourth layer 2 with 1 x 3. The wording is the same for
    // layers, so only the size tells them apart.
    const struct {
        long failing;
        const char *message;
    } cases[] = {
        {1, "unable to allocate primary grid array 3 2 \n"},
        {2, "unable to allocate primary grid array 2 2 \n"},
        {4, "unable to allocate primary grid array 1 3 \n"},
    };
    for (const auto &f : cases)
        for (Variant v : both_variants) {
            testhost::reset();
            DLL_SetModuleHandle(testhost::module_handle());
            // Armed after the reset and just before the load, so the number counts this load's own
            // allocations.
            testhost::fail_allocation(f.failing);
            EXPECT_EQ(load(gridfile::encode(c, v)), 0) << f.message;
            EXPECT_EQ(testhost::texts("error"), std::vector<std::string>{f.message}) << name_of(v);
            // When the fourth allocation fails, three blocks are already held, and all of them
            // must be given back.
            EXPECT_EQ(testhost::live_blocks(), 0) << f.message;
            expect_empty(*grid, f.message);
        }
}

TEST_F(GridFile, NativeBodyFromAnOpenFile)
{
    const Content c = rich_content();
    path = write_temp_file("body.ktg", gridfile::encode(c, Variant::native));
    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // The body reader starts behind the magic, so the caller has to skip those 4 bytes first; from
    // the file's start each field would be read 4 bytes too early.
    ASSERT_EQ(std::fseek(file, 4, SEEK_SET), 0);
    ASSERT_EQ(read_grid_native(file, grid.get(), path.c_str()), 1);
    expect_record(*grid, c, Variant::native);
}

TEST_F(GridFile, ReleaseTwiceReleasesOnce)
{
    ASSERT_EQ(load(gridfile::encode(rich_content(), Variant::portable)), 1);
    // The first release must also clear the record. If the pointers stayed, the second would hand
    // the same blocks back and be counted as a bad release.
    release_grid_arrays(grid.get());
    release_grid_arrays(grid.get());
    EXPECT_EQ(testhost::live_blocks(), 0);
    EXPECT_EQ(testhost::bad_releases(), 0);
    expect_empty(*grid, "after release");
}
