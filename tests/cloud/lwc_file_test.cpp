// Density file reader: placement, decoding, and every way a file can be
// wrong, against files the tests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <cstring>

#include "cloud/lwc_file.h"
#include "framework/byte_order.h"
#include "cloud_test_support.h"
#include "support/host_test.h"

using cloudtest::codes_for;
using cloudtest::decoded;
using cloudtest::lwc_bytes;

namespace {

// Writes binary density files to temporary paths, reads them back through read_lwc_file and
// compares the nodes, the reported range and the error messages with what the bytes call for. A
// Grid starts out full of this sentinel, so a test can tell a node the reader cleared to zero from
// one it never wrote, and a refused read can be shown to have left the grid alone. Expected
// densities come from the support function decoded, or from a small file read first. Later tests
// cross the reader's chunk and streaming sizes, call the decoders directly and make an allocation
// fail.
const float kSentinel = -7.25f;

struct Grid {
    int n[3];
    std::vector<float> v;
    Grid(int n0, int n1, int n2) : n{n0, n1, n2}, v((size_t)n0 * n1 * n2, kSentinel) {}
    // The last index runs fastest: in a 3 x 4 x 5 grid, node (1, 2, 3) is element (1 * 4 + 2) * 5
    // + 3 = 33. The reader fills the same flat array, so this order is part of what the tests
    // check.
    float at(int i, int j, int k) const { return v[((size_t)i * n[1] + j) * n[2] + k]; }
    // Compares exactly, which works because -7.25 has an exact float value and nothing is computed
    // from it.
    bool untouched() const
    {
        for (float f : v)
            if (f != kSentinel)
                return false;
        return true;
    }
};

struct Read {
    int ok;
    double lo = -99, hi = -99;
};

// The grid's own dimensions are passed as the declared size, so a test sets up a mismatch by
// giving the file other counts than the Grid. The -99 defaults of lo and hi stay visible if the
// reader does not set them.
Read read(const std::string &path, Grid &g)
{
    Read r{0};
    r.ok = read_lwc_file(path.c_str(), g.v.data(), g.n[0], g.n[1], g.n[2], &r.lo, &r.hi);
    return r;
}

}  // namespace

class LwcFile : public HostTest {};

TEST_F(LwcFile, DecodersReadTheBytesMostSignificantFirst)
{
    const struct {
        unsigned char b[4];
        int32_t expected;
    } ints[] = {{{0x00, 0x00, 0x00, 0x40}, 64},
                {{0x01, 0x02, 0x03, 0x04}, 0x01020304},
                {{0xFF, 0xFF, 0xFF, 0xFE}, -2},
                {{0x80, 0x00, 0x00, 0x00}, INT32_MIN}};
    for (const auto &c : ints) {
        // Copying the bytes keeps them in file order in memory, as a read from disk would. On a
        // little-endian host the bytes 01 02 03 04 load as 0x04030201, and the decoder has to turn
        // that into 0x01020304.
        uint32_t raw;
        std::memcpy(&raw, c.b, 4);
        int32_t got;
        decode_be_int32(raw, &got);
        EXPECT_EQ(got, c.expected);
    }
    const struct {
        unsigned char b[2];
        int16_t expected;
    } shorts[] = {{{0x80, 0x00}, -32768}, {{0x7F, 0xFF}, 32767}, {{0x00, 0x01}, 1}, {{0xFF, 0xFE}, -2}};
    for (const auto &c : shorts) {
        uint16_t raw;
        std::memcpy(&raw, c.b, 2);
        int16_t got;
        decode_be_int16(raw, &got);
        EXPECT_EQ(got, c.expected);
    }
    const struct {
        unsigned char b[4];
        float expected;
    } floats[] = {{{0x3F, 0x80, 0x00, 0x00}, 1.0f},
                  {{0xC0, 0x20, 0x00, 0x00}, -2.5f},
                  {{0x00, 0x00, 0x00, 0x00}, 0.0f}};
    for (const auto &c : floats) {
        uint32_t raw;
        std::memcpy(&raw, c.b, 4);
        float got;
        decode_be_float32(raw, &got);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(LwcFile, AFileOfTheDeclaredSizeFillsTheWholeGrid)
{
    // Every sample a different code, so a wrong order or offset shows.
    const auto code = [](int i, int j, int k) { return (int16_t)(-30000 + 2000 * i + 300 * j + 7 * k); };
    // Along k the codes grow by at most 28, less than one j step of 300; j and k together add at
    // most 928, less than one i step of 2000. So no two of the 60 samples share a code.
    const std::string path = write_temp_file("exact.lwc", lwc_bytes(3, 4, 5, 0.5f, 2.5f, codes_for(3, 4, 5, code)));
    Grid g(3, 4, 5);
    const Read r = read(path, g);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.lo, 0.5);
    EXPECT_EQ(r.hi, 2.5);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 5; ++k)
                EXPECT_FLOAT_EQ(g.at(i, j, k), (float)decoded(code(i, j, k), 0.5, 2.5)) << i << "," << j << "," << k;
    EXPECT_TRUE(testhost::texts("error").empty());
}

