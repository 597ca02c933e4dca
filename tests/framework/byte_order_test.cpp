// Fields in a fixed byte order: loads and stores are inverses on file bytes
// whatever the host's order, and a swap turns a word read straight into
// memory into the value of the other order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "framework/byte_order.h"

namespace {

std::uint32_t in_memory(const unsigned char *b)
{
    std::uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

} // namespace

TEST(ByteOrder, ThirtyTwoBitFieldsBothWays)
{
    const struct {
        unsigned char b[4];
        std::uint32_t big, little;
    } cases[] = {
        {{0x00, 0x00, 0x11, 0xF7}, 4599u, 0xF7110000u},
        {{0xF6, 0x11, 0x00, 0x00}, 0xF6110000u, 4598u},
        {{0x01, 0x02, 0x03, 0x04}, 0x01020304u, 0x04030201u},
        {{0x80, 0x00, 0x00, 0xFF}, 0x800000FFu, 0xFF000080u},
        {{0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, 0xFEFFFFFFu},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load_be32(c.b), c.big);
        EXPECT_EQ(load_le32(c.b), c.little);
        unsigned char out[4] = {};
        store_be32(out, c.big);
        EXPECT_EQ(std::memcmp(out, c.b, 4), 0) << c.big;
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
        EXPECT_EQ(swap_u16(c.big), std::uint16_t(c.b[1] << 8 | c.b[0]));
    }

    // 1.5 as a little-endian double: the high word carries the exponent.
    const unsigned char one_and_a_half[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
    const std::uint64_t bits = load_le64(one_and_a_half);
    double v;
    std::memcpy(&v, &bits, 8);
    EXPECT_EQ(v, 1.5);
    const unsigned char mixed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(load_le64(mixed), 0x0807060504030201ull);
    unsigned char out[8] = {};
    store_le64(out, 0x0807060504030201ull);
    EXPECT_EQ(std::memcmp(out, mixed, 8), 0);
}
