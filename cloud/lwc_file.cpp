#include "cloud/lwc_file.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cloud/big_endian.h"
#include "cloud/cloud_messages.h"

float lwc_decode_sample(int16_t code, double lwc_min, double lwc_max)
{
    /* -1/65535: code -32768 lands on lwc_min, 32767 on lwc_max. */
    return (float)(lwc_min - (lwc_max - lwc_min) * ((double)code - (-32768.0)) * (-1.5259021896696422e-05));
}

namespace {

/* n big-endian codes to densities, in float and written so that it
 * vectorises: lo + steps * step, where lo is the density of least
 * magnitude, so that no two terms cancel. */
void decode_row(const uint16_t *__restrict in, size_t n, float lo, float step, float *__restrict out)
{
    for (size_t s = 0; s < n; ++s) {
        const uint16_t raw = in[s];
        const int code = (int)(int16_t)(uint16_t)((unsigned)(raw >> 8) | ((unsigned)raw << 8));
        out[s] = lo + (float)(code + 32768) * step;
    }
}

/* The same counted from the code `zero` whose density `base` lies nearest
 * zero, for ranges where another density has less magnitude than lwc_min
 * (one that straddles zero, or falls towards it): densities near zero keep
 * their precision, and code -32768 is still lwc_min exactly. */
void decode_row_from(const uint16_t *__restrict in, size_t n, float lo, float base, int zero, float step,
                     float *__restrict out)
{
    for (size_t s = 0; s < n; ++s) {
        const uint16_t raw = in[s];
        const int steps = (int)(int16_t)(uint16_t)((unsigned)(raw >> 8) | ((unsigned)raw << 8)) + 32768;
        const float v = base + (float)(steps - zero) * step;
        /* 1 for code -32768, else 0; a blend, not a branch (1 * v + 0 is v). */
        const float at_min = (float)((unsigned)(steps - 1) >> 31);
        out[s] = (1.0f - at_min) * v + at_min * lo;
    }
}

/* The same, one at a time through the byte decoder and the double
 * formula: for ranges wider than a float can hold. */
void decode_row_double(const uint16_t *in, size_t n, double lo, double hi, float *out)
{
    for (size_t s = 0; s < n; ++s) {
        int16_t code;
        decode_be_int16(in[s], &code);
        out[s] = lwc_decode_sample(code, lo, hi);
    }
}

}  // namespace

int read_lwc_stream(FILE *file, const char *file_name, float *grid, int n0, int n1, int n2, double *lwc_min,
                    double *lwc_max)
{
    if (grid == nullptr || n0 < 1 || n1 < 1 || n2 < 1) {
        cloud_error("no grid to read lwc file %s into (%d x %d x %d nodes) \n", file_name, n0, n1, n2);
        return 0;
    }

    uint32_t raw_counts[3];
    errno = 0;
    if (std::fread(raw_counts, 4, 3, file) != 3) {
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
        cloud_error("lwc file %s declares %d x %d x %d samples; every count must be 1 or more \n", file_name, nx,
                    ny, nz);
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

    uint32_t raw_range[2];
    if (std::fread(raw_range, 4, 2, file) != 2) {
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

    const size_t plane = (size_t)n1 * (size_t)n2;
    /* Only nodes the file does not cover need clearing. */
    if (nx != n0 || ny != n1 || nz != n2)
        std::memset(grid, 0, plane * (size_t)n0 * sizeof(float));

    /* Large reads straight into a chunk of codes, decoded row piece by row
     * piece: the counts are bounded by the grid, so nothing is read or
     * written beyond either. */
    const double step_d = ((double)hi - (double)lo) / 65535.0;
    const float lo_f = lo, step_f = (float)step_d;
    double nearest = step_d != 0.0 ? std::floor(-(double)lo / step_d + 0.5) : 0.0;
    nearest = nearest < 0.0 ? 0.0 : nearest > 65535.0 ? 65535.0 : nearest;
    const int zero = (int)nearest;
    const float base = lwc_decode_sample((int16_t)(zero - 32768), lo, hi);
    /* A span beyond the float range would overflow the float product. */
    const bool in_float = std::fabs((double)hi - (double)lo) <= (double)FLT_MAX;
    uint16_t codes[32768]; /* 64 KB: larger reads gain nothing measurable */
    const size_t chunk = sizeof codes / sizeof codes[0];
    const long long total = (long long)nx * ny * nz;
    long long done = 0;
    size_t have = 0, used = 0;
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            float *row = grid + (size_t)(o0 + i) * plane + (size_t)(o1 + j) * (size_t)n2 + (size_t)o2;
            int k = 0;
            while (k < nz) {
                if (used == have) {
                    const long long left = total - done;
                    const size_t want = left < (long long)chunk ? (size_t)left : chunk;
                    have = std::fread(codes, 2, want, file);
                    used = 0;
                    if (have != want) {
                        cloud_error("lwc file %s ends after %lld of %lld samples \n", file_name,
                                    done + (long long)have, total);
                        return 0;
                    }
                }
                const size_t avail = have - used;
                const size_t take = (size_t)(nz - k) < avail ? (size_t)(nz - k) : avail;
                if (in_float && zero == 0)
                    decode_row(codes + used, take, lo_f, step_f, row + k);
                else if (in_float)
                    decode_row_from(codes + used, take, lo_f, base, zero, step_f, row + k);
                else
                    decode_row_double(codes + used, take, *lwc_min, *lwc_max, row + k);
                used += take;
                done += (long long)take;
                k += (int)take;
            }
        }
    }
    return 1;
}

int read_lwc_file(const char *file_name, float *grid, int n0, int n1, int n2, double *lwc_min, double *lwc_max)
{
    FILE *file = std::fopen(file_name, "rb");
    if (file == nullptr) {
        cloud_error("%s can't be read \n", file_name);
        cloud_error("try refreshing the scene! \n");
        return 0;
    }
    const int ok = read_lwc_stream(file, file_name, grid, n0, n1, n2, lwc_min, lwc_max);
    std::fclose(file);
    return ok;
}