TEST_F(LwcFile, ASmallerFileIsCentredAndTheRestIsZero)
{
    // Declared d nodes on one axis, f in the file: offset (d - f) / 2.
    const struct {
        // The halving rounds down, so an odd surplus leaves its extra empty node at the far end:
        // 10 declared and 7 in the file give offset 1, which covers nodes 1 to 7 and leaves 0, 8
        // and 9 to be zeroed.
        int axis, declared, in_file, offset;
    } cases[] = {{0, 10, 7, 1}, {1, 10, 7, 1}, {2, 10, 7, 1}, {2, 6, 3, 1}, {1, 5, 1, 2}, {0, 4, 4, 0}};
    for (const auto &c : cases) {
        // The two other axes match the file, so their offset is 0 and the axis under test alone
        // decides which nodes are covered.
        int declared[3] = {2, 3, 2}, in_file[3] = {2, 3, 2};
        declared[c.axis] = c.declared;
        in_file[c.axis] = c.in_file;
        const std::string path = write_temp_file("small.lwc",
                                                 lwc_bytes(in_file[0], in_file[1], in_file[2], 0.0f, 1.0f,
                                                           codes_for(in_file[0], in_file[1], in_file[2],
                                                                     [](int, int, int) { return (int16_t)32767; })));
        Grid g(declared[0], declared[1], declared[2]);
        ASSERT_EQ(read(path, g).ok, 1);
        for (int i = 0; i < declared[0]; ++i)
            for (int j = 0; j < declared[1]; ++j)
                for (int k = 0; k < declared[2]; ++k) {
                    const int idx[3] = {i, j, k};
                    const int p = idx[c.axis];
                    const bool covered = p >= c.offset && p < c.offset + c.in_file;
                    EXPECT_EQ(g.at(i, j, k), covered ? 1.0f : 0.0f)
                        << "axis " << c.axis << " declared " << c.declared << " file " << c.in_file << " node " << p;
                }
    }
}

TEST_F(LwcFile, CodesSpanTheRangeEvenWhenItIsInverted)
{
    const struct {
        float lo, hi;
    } ranges[] = {{0.0f, 1.0f}, {-3.0f, 5.0f}, {2.0f, -1.0f}, {1e-3f, 1e-3f}};
    for (const auto &range : ranges) {
        const std::vector<int16_t> codes = {-32768, 0, 32767};
        const std::string path = write_temp_file("codes.lwc", lwc_bytes(1, 1, 3, range.lo, range.hi, codes));
        Grid g(1, 1, 3);
        ASSERT_EQ(read(path, g).ok, 1);
        EXPECT_EQ(g.at(0, 0, 0), range.lo) << "code -32768 is exactly the minimum";
        EXPECT_FLOAT_EQ(g.at(0, 0, 2), range.hi);
        // Code -32768 is step 0 and 32767 is step 65535, so code 0 is step 32768, just past
        // halfway. For the range -3 to 5 that is -3 + 8 * 32768 / 65535, about 1.00006 instead of
        // 1.
        const double mid = range.lo + (range.hi - range.lo) * 32768.0 / 65535.0;
        EXPECT_FLOAT_EQ(g.at(0, 0, 1), (float)mid);
        // With equal ends every code decodes to the same value, so there is no middle to tell
        // apart.
        if (range.lo != range.hi) {
            EXPECT_NE(g.at(0, 0, 1), (float)(0.5 * (range.lo + range.hi))) << "code 0 is a little past the middle";
        }
    }
}

