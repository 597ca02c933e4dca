// Fields in a fixed byte order: loads and stores are inverses on file bytes
// whatever the host's order, a swap turns a word read straight into memory
// into the value of the other order, and the big-endian decoders take such
// a word and give its value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "framework/byte_order.h"

namespace {

// Copies the bytes as they lie, so the result depends on the host: 00 00 11 F7 becomes 0xF7110000
// on a little-endian host and 0x000011F7 on a big-endian one. memcpy keeps this valid whatever the
// alignment of the source bytes.
std::uint32_t in_memory(const unsigned char *b)
{
    std::uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

// Gives the word a program would hold after reading these four bytes straight from a file. The
// decoder tests need it because an integer literal fixes the value, not the byte order, and would
// be the wrong input on one kind of host.
std::uint32_t raw32(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    return in_memory(bytes);
}

std::uint16_t raw16(unsigned char a, unsigned char b)
{
    const unsigned char bytes[2] = {a, b};
    std::uint16_t raw;
    std::memcpy(&raw, bytes, 2);
    return raw;
}

}  // namespace

TEST(ByteOrder, ThirtyTwoBitFieldsBothWays)
{
    // The two values are the two readings of the same bytes: 00 00 11 F7 is 0x11F7 = 4599 with the
    // first byte highest, and 0xF7110000 with the first byte lowest.
    const struct {
        unsigned char b[4];
        std::uint32_t big, little;
    } cases[] = {
        {{0x00, 0x00, 0x11, 0xF7}, 4599u, 0xF7110000u},       {{0xF6, 0x11, 0x00, 0x00}, 0xF6110000u, 4598u},
        {{0x01, 0x02, 0x03, 0x04}, 0x01020304u, 0x04030201u}, {{0x80, 0x00, 0x00, 0xFF}, 0x800000FFu, 0xFF000080u},
        {{0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, 0xFEFFFFFFu},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load_be32(c.b), c.big);
        EXPECT_EQ(load_le32(c.b), c.little);
        unsigned char out[4] = {};
        store_be32(out, c.big);
        EXPECT_EQ(std::memcmp(out, c.b, 4), 0) << c.big;
        // Both stores must leave the same four bytes, so without this reset a store_le32 that
        // wrote nothing would pass on what store_be32 left behind.
        std::memset(out, 0, 4);
        store_le32(out, c.little);
        EXPECT_EQ(std::memcmp(out, c.b, 4), 0) << c.little;
        // A word read straight from the file holds the host's reading; one swap gives the other.
        const std::uint32_t host = ZEL_HOST_BIG_ENDIAN ? c.big : c.little;
        const std::uint32_t other = ZEL_HOST_BIG_ENDIAN ? c.little : c.big;
        EXPECT_EQ(in_memory(c.b), host);
        EXPECT_EQ(swap_u32(in_memory(c.b)), other);
    }
}

TEST(ByteOrder, SixteenAndSixtyFourBitFields)
{
    const struct {
        unsigned char b[2];
        std::uint16_t big;
    } shorts[] = {{{0x80, 0x00}, 0x8000}, {{0x7F, 0xFF}, 0x7FFF}, {{0x00, 0x01}, 1}, {{0x12, 0x34}, 0x1234}};
    for (const auto &c : shorts) {
        EXPECT_EQ(load_be16(c.b), c.big);
        unsigned char out[2] = {};
        store_be16(out, c.big);
        EXPECT_EQ(std::memcmp(out, c.b, 2), 0) << c.big;
        // The expected value puts the second byte on top: 12 34 loads as 0x1234 and must swap to
        // 0x34 << 8 | 0x12 = 0x3412. The shift is done in int, hence the cast back to 16 bits.
        EXPECT_EQ(swap_u16(c.big), std::uint16_t(c.b[1] << 8 | c.b[0]));
    }

    // 1.5 as a little-endian double: the high word carries the exponent.
    const unsigned char one_and_a_half[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
    const std::uint64_t bits = load_le64(one_and_a_half);
    // The loaded word is 0x3FF8000000000000: exponent field 0x3FF, which means 2^0, and the top
    // fraction bit, worth 0.5, give 1.5. The bits are copied, since a numeric cast would convert
    // the integer instead.
    double v;
    std::memcpy(&v, &bits, 8);
    EXPECT_EQ(v, 1.5);
    // Eight different bytes, so that any two exchanged positions change the value.
    const unsigned char mixed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(load_le64(mixed), 0x0807060504030201ull);
    unsigned char out[8] = {};
    store_le64(out, 0x0807060504030201ull);
    EXPECT_EQ(std::memcmp(out, mixed, 8), 0);
}

TEST(ByteOrder, BigEndianInt32Decoder)
{
    const struct {
        unsigned char b[4];
        std::int32_t value;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x40}, 64},
        {{0x00, 0x00, 0x11, 0xF7}, 4599},
        {{0x01, 0x02, 0x03, 0x04}, 0x01020304},
        {{0xFF, 0xFF, 0xFF, 0xFE}, -2},
        {{0x80, 0x00, 0x00, 0x00}, std::numeric_limits<std::int32_t>::min()},
        {{0x7F, 0xFF, 0xFF, 0xFF}, std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto &c : cases) {
        // A start value that no row expects, so a decoder that leaves its output untouched fails.
        std::int32_t v = 12345;
        decode_be_int32(raw32(c.b[0], c.b[1], c.b[2], c.b[3]), &v);
        EXPECT_EQ(v, c.value);
    }
}

TEST(ByteOrder, BigEndianInt16Decoder)
{
    const struct {
        unsigned char b[2];
        std::int16_t value;
    } cases[] = {
        {{0x80, 0x00}, -32768}, {{0x7F, 0xFF}, 32767}, {{0x00, 0x01}, 1}, {{0x01, 0x00}, 256}, {{0xFF, 0xFF}, -1},
    };
    for (const auto &c : cases) {
        std::int16_t v = 7;
        decode_be_int16(raw16(c.b[0], c.b[1]), &v);
        EXPECT_EQ(v, c.value);
    }
}

TEST(ByteOrder, BigEndianFloat32DecoderKeepsTheBitPattern)
{
    // The third row exercises the fraction bits: 0x3E200000 has exponent field 124, so 2^-3, and
    // fraction 0.25, which gives 1.25 / 8 = 0.15625. The last row is the smallest denormal, which
    // a flush to zero would lose.
    const struct {
        unsigned char b[4];
        float value;
    } cases[] = {
        {{0x3F, 0x80, 0x00, 0x00}, 1.0f},
        {{0xC0, 0x00, 0x00, 0x00}, -2.0f},
        {{0x3E, 0x20, 0x00, 0x00}, 0.15625f},
        {{0x7F, 0x80, 0x00, 0x00}, std::numeric_limits<float>::infinity()},
        {{0x00, 0x00, 0x00, 0x01}, std::numeric_limits<float>::denorm_min()},
    };
    for (const auto &c : cases) {
        float v = 3.0f;
        decode_be_float32(raw32(c.b[0], c.b[1], c.b[2], c.b[3]), &v);
        EXPECT_EQ(v, c.value);
    }
    // A NaN payload passes unchanged: no numeric conversion happens.
    float v;
    decode_be_float32(raw32(0x7F, 0xC1, 0x23, 0x45), &v);
    // A NaN is unequal even to itself, so the bits are compared and not the floats.
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    EXPECT_EQ(bits, 0x7FC12345u);
}
