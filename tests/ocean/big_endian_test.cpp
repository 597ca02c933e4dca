// The big-endian decoders take a word as read from a file (bytes in file
// order) and give the value whatever the host's byte order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cloud/big_endian.h"

namespace {

// Copies the bytes into the word in file order, without shifting, so the word's own value depends
// on the host: 00 00 00 40 is 64 on a big-endian host and 0x40000000 on a little-endian one.
std::uint32_t raw32(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    std::uint32_t raw;
    std::memcpy(&raw, bytes, 4);
    return raw;
}

std::uint16_t raw16(unsigned char a, unsigned char b)
{
    const unsigned char bytes[2] = {a, b};
    std::uint16_t raw;
    std::memcpy(&raw, bytes, 2);
    return raw;
}

}  // namespace

TEST(BigEndian, Int32)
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
        // No case expects this start value, so a decoder that writes nothing is caught.
        std::int32_t v = 12345;
        decode_be_int32(raw32(c.b[0], c.b[1], c.b[2], c.b[3]), &v);
        EXPECT_EQ(v, c.value);
    }
}

TEST(BigEndian, Int16)
{
    // 00 01 and 01 00 are each other's swap, so a missing swap turns 1 into 256 and fails.
    const struct {
        unsigned char b[2];
        std::int16_t value;
    } cases[] = {
        {{0x80, 0x00}, -32768},
        {{0x7F, 0xFF}, 32767},
        {{0x00, 0x01}, 1},
        {{0x01, 0x00}, 256},
        {{0xFF, 0xFF}, -1},
    };
    for (const auto &c : cases) {
        std::int16_t v = 7;
        decode_be_int16(raw16(c.b[0], c.b[1]), &v);
        EXPECT_EQ(v, c.value);
    }
}

TEST(BigEndian, Float32KeepsTheBitPattern)
{
    // For 3E 20 00 00 the exponent field is 124, giving 2^-3, and the fraction is 0.25, so the
    // value is 1.25 * 0.125 = 0.15625.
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
    std::uint32_t bits;
    // A NaN never equals itself, so its bits are compared instead of the float.
    std::memcpy(&bits, &v, 4);
    EXPECT_EQ(bits, 0x7FC12345u);
}