TEST_F(LwcFile, BytesAfterTheLastSampleAreIgnored)
{
    auto bytes = lwc_bytes(2, 1, 2, 0.0f, 4.0f, {-32768, -32768, 32767, 32767});
    // The first two extra bytes would read as code 32767, the maximum. A reader that located its
    // samples from the end of the file would therefore put wrong values into the first nodes.
    bytes.insert(bytes.end(), {0x7F, 0xFF, 0x12, 0x34, 0x56});
    const std::string path = write_temp_file("trailing.lwc", bytes);
    Grid g(2, 1, 2);
    ASSERT_EQ(read(path, g).ok, 1);
    EXPECT_EQ(g.at(0, 0, 0), 0.0f);
    EXPECT_EQ(g.at(0, 0, 1), 0.0f);
    EXPECT_FLOAT_EQ(g.at(1, 0, 0), 4.0f);
    EXPECT_FLOAT_EQ(g.at(1, 0, 1), 4.0f);
    EXPECT_TRUE(testhost::texts("error").empty());
}

TEST_F(LwcFile, AFileTooLargeOnOneAxisIsRefusedWithThreeMessages)
{
    // Declared 4 x 4 x 4; each file is larger on one axis only and has
    // fewer samples in total.
    const struct {
        // Five samples would fit easily among the 64 declared, so comparing totals is not enough:
        // the reader has to compare axis by axis.
        int nx, ny, nz;
        const char *size_line;
    } cases[] = {{5, 1, 1, "file size   5 x  1  x 1 \n"},
                 {1, 5, 1, "file size   1 x  5  x 1 \n"},
                 {1, 1, 5, "file size   1 x  1  x 5 \n"}};
    for (const auto &c : cases) {
        // Messages pile up across reads, so each case starts from an empty list; otherwise the
        // exact comparison below would also see those of the case before.
        testhost::clear_messages();
        const std::string path =
            write_temp_file("large.lwc",
                            lwc_bytes(c.nx, c.ny, c.nz, 0.0f, 1.0f,
                                      codes_for(c.nx, c.ny, c.nz, [](int, int, int) { return (int16_t)0; })));
        Grid g(4, 4, 4);
        EXPECT_EQ(read(path, g).ok, 0);
        EXPECT_TRUE(g.untouched());
        const std::vector<std::string> expected = {"binary input file  " + path + " not of correct size \n",
                                                   c.size_line, "cloud size  4 x 4 x 4 \n"};
        EXPECT_EQ(testhost::texts("error"), expected);
    }
}

