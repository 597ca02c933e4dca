/*
 * The cloud density file, as stored: big-endian, no magic, no padding.
 *
 *   counts   n0 n1 n2          int32 each, grid axes 0, 1, 2
 *   range    lwc_min lwc_max   float32 each: the densities that codes
 *                              LWC_CODE_MIN and LWC_CODE_MAX stand for
 *   samples  n0 * n1 * n2 int16 codes, axis 2 fastest, axis 0 slowest
 *
 * Bytes after the last sample are ignored. Plain C, shared by the
 * library's reader and the tools' reader and writer.
 */
#ifndef ZEL_LWC_LAYOUT_H
#define ZEL_LWC_LAYOUT_H

enum {
    LWC_COUNT_BYTES = 4,
    LWC_COUNT_FIELDS = 3,
    LWC_RANGE_BYTES = 4,
    LWC_RANGE_FIELDS = 2,
    LWC_RANGE_OFFSET = LWC_COUNT_FIELDS * LWC_COUNT_BYTES,
    LWC_HEADER_BYTES = LWC_RANGE_OFFSET + LWC_RANGE_FIELDS * LWC_RANGE_BYTES,
    LWC_SAMPLE_BYTES = 2,

    LWC_CODE_MIN = -32768,
    LWC_CODE_MAX = 32767,
    LWC_CODE_STEPS = LWC_CODE_MAX - LWC_CODE_MIN /* 65535 between lwc_min and lwc_max */
};

#endif
