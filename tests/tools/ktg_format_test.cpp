// Wave-height grid files: both variants' layouts, round trips, and refusals.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "support/host_test.h"
#include "tools/ktg_format.h"

using namespace zel::tools;

namespace {

// Checks the wave-height grid codec in both layouts: encode_ktg must put known values at known
// offsets, reading must give the same grid back, and both directions must refuse bad counts with a
// ToolError. The native layout is little-endian with double reals, the portable one big-endian
// with single-precision reals. Most tests share one sample grid, and its 6 samples, 2 walls and 2
// layers fix the offsets and sizes written out below, so a change to it means working those out
// again.
KtgGrid sample_grid()
{
    KtgGrid g;
    g.nx = 3;
    g.ny = 2;
    g.cell_x = 0.5, g.cell_y = 0.25;
    // The inverses have to agree with the cell sizes by hand: 1 / 0.5 = 2 and 1 / 0.25 = 4.
    g.inv_cell_x = 2.0, g.inv_cell_y = 4.0;
    g.offset_x = 0.75, g.offset_y = -1.5;
    g.periodic_x = 1, g.periodic_y = 0;
    g.curvature = 1;
    g.radius = 6.4e6;
    // The count must equal nx * ny = 6, or encode_ktg refuses the grid.
    g.samples = {0.1f, -0.2f, 0.3f, 1.5f, -2.5f, 3.25f};
    g.walls = {{1.0, 2.0, 0.6, 0.8}, {-3.0, 0.0, 1.0, 0.0}};
    KtgLayer add;
    add.nx = 2, add.ny = 2, add.wrap = 1, add.mode = LAYER_ADD_GRID;
    add.cell_x = 2, add.cell_y = 3, add.inv_cell_x = 0.5, add.inv_cell_y = 1.0 / 3.0;
    add.rotate = 1, add.cos_angle = 0.6, add.sin_angle = 0.8, add.offset_x = 5, add.offset_y = -7;
    add.samples = {1, 2, 3, 4};
    KtgLayer radial;
    radial.nx = 4, radial.ny = 1, radial.mode = LAYER_MUL_RADIAL, radial.cell_x = 0.25, radial.inv_cell_x = 4;
    radial.samples = {1.0f, 0.75f, 0.5f, 0.25f};
    g.layers = {add, radial};
    return g;
}

// Integer and float fields must match exactly in both variants; the tolerance is for fields held
// as doubles, which the portable variant rounds. List sizes are asserted before the loops, so a
// short list stops the comparison instead of being indexed past its end.
void expect_same(const KtgGrid &a, const KtgGrid &b, double tol)
{
    EXPECT_EQ(a.nx, b.nx);
    EXPECT_EQ(a.ny, b.ny);
    for (auto [x, y] : {std::pair{a.cell_x, b.cell_x},
                        {a.cell_y, b.cell_y},
                        {a.inv_cell_x, b.inv_cell_x},
                        {a.inv_cell_y, b.inv_cell_y},
                        {a.offset_x, b.offset_x},
                        {a.offset_y, b.offset_y},
                        {a.radius, b.radius}})
        EXPECT_NEAR(x, y, tol * std::fabs(y));
    EXPECT_EQ(a.periodic_x, b.periodic_x);
    EXPECT_EQ(a.periodic_y, b.periodic_y);
    EXPECT_EQ(a.curvature, b.curvature);
    EXPECT_EQ(a.samples, b.samples);
    ASSERT_EQ(a.walls.size(), b.walls.size());
    for (std::size_t i = 0; i < a.walls.size(); ++i) {
        EXPECT_NEAR(a.walls[i].px, b.walls[i].px, tol * std::fabs(b.walls[i].px));
        EXPECT_NEAR(a.walls[i].dy, b.walls[i].dy, tol);
    }
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (std::size_t i = 0; i < a.layers.size(); ++i) {
        const KtgLayer &p = a.layers[i], &q = b.layers[i];
        EXPECT_EQ(p.nx, q.nx);
        EXPECT_EQ(p.ny, q.ny);
        EXPECT_EQ(p.wrap, q.wrap);
        EXPECT_EQ(p.mode, q.mode);
        EXPECT_EQ(p.rotate, q.rotate);
        EXPECT_NEAR(p.inv_cell_y, q.inv_cell_y, tol);
        EXPECT_NEAR(p.sin_angle, q.sin_angle, tol);
        // The first layer's offset is -7, so the absolute tolerance is multiplied by 7 to allow
        // the same relative error.
        EXPECT_NEAR(p.offset_y, q.offset_y, tol * 7);
        EXPECT_EQ(p.samples, q.samples);
    }
}

// Builds the value from an integer, so the result does not depend on the host's byte order, and
// copies the bits with memcpy because reading them through a cast pointer would be undefined.
double le_double_at(const Bytes &b, std::size_t at)
{
    const std::uint64_t bits = load_le64(&b[at]);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
float be_float_at(const Bytes &b, std::size_t at)
{
    const std::uint32_t bits = load_be32(&b[at]);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

}  // namespace

TEST(KtgFormat, NativeFieldsSitAtTheirOffsets)
{
    const KtgGrid g = sample_grid();
    const Bytes b = encode_ktg(g, KtgVariant::native);
    // The magic is 0x11F6, or 4598, low byte first. The portable variant uses 0x11F7 with the high
    // byte first.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0xF6, 0x11, 0x00, 0x00}));
    EXPECT_EQ(load_le32(&b[4]), 3u);
    EXPECT_EQ(load_le32(&b[8]), 2u);
    // Fields follow each other without padding: three 4-byte integers and two 8-byte cell sizes
    // come first, 12 + 16 = 28. Four more reals reach 60, three flags reach 72, and the radius
    // ends the header at 80.
    EXPECT_EQ(le_double_at(b, 28), 2.0);   // inv_cell_x
    EXPECT_EQ(le_double_at(b, 52), -1.5);  // offset_y
    EXPECT_EQ(load_le32(&b[68]), 1u);      // curvature
    EXPECT_EQ(le_double_at(b, 72), 6.4e6);
    float first;
    const std::uint32_t bits = load_le32(&b[80]);
    std::memcpy(&first, &bits, 4);
    EXPECT_EQ(first, 0.1f);
    // Header 80, samples, wall count and walls, layer count, then two layer headers of 84 bytes.
    EXPECT_EQ(b.size(), 80u + 6 * 4 + 4 + 2 * 32 + 4 + 84 + 4 * 4 + 84 + 4 * 4);
    EXPECT_EQ(ktg_encoded_bytes(g, KtgVariant::native), b.size());  // what the shared layout says
}

TEST(KtgFormat, PortableFieldsSitAtTheirOffsets)
{
    const KtgGrid g = sample_grid();
    const Bytes b = encode_ktg(g, KtgVariant::portable);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x00, 0x00, 0x11, 0xF7}));
    EXPECT_EQ(load_be32(&b[8]), 2u);
    // The same order with 4-byte reals: 12 + 2 * 4 = 20 here, and the header ends at 52 instead of
    // 80.
    EXPECT_EQ(be_float_at(b, 20), 2.0f);  // inv_cell_x
    EXPECT_EQ(be_float_at(b, 32), -1.5f);
    EXPECT_EQ(load_be32(&b[44]), 1u);
    EXPECT_EQ(be_float_at(b, 48), 6.4e6f);
    EXPECT_EQ(be_float_at(b, 52), 0.1f);
    // A wall is four reals, so 16 bytes here against 32 in the native file. A layer header is five
    // integers and eight reals: 20 + 32 = 52, against 20 + 64 = 84. The whole file comes to 252
    // bytes.
    EXPECT_EQ(b.size(), 52u + 6 * 4 + 4 + 2 * 16 + 4 + 52 + 4 * 4 + 52 + 4 * 4);
    EXPECT_EQ(ktg_encoded_bytes(g, KtgVariant::portable), b.size());
}

