/* Decoders for fields stored most significant byte first. Each takes the
 * raw word as read from the file (its bytes in file order in memory) and
 * gives the value, whatever the host's byte order. */
#ifndef ZEL_BIG_ENDIAN_H
#define ZEL_BIG_ENDIAN_H

#include <stdint.h>
#include <string.h>

static inline void decode_be_int32(uint32_t raw, int32_t *out)
{
    unsigned char b[4];
    memcpy(b, &raw, 4);
    const uint32_t v = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
    memcpy(out, &v, 4);
}

static inline void decode_be_int16(uint16_t raw, int16_t *out)
{
    unsigned char b[2];
    memcpy(b, &raw, 2);
    const uint16_t v = (uint16_t)(((unsigned)b[0] << 8) | (unsigned)b[1]);
    memcpy(out, &v, 2);
}

/* Bit pattern only; no numeric conversion. */
static inline void decode_be_float32(uint32_t raw, float *out)
{
    int32_t bits;
    decode_be_int32(raw, &bits);
    memcpy(out, &bits, 4);
}

#endif