TEST_F(LwcFile, NonPositiveCountsAreRefused)
{
    const struct {
        // None of these counts exceeds the declared 4, so the check for too large a file would let
        // them through; they need a test of their own. The product of the last case is -125, while
        // that of the first is 0.
        int32_t nx, ny, nz;
    } cases[] = {{0, 2, 2}, {2, -1, 2}, {2, 2, INT32_MIN}, {-5, -5, -5}};
    for (const auto &c : cases) {
        testhost::clear_messages();
        const std::string path = write_temp_file("negative.lwc",
                                                 lwc_bytes(c.nx, c.ny, c.nz, 0.0f, 1.0f, {1, 2, 3, 4}));
        Grid g(4, 4, 4);
        EXPECT_EQ(read(path, g).ok, 0);
        EXPECT_TRUE(g.untouched());
        const auto errors = testhost::texts("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("must be 1 or more"), std::string::npos) << errors[0];
    }
}

TEST_F(LwcFile, AMissingFileGivesTwoMessages)
{
    const std::string path = temp_path("nowhere.lwc");
    Grid g(2, 2, 2);
    EXPECT_EQ(read(path, g).ok, 0);
    EXPECT_TRUE(g.untouched());
    const std::vector<std::string> expected = {path + " can't be read \n", "try refreshing the scene! \n"};
    EXPECT_EQ(testhost::texts("error"), expected);
}

TEST_F(LwcFile, ATruncatedFileIsRefusedWhereverItEnds)
{
    const auto full = lwc_bytes(3, 2, 4, -1.0f, 1.0f, codes_for(3, 2, 4, [](int i, int j, int k) {
                                    return (int16_t)(100 * i + 10 * j + k);
                                }));
    ASSERT_EQ(full.size(), 20u + 2u * 24u);
    const struct {
        // The header takes 20 bytes and a sample two, and only whole samples count. A cut at 30
        // leaves 10 bytes, hence 5 samples; at 21 a lone byte makes 0; at 67, one short of the
        // full 68, 47 bytes hold 23 samples and half of the last.
        size_t length;
        const char *says;
    } cuts[] = {{0, "ends inside its header"},      {3, "ends inside its header"},
                {12, "ends inside its header"},     {17, "ends inside its header"},
                {20, "ends after 0 of 24 samples"}, {21, "ends after 0 of 24 samples"},
                {30, "ends after 5 of 24 samples"}, {full.size() - 1, "ends after 23 of 24 samples"}};
    for (const auto &cut : cuts) {
        testhost::clear_messages();
        const std::string path =
            write_temp_file("cut.lwc", std::vector<unsigned char>(full.begin(), full.begin() + (long)cut.length));
        // Nothing is asserted about the grid's contents after a cut, unlike for the size refusals,
        // so do not rely on this test for what a truncated read leaves there.
        Grid g(3, 2, 4);
        EXPECT_EQ(read(path, g).ok, 0) << cut.length << " bytes";
        const auto errors = testhost::texts("error");
        ASSERT_EQ(errors.size(), 1u) << cut.length << " bytes";
        EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(cut.says), std::string::npos) << errors[0];
    }
    // The control case: the same bytes uncut are accepted, so the refusals above come from the
    // cuts and not from the content.
    const std::string path = write_temp_file("whole.lwc", full);
    Grid g(3, 2, 4);
    EXPECT_EQ(read(path, g).ok, 1) << "the uncut file reads";
}

TEST_F(LwcFile, ReadsLargeRowsInPieces)
{
    // Rows longer than two of the reader's chunks: the samples either side
    // of each chunk's end, and the last of each row, land in place.
    const int c = LWC_READ_CHUNK_CODES, nz = 2 * c + 1000;
    const auto code = [](int i, int, int k) { return (int16_t)((k * 37 + i * 1009) % 65536 - 32768); };
    // Neighbouring samples in a row differ by 37 modulo 65536, so a piece that lands one node
    // early or late gives other values.
    const std::string path = write_temp_file("long.lwc", lwc_bytes(2, 1, nz, 0.0f, 1.0f, codes_for(2, 1, nz, code)));
    Grid g(2, 1, nz);
    ASSERT_EQ(read(path, g).ok, 1);
    // Sample s of the file is node (s / nz, s % nz).
    for (long long s : {0LL, 1LL, (long long)c - 1, (long long)c, 2LL * c - 1, 2LL * c, (long long)nz - 1,
                        (long long)nz, 3LL * c - 1, 3LL * c, 4LL * c - 1, 4LL * c, 2LL * nz - 1}) {
        // Row 1 starts at sample nz = 2c + 1000, so the later chunk ends fall inside it: sample 3c
        // is node (1, c - 1000). Chunks therefore need not line up with rows.
        const int i = (int)(s / nz), k = (int)(s % nz);
        EXPECT_FLOAT_EQ(g.at(i, 0, k), (float)decoded(code(i, 0, k), 0.0, 1.0)) << "sample " << s;
    }
}

