/*
 * Fields stored in a fixed byte order, whatever the host's. Loads and stores
 * work on bytes in file order; the swaps turn a word read straight from a
 * file into the host's order in place. Plain C, shared by the library's
 * readers and the tools.
 */
#ifndef ZEL_BYTE_ORDER_H
#define ZEL_BYTE_ORDER_H

#include <stdint.h>
#include <string.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ZEL_HOST_BIG_ENDIAN 1
#else
#define ZEL_HOST_BIG_ENDIAN 0
#endif

static inline uint16_t swap_u16(uint16_t v) { return (uint16_t)((unsigned)(v >> 8) | ((unsigned)v << 8)); }

static inline uint32_t swap_u32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

static inline uint16_t load_be16(const unsigned char *p)
{
    return (uint16_t)(((unsigned)p[0] << 8) | (unsigned)p[1]);
}

static inline uint32_t load_be32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline uint32_t load_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint64_t load_le64(const unsigned char *p)
{
    return (uint64_t)load_le32(p) | ((uint64_t)load_le32(p + 4) << 32);
}

/* Decoders of big-endian fields: each takes the raw word as read from the
 * file (its bytes in file order in memory) and gives the value. */
static inline void decode_be_int32(uint32_t raw, int32_t *out)
{
    unsigned char b[4];
    memcpy(b, &raw, 4);
    const uint32_t v = load_be32(b);
    memcpy(out, &v, 4);
}

static inline void decode_be_int16(uint16_t raw, int16_t *out)
{
    unsigned char b[2];
    memcpy(b, &raw, 2);
    const uint16_t v = load_be16(b);
    memcpy(out, &v, 2);
}

/* Bit pattern only; no numeric conversion. */
static inline void decode_be_float32(uint32_t raw, float *out)
{
    int32_t bits;
    decode_be_int32(raw, &bits);
    memcpy(out, &bits, 4);
}

static inline void store_be16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static inline void store_be32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * (3 - i)));
}

static inline void store_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

static inline void store_le64(unsigned char *p, uint64_t v)
{
    store_le32(p, (uint32_t)v);
    store_le32(p + 4, (uint32_t)(v >> 32));
}

#endif