TEST(KtgFormat, BothVariantsRoundTrip)
{
    const KtgGrid g = sample_grid();
    for (KtgVariant v : {KtgVariant::native, KtgVariant::portable}) {
        SCOPED_TRACE(variant_name(v));
        const std::string path = temp_path(std::string(variant_name(v)) + ".ktg");
        write_ktg(path, g, v);
        // The reader is not told the variant; it has to recognise it from the file and report it
        // in back.variant.
        const KtgGrid back = read_ktg(path);
        EXPECT_EQ(back.variant, v);
        // Portable reals are single precision.
        expect_same(back, g, v == KtgVariant::native ? 0.0 : 1e-7);
    }
}

TEST(KtgFormat, EmptyWallAndLayerListsRoundTrip)
{
    // The smallest grid, one sample, with both lists left empty: zero is a valid count for walls
    // and layers, though not for nx or ny.
    KtgGrid g;
    g.nx = g.ny = 1;
    g.samples = {4.0f};
    const Bytes b = encode_ktg(g, KtgVariant::native);
    const KtgGrid back = parse_ktg(b.data(), b.size(), "t");
    EXPECT_TRUE(back.walls.empty());
    EXPECT_TRUE(back.layers.empty());
    EXPECT_EQ(back.samples, g.samples);
}

TEST(KtgFormat, EveryTruncationIsRefused)
{
    // From memory, and from a file, which the reader takes piece by piece.
    const std::string path = temp_path("cut.ktg");
    for (KtgVariant v : {KtgVariant::native, KtgVariant::portable}) {
        const Bytes b = encode_ktg(sample_grid(), v);
        // Starts at the empty file and stops one byte short of the whole one, so cuts inside a
        // field are covered as well as cuts between fields.
        for (std::size_t n = 0; n < b.size(); ++n) {
            for (bool from_file : {false, true}) {
                try {
                    if (from_file) {
                        write_file(path, Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)));
                        read_ktg(path);
                    } else {
                        parse_ktg(b.data(), n, "cut.ktg");
                    }
                    ADD_FAILURE() << variant_name(v) << " prefix of " << n << " bytes accepted";
                } catch (const ToolError &e) {
                    // The reason is checked too: a cut must be reported as such and not as a bad
                    // count made of missing bytes.
                    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << n << ": " << e.what();
                    EXPECT_NE(std::string(e.what()).find("cut.ktg"), std::string::npos) << n << ": " << e.what();
                }
            }
        }
    }
}