TEST_F(LwcFile, ARangeThatIsNotFiniteIsRefusedNamingTheFileAndTheField)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float lo, hi;
        // When both ends are bad, as with inf and inf, the message has to name lwc_min, and there
        // is still just one message. The codes are ordinary, which leaves the range as the reason
        // for the refusal.
        const char *field;
    } cases[] = {{nan, 1.0f, "lwc_min"}, {0.0f, nan, "lwc_max"}, {-inf, 1.0f, "lwc_min"},
                 {0.0f, inf, "lwc_max"}, {inf, inf, "lwc_min"},  {-1.0f, -inf, "lwc_max"}};
    for (const auto &c : cases) {
        testhost::clear_messages();
        const std::string path = write_temp_file("range.lwc",
                                                 lwc_bytes(2, 2, 2, c.lo, c.hi, std::vector<int16_t>(8, 100)));
        Grid g(2, 2, 2);
        EXPECT_EQ(read(path, g).ok, 0) << c.field;
        EXPECT_TRUE(g.untouched()) << c.field;
        const auto errors = testhost::texts("error");
        ASSERT_EQ(errors.size(), 1u) << c.field;
        EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(std::string("field ") + c.field + " "), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("not a finite number"), std::string::npos) << errors[0];
    }
}

TEST_F(LwcFile, AFolderIsReportedAsAFolder)
{
    const std::string folder = temp_path("clouds.lwc");
    std::filesystem::create_directories(folder);
    Grid g(2, 2, 2);
    EXPECT_EQ(read(folder, g).ok, 0);
    const auto errors = testhost::texts("error");
    // Only the last message is examined, so others may come before it. On some platforms a folder
    // opens like a file and fails at the first read, which could pass for a file cut short in its
    // header; the final check rules that wording out.
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(folder), std::string::npos) << errors.back();
    EXPECT_NE(errors.back().find("is a folder"), std::string::npos) << errors.back();
    EXPECT_EQ(errors.back().find("header"), std::string::npos) << errors.back();
}

TEST_F(LwcFile, EveryCodeDecodesToTheExactValueToSinglePrecision)
{
    // All 65536 codes in one file, for ranges that straddle zero, are
    // inverted, tiny, huge, and wider than the float range: each density
    // within two ulps of its exact value (a quarter ulp of a step near
    // zero), even close to zero inside a range that straddles it. In the
    // last range, counting from the code nearest zero misses lwc_min by an
    // ulp.
    const struct {
        float lo, hi;
    } ranges[] = {{0.0f, 1.0f},
                  {0.5f, 2.5f},
                  {-1.0f, 1.0f},
                  {3.0f, -2.0f},
                  {1e-30f, 3e-30f},
                  {-7e5f, 1.25e6f},
                  {-3e38f, 3e38f},
                  {1.0f, 1.0f},
                  {1.0f, 1e-6f},
                  {-2.0f, -1e-5f},
                  {-9.97185135f, 0.0932564139f}};
    std::vector<int16_t> codes(65536);
    for (int c = 0; c < 65536; ++c)
        codes[c] = (int16_t)(c - 32768);
    for (const auto &r : ranges) {
        const std::string path = write_temp_file("all.lwc", lwc_bytes(1, 256, 256, r.lo, r.hi, codes));
        Grid g(1, 256, 256);
        ASSERT_EQ(read(path, g).ok, 1) << r.lo << " " << r.hi;
        // The ends are widened to double before subtracting, because 3e38 - (-3e38) is beyond the
        // largest float and would become infinite.
        const double step = std::fabs((double)r.hi - (double)r.lo) / 65535.0;
        double worst = 0;
        for (int c = 0; c < 65536; ++c) {
            // The file covers the whole 256 x 256 grid, so flat index c holds code c - 32768.
            const float got = g.v[c];
            ASSERT_TRUE(std::isfinite(got)) << c;
            const double exact = decoded(c - 32768, r.lo, r.hi);
            // The first term is two ulps for an exact value of 1 and scales with the value. The
            // second keeps the allowance above zero where the exact value is 0: for the range 0 to
            // 1, code -32768 is allowed about 4.5e-13, which also avoids dividing by zero below.
            // When the step is 0, the value itself is not.
            const double allowed = std::ldexp(std::fabs(exact), -22) + std::ldexp(step, -25);
            worst = std::max(worst, std::fabs((double)got - exact) / allowed);
        }
        EXPECT_LE(worst, 1.0) << r.lo << " " << r.hi;
        EXPECT_EQ(g.v[0], r.lo) << "code -32768 is the minimum exactly";
    }
}

