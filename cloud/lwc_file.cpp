#include "cloud/lwc_file.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZEL_LWC_AVX2 1
#endif

#include "cloud/cloud_messages.h"
#include "framework/byte_order.h"
#include "framework/host_interface.h"

float lwc_decode_sample(int16_t code, double lwc_min, double lwc_max)
{
    /* -1/65535: code -32768 lands on lwc_min, 32767 on lwc_max. */
    return (float)(lwc_min - (lwc_max - lwc_min) * ((double)code - (-32768.0)) * (-1.5259021896696422e-05));
}

namespace {

/* How one run of codes becomes densities. */
struct Decoding {
    float lo;   /* lwc_min: code -32768 */
    float base; /* the density of code `zero` - 32768, the one nearest zero */
    int zero;
    float step;
    bool in_float;
    double lo_d, hi_d;
};

inline int code_steps(uint16_t raw)
{
    /* File bytes to code + 32768, 0 ... 65535. */
    return (int)(uint16_t)(swap_u16(raw) ^ 0x8000u);
}

/* One code in float: counted from the code whose density lies nearest
 * zero, so that densities near zero keep their precision when the range
 * straddles zero or falls towards it, and code -32768 is lwc_min exactly. */
inline float decode_one(const Decoding &d, uint16_t raw)
{
    const int steps = code_steps(raw);
    const float v = d.base + (float)(steps - d.zero) * d.step;
    return steps == 0 ? d.lo : v;
}

/* The same for spans wider than a float can hold: through the byte
 * decoder and the double formula. */
void decode_run_double(const Decoding &d, const uint16_t *in, size_t n, float *out)
{
    for (size_t s = 0; s < n; ++s) {
        int16_t code;
        decode_be_int16(in[s], &code);
        out[s] = lwc_decode_sample(code, d.lo_d, d.hi_d);
    }
}

#if defined(__SSE2__)
/* Eight codes at a time. With `streaming` the densities bypass the cache:
 * a large grid is written once here and read again only after all of it,
 * so pulling its lines in before overwriting them only doubles the memory
 * traffic. Gives exactly what decode_one gives. */
void decode_run_sse2(const Decoding &d, const uint16_t *in, size_t n, float *out, bool streaming)
{
    size_t s = 0;
    for (; s < n && ((uintptr_t)(out + s) & 15u) != 0; ++s)
        out[s] = decode_one(d, in[s]);
    const __m128 base = _mm_set1_ps(d.base), step = _mm_set1_ps(d.step), lo = _mm_set1_ps(d.lo);
    const __m128i flip = _mm_set1_epi16((short)0x8000), none = _mm_setzero_si128(), zero = _mm_set1_epi32(d.zero);
    const bool at_zero = d.zero == 0;
    for (; s + 8 <= n; s += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(in + s));
        v = _mm_xor_si128(_mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)), flip);
        const __m128i steps[2] = {_mm_unpacklo_epi16(v, none), _mm_unpackhi_epi16(v, none)};
        for (int h = 0; h < 2; ++h) {
            __m128 f = _mm_add_ps(base, _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(steps[h], zero)), step));
            if (!at_zero) {
                const __m128 at_min = _mm_castsi128_ps(_mm_cmpeq_epi32(steps[h], none));
                f = _mm_or_ps(_mm_and_ps(at_min, lo), _mm_andnot_ps(at_min, f));
            }
            if (streaming)
                _mm_stream_ps(out + s + 4 * h, f);
            else
                _mm_store_ps(out + s + 4 * h, f);
        }
    }
    for (; s < n; ++s)
        out[s] = decode_one(d, in[s]);
}
#endif

#if defined(ZEL_LWC_AVX2)
/* Sixteen codes at a time with the wider vectors: the same operations in
 * the same order as decode_one (no fused multiply-add), so the same bits. */
__attribute__((target("avx2"))) void decode_run_avx2(const Decoding &d, const uint16_t *in, size_t n, float *out,
                                                     bool streaming)
{
    size_t s = 0;
    for (; s < n && ((uintptr_t)(out + s) & 31u) != 0; ++s)
        out[s] = decode_one(d, in[s]);
    const __m256 base = _mm256_set1_ps(d.base), step = _mm256_set1_ps(d.step), lo = _mm256_set1_ps(d.lo);
    const __m256i none = _mm256_setzero_si256(), zero = _mm256_set1_epi32(d.zero);
    /* Each 16-bit word's bytes swapped, and its sign bit flipped after. */
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                          6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i flip = _mm256_set1_epi16((short)0x8000);
    const bool at_zero = d.zero == 0;
    for (; s + 16 <= n; s += 16) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(const void *)(in + s));
        v = _mm256_xor_si256(_mm256_shuffle_epi8(v, swap), flip);
        const __m256i steps[2] = {_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)),
                                  _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1))};
        for (int h = 0; h < 2; ++h) {
            __m256 f = _mm256_add_ps(base, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(steps[h], zero)), step));
            if (!at_zero)
                f = _mm256_blendv_ps(f, lo, _mm256_castsi256_ps(_mm256_cmpeq_epi32(steps[h], none)));
            if (streaming)
                _mm256_stream_ps(out + s + 8 * h, f);
            else
                _mm256_store_ps(out + s + 8 * h, f);
        }
    }
    for (; s < n; ++s)
        out[s] = decode_one(d, in[s]);
}
#endif

