/*
 * The library's reader of cloud density files (their layout: lwc_layout.h),
 * into a grid of the renderer's memory.
 */
#ifndef ZEL_LWC_FILE_H
#define ZEL_LWC_FILE_H

#include <stdint.h>
#include <stdio.h>

#include "cloud/lwc_layout.h"

/* The density a sample code stands for (to single precision). */
float lwc_decode_sample(int16_t code, double lwc_min, double lwc_max);

/*
 * Reads the file into `grid`, n0 x n1 x n2 floats with node (i0, i1, i2) at
 * (i0*n1 + i1)*n2 + i2. A file smaller than the grid on an axis is centred
 * on it; once the header has been accepted the nodes it does not cover are
 * cleared, so they hold zero (after a short file the grid is not to be
 * used). The range goes to lwc_min and
 * lwc_max. Returns 1 when every sample was read, 0 after reporting why not:
 * unopenable, a folder, short, non-positive or too large counts, a range
 * that is not finite, no memory for the reads. On the last four and an
 * unopenable file the grid is untouched. Decoding is in float: within an
 * ulp of the range's magnitude of the double formula, and code -32768
 * gives lwc_min exactly.
 */
int read_lwc_file(const char *file_name, float *grid, int n0, int n1, int n2, double *lwc_min, double *lwc_max);

/* The same from an open stream; `file_name` only names it in messages. */
int read_lwc_stream(FILE *file, const char *file_name, float *grid, int n0, int n1, int n2, double *lwc_min,
                    double *lwc_max);

/* The reader takes this many codes per read (128 KB: a quarter of a
 * core's second-level cache), and writes a grid of at least
 * LWC_STREAM_MIN_BYTES past the cache. */
enum { LWC_READ_CHUNK_CODES = 65536 };
#define LWC_STREAM_MIN_BYTES ((size_t)4 << 20)

/* Decoders by instruction set; each gives the same bits. */
enum { LWC_DECODE_PLAIN = 0, LWC_DECODE_SSE2 = 1, LWC_DECODE_AVX2 = 2 };

/* Decodes n codes as the file stores them (raw 16-bit words in file order)
 * for the range lwc_min ... lwc_max into out, with decoder `isa` or the
 * widest below it that the processor runs. The reader takes the widest. */
void lwc_decode_codes(const uint16_t *raw, size_t n, float lwc_min, float lwc_max, int isa, float *out);

#endif