TEST_F(LwcFile, RowsThatCrossTheReadersChunksLandInPlace)
{
    // 3 x 7 x nz samples (more than two of the reader's chunks, rows that
    // straddle them) centred in a larger grid.
    const int nx = 3, ny = 7, nz = 2 * LWC_READ_CHUNK_CODES / (nx * ny) + 61;
    // Rounding down in nz loses at most 20 samples of the 21 in a k layer, while the added 61
    // brings 1281, so the total passes two chunks whatever the chunk size.
    ASSERT_GT(nx * ny * nz, 2 * LWC_READ_CHUNK_CODES);
    const auto code = [](int i, int j, int k) { return (int16_t)((i * 7919 + j * 104729 + k * 31) % 65536 - 32768); };
    const std::string path = write_temp_file("wide.lwc",
                                             lwc_bytes(nx, ny, nz, -2.0f, 6.0f, codes_for(nx, ny, nz, code)));
    Grid g(5, 8, nz + 3);
    ASSERT_EQ(read(path, g).ok, 1);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < nz + 3; ++k) {
                // The grid is larger by 2, 1 and 3 nodes, which gives offsets 1, 0 and 1. The
                // cleared nodes are thus i = 0 and 4, j = 7, and k = 0, nz + 1 and nz + 2.
                const bool covered = i >= 1 && i < 1 + nx && j < ny && k >= 1 && k < 1 + nz;
                const float want = covered ? (float)decoded(code(i - 1, j, k - 1), -2.0, 6.0) : 0.0f;
                // The tolerance is the span of 8 times the float epsilon, about 9.5e-7. One code
                // step is about 1.2e-4, so even a neighbouring code would fail.
                ASSERT_NEAR(g.at(i, j, k), want, 8.0 / (1 << 23)) << i << "," << j << "," << k;
            }
}

TEST_F(LwcFile, LargeFilesLandLikeSmallOnes)
{
    // Grids of LWC_STREAM_MIN_BYTES and more are written with
    // cache-bypassing stores, chunk after chunk. Every sample must hold
    // exactly what the one-thread reader gives its code (taken from a small
    // file of all 65536 codes), in place, for each way of decoding: counted
    // from lwc_min, from the code nearest zero, and in double; and so must
    // a grid one sample short of streaming.
    const float ranges[][2] = {{0.0f, 2.5f}, {-2.0f, 6.0f}, {-3e38f, 3e38f}};
    // All three multipliers are odd, so moving a sample along one axis by fewer than 65536 nodes
    // always changes its code. Misplaced rows or chunks cannot match by chance of a repeated code.
    const auto code = [](int i, int j, int k) { return (int16_t)((i * 7919 + j * 104729 + k * 31) % 65536 - 32768); };
    // The file covering the grid (one run), and one centred in a larger
    // grid so that its rows start off any alignment.
    const struct {
        int file[3], grid[3];
    } shapes[] = {{{4, 512, 512}, {4, 512, 512}}, {{4, 500, 520}, {5, 502, 523}}, {{1, 1025, 1023}, {1, 1025, 1023}}};
    static_assert(4 * 512 * 512 * sizeof(float) == LWC_STREAM_MIN_BYTES, "the first shape streams, just");
    static_assert((1025 * 1023 + 1) * sizeof(float) == LWC_STREAM_MIN_BYTES, "the last is one sample short");
    std::vector<int16_t> all(65536);
    for (int c = 0; c < 65536; ++c)
        all[c] = (int16_t)(c - 32768);
    for (const auto &r : ranges) {
        Grid table(1, 256, 256);
        // This grid takes 262144 bytes, far below the streaming size of 4194304, so the reference
        // values do not come from the path under test.
        ASSERT_EQ(read(write_temp_file("table.lwc", lwc_bytes(1, 256, 256, r[0], r[1], all)), table).ok, 1);
        for (const auto &s : shapes) {
            const int *f = s.file, *n = s.grid;
            const std::string path = write_temp_file("large.lwc", lwc_bytes(f[0], f[1], f[2], r[0], r[1],
                                                                            codes_for(f[0], f[1], f[2], code)));
            Grid g(n[0], n[1], n[2]);
            ASSERT_EQ(read(path, g).ok, 1) << r[0] << " " << f[1];
            // The centred shape gets offsets 0, 1 and 1, so its first covered node is element (0 *
            // 502 + 1) * 523 + 1 = 524.
            const int o[3] = {(n[0] - f[0]) / 2, (n[1] - f[1]) / 2, (n[2] - f[2]) / 2};
            long long wrong = 0;
            for (int i = 0; i < n[0]; ++i)
                for (int j = 0; j < n[1]; ++j)
                    for (int k = 0; k < n[2]; ++k) {
                        const int a = i - o[0], b = j - o[1], c = k - o[2];
                        const bool covered = a >= 0 && a < f[0] && b >= 0 && b < f[1] && c >= 0 && c < f[2];
                        // Adding 32768 turns a code into its place in the table: -32768 is element
                        // 0 and 32767 is element 65535.
                        const float want = covered ? table.v[code(a, b, c) + 32768] : 0.0f;
                        const float got = g.at(i, j, k);
                        // Comparing bytes is stricter than ==, since a negative zero in a cleared
                        // node counts as wrong. Mismatches are summed and checked once per shape,
                        // so a failure does not print a message for each of a million nodes.
                        wrong += std::memcmp(&got, &want, sizeof got) != 0;
                    }
            EXPECT_EQ(wrong, 0) << r[0] << " " << r[1] << ", file " << f[1] << " x " << f[2];
        }
    }
}