void decode_run(const Decoding &d, const uint16_t *in, size_t n, float *out, bool streaming, int isa)
{
    if (!d.in_float) {
        decode_run_double(d, in, n, out);
        return;
    }
#if defined(ZEL_LWC_AVX2)
    if (isa >= LWC_DECODE_AVX2) {
        decode_run_avx2(d, in, n, out, streaming);
        return;
    }
#endif
#if defined(__SSE2__)
    if (isa >= LWC_DECODE_SSE2) {
        decode_run_sse2(d, in, n, out, streaming);
        return;
    }
#endif
    (void)streaming;
    (void)isa;
    for (size_t s = 0; s < n; ++s)
        out[s] = decode_one(d, in[s]);
}

/* The widest decoder this processor runs. */
int widest_decoder()
{
#if defined(ZEL_LWC_AVX2)
    if (__builtin_cpu_supports("avx2"))
        return LWC_DECODE_AVX2;
#endif
#if defined(__SSE2__)
    return LWC_DECODE_SSE2;
#else
    return LWC_DECODE_PLAIN;
#endif
}

/* Where sample s of the file lands: a file that covers the grid's axes 1
 * and 2 fills one contiguous run; otherwise each row of axis 2 is a run. */
struct Placement {
    float *grid;
    size_t plane;
    int n2, o0, o1, o2, ny, nz;
    bool contiguous;
};

void place(const Decoding &d, const Placement &p, const uint16_t *codes, long long start, size_t n, bool streaming,
           int isa)
{
    if (p.contiguous) {
        decode_run(d, codes, n, p.grid + (size_t)p.o0 * p.plane + (size_t)start, streaming, isa);
        return;
    }
    while (n > 0) {
        const long long row = start / p.nz, k = start % p.nz;
        const long long i = row / p.ny, j = row % p.ny;
        float *out = p.grid + (size_t)(p.o0 + i) * p.plane + (size_t)(p.o1 + j) * (size_t)p.n2 + (size_t)(p.o2 + k);
        const size_t take = (size_t)(p.nz - k) < n ? (size_t)(p.nz - k) : n;
        decode_run(d, codes, take, out, streaming, isa);
        codes += take;
        start += (long long)take;
        n -= take;
    }
}

/* How one range decodes, counted from the code nearest zero. */
Decoding decoding_for(float lo, float hi)
{
    const double step_d = ((double)hi - (double)lo) / 65535.0;
    double nearest = step_d != 0.0 ? std::floor(-(double)lo / step_d + 0.5) : 0.0;
    nearest = nearest < 0.0 ? 0.0 : nearest > 65535.0 ? 65535.0 : nearest;
    Decoding dec;
    dec.lo = lo;
    dec.zero = (int)nearest;
    dec.base = dec.zero == 0 ? lo : lwc_decode_sample((int16_t)(dec.zero - 32768), lo, hi);
    dec.step = (float)step_d;
    /* A span beyond the float range would overflow the float product. */
    dec.in_float = std::fabs((double)hi - (double)lo) <= (double)FLT_MAX;
    dec.lo_d = lo;
    dec.hi_d = hi;
    return dec;
}

}  // namespace