TEST(KtgFormat, RefusesCountsOutsideTheFormat)
{
    struct Case {
        const char *name;
        std::size_t native_offset;  // the int32 field to overwrite
        std::int32_t value;
        const char *message;
    };
    // sample_grid: 6 samples end at 104; walls count at 104; layers count at 104 + 4 + 64 = 172; first layer nx at 176.
    const Case cases[] = {
        {"wrong magic", 0, 4599, "not a wave-height grid"},
        {"negative nx", 4, -3, "not positive"},
        {"zero ny", 8, 0, "not positive"},
        {"oversized grid", 4, 0x40000000, "more than"},
        {"negative wall count", 104, -1, "outside 0 to 100"},
        {"101 walls", 104, 101, "outside 0 to 100"},
        {"negative layer count", 172, -5, "outside 0 to 100"},
        {"101 layers", 172, 101, "outside 0 to 100"},
        {"layer nx zero", 176, 0, "not positive"},
        {"layer ny huge", 180, 0x7FFFFFFF, "more than"},
    };
    const Bytes good = encode_ktg(sample_grid(), KtgVariant::native);
    // These three guard the offsets in the table. If sample_grid changes shape, the test stops
    // here instead of overwriting some other field and failing for a confusing reason.
    ASSERT_EQ(load_le32(&good[104]), 2u);
    ASSERT_EQ(load_le32(&good[172]), 2u);
    ASSERT_EQ(load_le32(&good[176]), 2u);
    for (const Case &c : cases) {
        Bytes b = good;
        // Stores the value low byte first, as the native layout does. The cast to unsigned keeps
        // the shifts well defined for negative values: -3 becomes FD FF FF FF at offsets 4 to 7.
        for (int i = 0; i < 4; ++i)
            b[c.native_offset + i] = static_cast<unsigned char>(std::uint32_t(c.value) >> (8 * i));
        try {
            parse_ktg(b.data(), b.size(), "bad.ktg");
            ADD_FAILURE() << c.name << " accepted";
        } catch (const ToolError &e) {
            // The message shows which check refused the file. In the oversized case nx * ny is
            // 0x40000000 * 2 = 2^31, one more than an int32 holds, and it must be refused as too
            // many samples, not as a negative number.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(KtgFormat, MagicMustMatchItsByteOrder)
{
    // Each start is a valid number in the wrong byte order: the native 0x11F6 written high byte
    // first, then the portable 0x11F7 written low byte first.
    for (const Bytes &start : {Bytes{0x00, 0x00, 0x11, 0xF6}, Bytes{0xF7, 0x11, 0x00, 0x00}}) {
        Bytes b = encode_ktg(sample_grid(), KtgVariant::native);
        std::copy(start.begin(), start.end(), b.begin());
        EXPECT_THROW(parse_ktg(b.data(), b.size(), "t"), ToolError);
    }
}

TEST(KtgFormat, WriterRefusesWhatTheFormatCannotHold)
{
    struct Case {
        const char *name;
        KtgVariant variant;
        void (*spoil)(KtgGrid &);
    };
    const Case cases[] = {
        {"sample count", KtgVariant::native, [](KtgGrid &g) { g.samples.pop_back(); }},
        {"zero width", KtgVariant::native, [](KtgGrid &g) { g.nx = 0; }},
        {"101 walls", KtgVariant::native, [](KtgGrid &g) { g.walls.resize(101); }},
        {"101 layers", KtgVariant::native, [](KtgGrid &g) { g.layers.resize(101, g.layers[1]); }},
        {"layer samples", KtgVariant::native, [](KtgGrid &g) { g.layers[0].samples.push_back(1); }},
        {"real beyond float", KtgVariant::portable, [](KtgGrid &g) { g.radius = 1e39; }},
    };
    for (const Case &c : cases) {
        // A fresh valid grid for each case, so the one spoiled field is what causes the refusal.
        KtgGrid g = sample_grid();
        c.spoil(g);
        EXPECT_THROW(encode_ktg(g, c.variant), ToolError) << c.name;
    }
    // The same radius that the portable case refuses, since a float ends near 3.4e38. Accepting it
    // here shows that the limit belongs to the variant and not to the radius.
    KtgGrid big = sample_grid();
    big.radius = 1e39;  // fine as a double
    EXPECT_NO_THROW(encode_ktg(big, KtgVariant::native));
}

TEST(KtgFormat, FrameNamesHaveAtLeastFourDigits)
{
    EXPECT_EQ(ktg_frame_name("sea", 7), "sea.0007.ktg");
    // Four digits is a minimum width, so a longer number is kept whole, and the folder part passes
    // through unchanged.
    EXPECT_EQ(ktg_frame_name("dir/sea", 12345), "dir/sea.12345.ktg");
    EXPECT_EQ(ktg_frame_name("sea", 0), "sea.0000.ktg");
}