TEST_F(LwcFile, ALargeTruncatedFileIsRefusedWhereverItEnds)
{
    // Through the streaming path: the count it reports is the number of
    // samples the file held, at a chunk's end, inside one, and one byte short.
    const int n[3] = {4, 512, 512};
    const long long total = 4LL * 512 * 512, c = LWC_READ_CHUNK_CODES;
    // Keeps the longest chunk-based cut, 3c + c / 3 samples, inside the file, so slicing the bytes
    // stays in range.
    ASSERT_GT(total, 4 * c);
    const auto full = lwc_bytes(n[0], n[1], n[2], 0.0f, 1.0f, codes_for(n[0], n[1], n[2], [](int i, int j, int k) {
                                    return (int16_t)(i + j - k);
                                }));
    const long long held[] = {0, c - 1, c, c + 1, 3 * c, 3 * c + c / 3, total - 1};
    for (const long long samples : held) {
        for (const int extra : {0, 1}) {
            if (samples == total - 1 && extra == 0)
                continue;  // covered by the odd byte of the same sample
            testhost::clear_messages();
            // The extra byte is half a sample and must not be counted: 20 bytes and 21 bytes both
            // report 0 samples. For total - 1 samples plus that byte the file is 2097171 bytes
            // long, one short of complete.
            const size_t length = 20 + 2 * (size_t)samples + (size_t)extra;
            const std::string path =
                write_temp_file("cut.lwc", std::vector<unsigned char>(full.begin(), full.begin() + (long)length));
            Grid g(n[0], n[1], n[2]);
            EXPECT_EQ(read(path, g).ok, 0) << length << " bytes";
            const auto errors = testhost::texts("error");
            ASSERT_EQ(errors.size(), 1u) << length << " bytes";
            const std::string says = "ends after " + std::to_string(samples) + " of " + std::to_string(total) +
                                     " samples";
            EXPECT_NE(errors[0].find(says), std::string::npos) << errors[0];
        }
    }
}