int read_lwc_stream(FILE *file, const char *file_name, float *grid, int n0, int n1, int n2, double *lwc_min,
                    double *lwc_max)
{
    if (grid == nullptr || n0 < 1 || n1 < 1 || n2 < 1) {
        cloud_error("no grid to read lwc file %s into (%d x %d x %d nodes) \n", file_name, n0, n1, n2);
        return 0;
    }

    uint32_t raw_counts[LWC_COUNT_FIELDS];
    errno = 0;
    if (std::fread(raw_counts, LWC_COUNT_BYTES, LWC_COUNT_FIELDS, file) != LWC_COUNT_FIELDS) {
        /* A folder opens for reading on some systems; only the read fails. */
        if (std::ferror(file) && errno == EISDIR)
            cloud_error("lwc file %s is a folder, not a density file \n", file_name);
        else
            cloud_error("lwc file %s ends inside its header \n", file_name);
        return 0;
    }
    int32_t nx, ny, nz;
    decode_be_int32(raw_counts[0], &nx);
    decode_be_int32(raw_counts[1], &ny);
    decode_be_int32(raw_counts[2], &nz);

    if (nx < 1 || ny < 1 || nz < 1) {
        cloud_error("lwc file %s declares %d x %d x %d samples; every count must be 1 or more \n", file_name, nx, ny,
                    nz);
        return 0;
    }
    /* Each axis on its own: a file larger on one axis cannot be placed,
     * however few samples it has in total. */
    if (nx > n0 || ny > n1 || nz > n2) {
        cloud_error("binary input file  %s not of correct size \n", file_name);
        cloud_error("file size   %d x  %d  x %d \n", nx, ny, nz);
        cloud_error("cloud size  %d x %d x %d \n", n0, n1, n2);
        return 0;
    }
    const int o0 = (n0 - nx) / 2, o1 = (n1 - ny) / 2, o2 = (n2 - nz) / 2;

    uint32_t raw_range[LWC_RANGE_FIELDS];
    if (std::fread(raw_range, LWC_RANGE_BYTES, LWC_RANGE_FIELDS, file) != LWC_RANGE_FIELDS) {
        cloud_error("lwc file %s ends inside its header \n", file_name);
        return 0;
    }
    float lo, hi;
    decode_be_float32(raw_range[0], &lo);
    decode_be_float32(raw_range[1], &hi);
    /* A range that is not finite decodes every sample to NaN or infinity. */
    const struct {
        const char *field;
        float value;
    } range[2] = {{"lwc_min", lo}, {"lwc_max", hi}};
    for (const auto &f : range) {
        if (!std::isfinite(f.value)) {
            cloud_error("lwc file %s: its density range field %s is %g, not a finite number \n", file_name, f.field,
                        (double)f.value);
            return 0;
        }
    }
    *lwc_min = lo;
    *lwc_max = hi;

    /* The chunk is still in the cache when it is decoded, and a read this
     * large costs no more per byte than one read of the whole file; 32 KB
     * reads made the whole read slower. */
    const long long total = (long long)nx * ny * nz;
    const size_t chunk = total < (long long)LWC_READ_CHUNK_CODES ? (size_t)total : (size_t)LWC_READ_CHUNK_CODES;
    uint16_t *codes = (uint16_t *)mi_mem_allocate((int)(chunk * LWC_SAMPLE_BYTES));
    if (codes == nullptr) {
        cloud_error("no memory to read lwc file %s \n", file_name);
        return 0;
    }

    const size_t plane = (size_t)n1 * (size_t)n2;
    /* Only nodes the file does not cover need clearing. */
    if (nx != n0 || ny != n1 || nz != n2)
        std::memset(grid, 0, plane * (size_t)n0 * sizeof(float));

    /* Reads of a chunk of codes, each decoded into place while it is
     * still in the cache: the counts are bounded by the grid, so nothing
     * is read or written beyond either. */
    const Decoding dec = decoding_for(lo, hi);
    Placement place_at;
    place_at.grid = grid;
    place_at.plane = plane;
    place_at.n2 = n2;
    place_at.o0 = o0;
    place_at.o1 = o1;
    place_at.o2 = o2;
    place_at.ny = ny;
    place_at.nz = nz;
    place_at.contiguous = ny == n1 && nz == n2;
    /* Past a few megabytes the grid cannot stay in the cache anyway. */
    const bool streaming = (size_t)total * sizeof(float) >= LWC_STREAM_MIN_BYTES;
    const int isa = widest_decoder();
    long long done = 0, short_at = -1;
    while (done < total) {
        const long long left = total - done;
        const size_t want = left < (long long)chunk ? (size_t)left : chunk;
        const size_t got = std::fread(codes, LWC_SAMPLE_BYTES, want, file);
        if (got != want) {
            short_at = done + (long long)got;
            break;
        }
        place(dec, place_at, codes, done, want, streaming, isa);
        done += (long long)want;
    }
#if defined(__SSE2__)
    /* Streamed stores are ordered before whatever reads the grid next. */
    if (streaming)
        _mm_sfence();
#endif
    mi_mem_release(codes);
    if (short_at >= 0) {
        cloud_error("lwc file %s ends after %lld of %lld samples \n", file_name, short_at, total);
        return 0;
    }
    return 1;
}

void lwc_decode_codes(const uint16_t *raw, size_t n, float lwc_min, float lwc_max, int isa, float *out)
{
    decode_run(decoding_for(lwc_min, lwc_max), raw, n, out, false, isa < widest_decoder() ? isa : widest_decoder());
}

int read_lwc_file(const char *file_name, float *grid, int n0, int n1, int n2, double *lwc_min, double *lwc_max)
{
    FILE *file = std::fopen(file_name, "rb");
    if (file == nullptr) {
        cloud_error("%s can't be read \n", file_name);
        cloud_error("try refreshing the scene! \n");
        return 0;
    }
    /* The reader asks for large runs of its own: through a buffer of the
     * stream each would take a copy and a second read. */
    std::setvbuf(file, nullptr, _IONBF, 0);
    const int ok = read_lwc_stream(file, file_name, grid, n0, n1, n2, lwc_min, lwc_max);
    std::fclose(file);
    return ok;
}