TEST_F(LwcFile, EveryDecoderGivesTheSameBits)
{
    // The reader takes the widest decoder the processor runs; a grid must
    // not depend on which. All 65536 codes, from every offset within a
    // vector (head and tail loops), for a range counted from lwc_min, one
    // counted from the code nearest zero, and one decoded in double.
    std::vector<uint16_t> raw(65536 + 16);
    for (size_t c = 0; c < raw.size(); ++c) {
        // The multiplier is odd, so 65536 consecutive values of c give each 16-bit code once, in
        // scattered order. The bytes are stored high first, as in a file; the last 16 entries
        // repeat the first 16.
        const unsigned char b[2] = {(unsigned char)((c * 40503u) >> 8), (unsigned char)(c * 40503u)};
        std::memcpy(&raw[c], b, 2);
    }
    const float ranges[][2] = {{0.0f, 2.5f}, {-2.0f, 6.0f}, {-9.97185135f, 0.0932564139f}, {-3e38f, 3e38f}};
    for (const auto &r : ranges) {
        for (const size_t offset : {0, 1, 3, 7, 13}) {
            // The lengths are 65552, 65550, 65546, 65543 and 65536 for the five offsets. Each run
            // still holds all the codes, while what remains after whole groups of eight varies: 0,
            // 6, 2, 7 and 0.
            const size_t n = raw.size() - offset - (offset % 5);
            // The 16 spare elements leave room for the largest offset, 13, and for the guard
            // element read at offset + n.
            std::vector<float> plain(n + 16), wide(n + 16);
            lwc_decode_codes(raw.data() + offset, n, r[0], r[1], LWC_DECODE_PLAIN, plain.data() + offset);
            for (const int isa : {LWC_DECODE_SSE2, LWC_DECODE_AVX2}) {
                // Refilled for each decoder, so results left by the one before cannot pass for its
                // own, and the element after the run holds the sentinel again.
                std::fill(wide.begin(), wide.end(), kSentinel);
                lwc_decode_codes(raw.data() + offset, n, r[0], r[1], isa, wide.data() + offset);
                EXPECT_EQ(std::memcmp(plain.data() + offset, wide.data() + offset, n * sizeof(float)), 0)
                    << "decoder " << isa << ", range " << r[0] << " " << r[1] << ", offset " << offset;
                EXPECT_EQ(wide[offset + n], kSentinel) << "nothing written past the run";
            }
            // Each code once, against the reader's own formula.
            unsigned char b[2];
            std::memcpy(b, &raw[offset], 2);
            // Joins the bytes high first and reinterprets them as signed: at offset 1 they are
            // 0x9E and 0x37, or 40503, which becomes 40503 - 65536 = -25033.
            const int code = (int16_t)(uint16_t)((b[0] << 8) | b[1]);
            EXPECT_NEAR(plain[offset], decoded(code, r[0], r[1]), 1e-6 * (std::fabs(r[0]) + std::fabs(r[1])));
        }
    }
}

TEST_F(LwcFile, NoMemoryForTheReadsIsReportedAndLeavesTheGridUntouched)
{
    // A file smaller than the grid would have the rest cleared: the
    // refusal comes before that. Small and large files alike.
    for (const int nz : {3, 3 * LWC_READ_CHUNK_CODES}) {
        testhost::clear_messages();
        const std::string path =
            write_temp_file("memory.lwc", lwc_bytes(1, 1, nz, 0.0f, 1.0f, std::vector<int16_t>((size_t)nz, 5)));
        Grid g(2, 1, nz);
        // Taken after the path and the grid exist, so their memory is part of the baseline and a
        // difference later is a block the read kept.
        const long before = testhost::live_blocks();
        testhost::fail_allocation(1);
        EXPECT_EQ(read(path, g).ok, 0) << nz;
        // Switched off before anything else runs, so that the second read below can get its
        // memory.
        testhost::fail_allocation(0);
        EXPECT_TRUE(g.untouched()) << nz;
        EXPECT_EQ(testhost::live_blocks(), before) << nz;
        const std::vector<std::string> expected = {"no memory to read lwc file " + path + " \n"};
        EXPECT_EQ(testhost::texts("error"), expected);
        // And with memory, the same file reads, leaving nothing allocated.
        EXPECT_EQ(read(path, g).ok, 1) << nz;
        EXPECT_EQ(testhost::live_blocks(), before) << nz;
        EXPECT_EQ(g.at(1, 0, 0), 0.0f) << "the row the file does not cover is cleared";
        // The file's single row has offset (2 - 1) / 2 = 0 and lands at i = 0. Code 5 is step
        // 32773 of 65535, about 0.50008.
        EXPECT_FLOAT_EQ(g.at(0, 0, nz - 1), (float)decoded(5, 0.0, 1.0));
    }
}
