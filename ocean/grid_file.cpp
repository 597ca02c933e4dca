/*
 * Loads a wave-height grid from disk into a displacement_grid. The magic picks the native or the
 * portable variant, and one body reader then serves both, taking header, primary samples, walls
 * and layers in strict file order through a shared grid_reader that carries the byte order and the
 * count of bytes left. Values are checked as they arrive, and a sample array is sized against the
 * rest of the file before it is allocated. Each array is stored in the grid before its samples are
 * read, so a later failure is undone by one call to release_grid_arrays.
 */
#include "ocean/grid_file.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "framework/byte_order.h"
#include "framework/host_interface.h"

// State passed through one load. `portable` is 0 or 1 and selects both the byte order and the
// width of a real; `path` serves only the messages.
struct grid_reader {
    FILE *file;
    const char *path;
    int portable;
    long remaining; /* bytes not yet read, or -1 when the size is unknown */
};

// Measures by seeking to the end and back, so the caller's read position is unchanged on success.
// A stream that cannot seek or tell gives -1, which turns off the size check in allocate_samples
// but not the one in read_exact.
static long bytes_left(FILE *file)
{
    const long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0 || end < here)
        return -1;
    return end - here;
}

/* Every read is checked: a short file must never leave counts that the
 * sampling would trust. */
static int read_exact(grid_reader *r, void *buffer, size_t bytes)
{
    if (fread(buffer, 1, bytes, r->file) != bytes) {
        mi_error("grid file %s is truncated \n", r->path);
        return 0;
    }
    // An unknown size stays at -1; subtracting from it would only produce other negative numbers.
    if (r->remaining >= 0)
        r->remaining -= (long)bytes;
    return 1;
}

// Reads from a buffer already filled by read_exact and moves the cursor on, so calls must follow
// the stored field order. The copy keeps the bit pattern: 0xFFFFFFFF becomes -1, which the count
// checks then refuse.
static int32_t take_int(const grid_reader *r, const unsigned char **cursor)
{
    const uint32_t v = r->portable ? load_be32(*cursor) : load_le32(*cursor);
    int32_t value;
    memcpy(&value, &v, 4);
    *cursor += GRID_INT_BYTES;
    return value;
}

// Portable reals are floats widened to double here, so the rest of the reader handles a single
// type. The cursor moves by 4 or 8 bytes to match.
static double take_real(const grid_reader *r, const unsigned char **cursor)
{
    if (r->portable) {
        const uint32_t v = load_be32(*cursor);
        float value;
        memcpy(&value, &v, 4);
        *cursor += GRID_PORTABLE_REAL_BYTES;
        return value;
    }
    const uint64_t v = load_le64(*cursor);
    double value;
    memcpy(&value, &v, 8);
    *cursor += GRID_NATIVE_REAL_BYTES;
    return value;
}

static int real_bytes(const grid_reader *r)
{
    return r->portable ? GRID_PORTABLE_REAL_BYTES : GRID_NATIVE_REAL_BYTES;
}

/* A NaN or an infinity in any real would reach every height it touches. */
static int finite_real(const grid_reader *r, double value, const char *field)
{
    if (std::isfinite(value))
        return 1;
    mi_error("grid file %s: %s is %g; it must be a finite number \n", r->path, field, value);
    return 0;
}

// Stops at the first bad value and builds its name only then, for example "layer 3 " and "cell_x"
// give "layer 3 cell_x". `values` and `fields` must run in the same order and hold at least
// `count` entries.
static int finite_reals(const grid_reader *r, const double *values, const char *const *fields, int count,
                        const char *prefix)
{
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            char field[64];
            snprintf(field, sizeof field, "%s%s", prefix, fields[i]);
            return finite_real(r, values[i], field);
        }
    }
    return 1;
}

/* Counts, byte size and what is left of the file are all checked before
 * the array is allocated; the allocator takes an int. */
static float *allocate_samples(grid_reader *r, int32_t nx, int32_t ny, const char *what)
{
    if (nx < 1 || ny < 1) {
        mi_error("grid file %s: %s of %d x %d samples; both counts must be at least 1 \n", r->path, what, nx, ny);
        return nullptr;
    }
    /* Both counts are below 2^31, so their product fits; the byte count is
     * only formed once it is known to fit an int. */
    const long long count = (long long)nx * (long long)ny;
    // INT_MAX / 4 is 536870911 samples: 23170 x 23170 = 536848900 passes, 23171 x 23171 =
    // 536895241 does not.
    if (count > INT_MAX / 4) {
        mi_error("grid file %s: %s of %d x %d samples is too large to load \n", r->path, what, nx, ny);
        return nullptr;
    }
    const long long bytes = count * 4;
    // A 10 x 10 array needs 400 bytes, so with 399 left it is refused here, before a damaged count
    // can cause a huge allocation. When the size is unknown the short read is caught later by
    // read_exact.
    if (r->remaining >= 0 && bytes > r->remaining) {
        mi_error("grid file %s is truncated: %s of %d x %d samples runs past its end \n", r->path, what, nx, ny);
        return nullptr;
    }
    float *samples = (float *)mi_mem_allocate((int)bytes);
    if (samples == nullptr)
        mi_error("unable to allocate primary grid array %d %d \n", nx, ny);
    return samples;
}

/* Samples are read a slice at a time and each slice converted from file
 * order and checked while it is still in the cache. */
enum { SLICE_SAMPLES = 65536 };

/* Whether any of the words is a NaN or an infinity (all exponent bits
 * set), swapping each from big-endian order first when asked: one pass,
 * without early exits, eight samples at a time where the compiler has
 * vectors; on x86 it is built for AVX2 as well as the base set. */
#if defined(__GNUC__) && defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
static int
slice_has_non_finite(unsigned char *bytes, size_t count, int swap)
{
    // Swapping is done in place, so on return the whole slice is in host order and the caller can
    // use it as floats. `i` carries over from the vector loop to the scalar loop below.
    size_t i = 0;
    uint32_t any = 0;
#if defined(__GNUC__)
    typedef uint8_t octets __attribute__((vector_size(32)));
    typedef uint32_t words __attribute__((vector_size(32)));
    const uint32_t e = 0x7F800000u;
    // Masking drops sign and fraction: 1.0 (0x3F800000) does not equal the mask afterwards, while
    // minus infinity (0xFF800000) does.
    const words exponent = {e, e, e, e, e, e, e, e};
    words seen = {0, 0, 0, 0, 0, 0, 0, 0};
    for (; i + 8 <= count; i += 8) {
        words w;
        if (swap) {
            octets b;
            memcpy(&b, bytes + 4 * i, 32);
            // Reverses the four bytes inside each of the eight words; the words themselves keep
            // their places.
            b = __builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16,
                                        23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28);
            memcpy(bytes + 4 * i, &b, 32);
            memcpy(&w, &b, 32);
        } else {
            memcpy(&w, bytes + 4 * i, 32);
        }
        // The comparison sets a lane to all ones on a match, and the OR keeps that mark through
        // the later rounds.
        seen |= (words)((w & exponent) == exponent);
    }
    for (int k = 0; k < 8; ++k)
        any |= seen[k];
#endif
    // Finishes what the vector loop left: of 10 samples it takes the last 2. Without the vector
    // block it handles the whole slice.
    for (; i < count; ++i) {
        uint32_t w;
        memcpy(&w, bytes + 4 * i, 4);
        if (swap) {
            w = swap_u32(w);
            memcpy(bytes + 4 * i, &w, 4);
        }
        any |= (uint32_t)((w & 0x7F800000u) == 0x7F800000u);
    }
    return any != 0;
}

// Fills an array that must already hold nx * ny floats, as allocate_samples provides. On failure
// the array is left partly filled and stays with the grid for release.
static int read_samples(grid_reader *r, float *samples, int32_t nx, int32_t ny, const char *what)
{
    const size_t count = (size_t)nx * (size_t)ny;
    // A swap is needed just when file and host order differ: a portable file on a little-endian
    // host, or a native file on a big-endian one.
    const int swap = r->portable != ZEL_HOST_BIG_ENDIAN;
    unsigned char *bytes = (unsigned char *)samples;
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < (size_t)SLICE_SAMPLES ? count - done : (size_t)SLICE_SAMPLES;
        if (!read_exact(r, bytes + 4 * done, n * GRID_SAMPLE_BYTES))
            return 0;
        if (slice_has_non_finite(bytes + 4 * done, n, swap)) {
            // The fast pass only says that a bad sample exists, so this second walk finds the
            // first one for the message. With nx = 100, index 250 is reported as sample (50, 2).
            for (size_t i = done; i < done + n; ++i) {
                if (!std::isfinite(samples[i])) {
                    mi_error("grid file %s: %s sample (%d, %d) is %g; heights must be finite numbers \n", r->path,
                             what, (int)(i % (size_t)nx), (int)(i / (size_t)nx), (double)samples[i]);
                    return 0;
                }
            }
        }
        done += n;
    }
    return 1;
}

// The limit itself is allowed. This must run before the count drives a loop, because the wall and
// layer arrays in the grid have fixed lengths.
static int check_count(const grid_reader *r, int32_t count, int limit, const char *what)
{
    if (count < 0 || count > limit) {
        mi_error("grid file %s has %d %s; 0 to %d are allowed \n", r->path, count, what, limit);
        return 0;
    }
    return 1;
}

static int read_walls(grid_reader *r, displacement_grid *grid)
{
    // Sized for the larger native wall, 4 * 8 = 32 bytes; the 4-byte count and the 16-byte
    // portable wall fit in it as well.
    unsigned char bytes[GRID_NATIVE_WALL_BYTES];
    const unsigned char *cursor = bytes;
    if (!read_exact(r, bytes, GRID_INT_BYTES))
        return 0;
    const int32_t count = take_int(r, &cursor);
    if (!check_count(r, count, GRID_MAX_WALLS, "walls"))
        return 0;
    for (int32_t j = 0; j < count; ++j) {
        if (!read_exact(r, bytes, (size_t)(GRID_WALL_REALS * real_bytes(r))))
            return 0;
        cursor = bytes;
        double v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = take_real(r, &cursor);
        static const char *const fields[4] = {"px", "py", "dx", "dy"};
        char prefix[32];
        snprintf(prefix, sizeof prefix, "wall %d ", (int)j);
        if (!finite_reals(r, v, fields, 4, prefix))
            return 0;
        grid->wall_px[j] = v[0];
        grid->wall_py[j] = v[1];
        grid->wall_dx[j] = v[2];
        grid->wall_dy[j] = v[3];
        // Raised only once the wall is checked and stored, so the count never covers a half-read
        // entry.
        grid->wall_count = j + 1;
    }
    return 1;
}

static int read_layers(grid_reader *r, displacement_grid *grid)
{
    // Holds the native layer header, 5 * 4 + 8 * 8 = 84 bytes; the portable one takes 5 * 4 + 8 *
    // 4 = 52.
    unsigned char bytes[GRID_NATIVE_LAYER_HEADER_BYTES];
    const unsigned char *cursor = bytes;
    if (!read_exact(r, bytes, GRID_INT_BYTES))
        return 0;
    const int32_t count = take_int(r, &cursor);
    if (!check_count(r, count, GRID_MAX_LAYERS, "layers"))
        return 0;
    const size_t header_bytes = r->portable ? GRID_PORTABLE_LAYER_HEADER_BYTES : GRID_NATIVE_LAYER_HEADER_BYTES;
    for (int32_t i = 0; i < count; ++i) {
        if (!read_exact(r, bytes, header_bytes))
            return 0;
        // Back to the start of the buffer, which now holds this layer's header instead of the
        // count or the previous header.
        cursor = bytes;
        const int32_t nx = take_int(r, &cursor);
        const int32_t ny = take_int(r, &cursor);
        // The fields go into slot i before they are checked. That slot lies beyond layer_count
        // until the count is raised below, so code that loops up to the count does not see it.
        grid->layer_nx[i] = nx;
        grid->layer_ny[i] = ny;
        grid->layer_cell_x[i] = take_real(r, &cursor);
        grid->layer_cell_y[i] = take_real(r, &cursor);
        grid->layer_inv_cell[i][0] = take_real(r, &cursor);
        grid->layer_inv_cell[i][1] = take_real(r, &cursor);
        grid->layer_wrap[i] = take_int(r, &cursor);
        grid->layer_mode[i] = take_int(r, &cursor);
        grid->layer_rotate[i] = take_int(r, &cursor);
        grid->layer_cos[i] = take_real(r, &cursor);
        grid->layer_sin[i] = take_real(r, &cursor);
        grid->layer_offset[i][0] = take_real(r, &cursor);
        grid->layer_offset[i][1] = take_real(r, &cursor);

        char what[32];
        snprintf(what, sizeof what, "layer %d", (int)i);
        const double reals[8] = {grid->layer_cell_x[i],      grid->layer_cell_y[i],   grid->layer_inv_cell[i][0],
                                 grid->layer_inv_cell[i][1], grid->layer_cos[i],      grid->layer_sin[i],
                                 grid->layer_offset[i][0],   grid->layer_offset[i][1]};
        static const char *const fields[8] = {"cell_x",    "cell_y",    "inv_cell_x", "inv_cell_y",
                                              "cos_angle", "sin_angle", "offset_x",   "offset_y"};
        char prefix[40];
        snprintf(prefix, sizeof prefix, "%s ", what);
        if (!finite_reals(r, reals, fields, 8, prefix))
            return 0;
        float *samples = allocate_samples(r, nx, ny, what);
        if (samples == nullptr)
            return 0;
        // The pointer must be in place before the count rises, since release_grid_arrays looks at
        // every slot below the count.
        grid->layer_samples[i] = samples;
        grid->layer_count = i + 1; /* from here on the array is the grid's to release */
        if (!read_samples(r, samples, nx, ny, what))
            return 0;
    }
    return 1;
}

// The radius must be finite whatever the curvature, but a radius of 0 is refused only when
// curvature is 1.
static int header_usable(const grid_reader *r, const displacement_grid *grid)
{
    const double reals[7] = {grid->cell_x,    grid->cell_y,    grid->inv_cell[0], grid->inv_cell[1],
                             grid->offset[0], grid->offset[1], grid->radius};
    static const char *const fields[7] = {"cell_x",   "cell_y",   "inv_cell_x", "inv_cell_y",
                                          "offset_x", "offset_y", "radius"};
    if (!finite_reals(r, reals, fields, 7, ""))
        return 0;
    /* The drop divides by the radius. */
    if (grid->curvature == 1 && grid->radius == 0.0) {
        mi_error("grid file %s: radius is 0 with curvature 1; a curved surface needs a radius \n", r->path);
        return 0;
    }
    return 1;
}

/* Everything after the magic, in either variant; closes the file. */
static int read_grid_body(grid_reader *r, displacement_grid *grid)
{
    unsigned char bytes[GRID_NATIVE_HEADER_BYTES];
    const unsigned char *cursor = bytes;
    const size_t header_bytes = r->portable ? GRID_PORTABLE_HEADER_BYTES : GRID_NATIVE_HEADER_BYTES;
    int ok = 0;

    // Cleared before the first read, so that a failure in the header does not make the release
    // below follow stale pointers. Arrays the grid still held would be lost here, hence the need
    // for an empty grid on entry.
    grid->samples = nullptr;
    grid->wall_count = 0;
    grid->layer_count = 0;
    if (read_exact(r, bytes, header_bytes)) {
        // Kept in locals until the array exists, so grid->nx and grid->ny are not set for samples
        // that were never allocated.
        const int32_t nx = take_int(r, &cursor);
        const int32_t ny = take_int(r, &cursor);
        grid->cell_x = take_real(r, &cursor);
        grid->cell_y = take_real(r, &cursor);
        grid->inv_cell[0] = take_real(r, &cursor);
        grid->inv_cell[1] = take_real(r, &cursor);
        grid->offset[0] = take_real(r, &cursor);
        grid->offset[1] = take_real(r, &cursor);
        grid->periodic_x = take_int(r, &cursor);
        grid->periodic_y = take_int(r, &cursor);
        grid->curvature = take_int(r, &cursor);
        grid->radius = take_real(r, &cursor);

        float *samples = header_usable(r, grid) ? allocate_samples(r, nx, ny, "primary grid") : nullptr;
        if (samples != nullptr) {
            grid->samples = samples;
            grid->nx = nx;
            grid->ny = ny;
            // The order is the file's own, and the position of each part depends on the one before
            // it having been read in full. The first failure skips the rest.
            ok = read_samples(r, samples, nx, ny, "primary grid") && read_walls(r, grid) && read_layers(r, grid);
        }
    }
    fclose(r->file);
    if (!ok)
        release_grid_arrays(grid);
    return ok;
}

int read_grid_native(FILE *file, displacement_grid *grid, const char *path)
{
    // The size is measured again from the current position, which must be just past the magic.
    grid_reader r = {file, path, 0, bytes_left(file)};
    return read_grid_body(&r, grid);
}

int read_grid_file(displacement_grid *grid, const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        mi_error("unable to open file %s\n", path);
        mi_error("try refreshing the scene! \n");
        return 0;
    }
    grid_reader r = {file, path, 0, bytes_left(file)};
    unsigned char magic[GRID_INT_BYTES];
    if (!read_exact(&r, magic, GRID_INT_BYTES)) {
        fclose(file);
        release_grid_arrays(grid);
        return 0;
    }
    // The same four bytes are tried in both orders: 4598 is stored as F6 11 00 00 in a native
    // file, 4599 as 00 00 11 F7 in a portable one.
    if (load_le32(magic) == GRID_MAGIC_NATIVE)
        return read_grid_native(file, grid, path);
    if (load_be32(magic) != GRID_MAGIC_PORTABLE) {
        mi_error("file %s not of kt displacement format \n", path);
        fclose(file);
        release_grid_arrays(grid);
        return 0;
    }
    // This reader goes on as it is, because read_exact has already taken the magic off its
    // remaining bytes.
    r.portable = 1;
    return read_grid_body(&r, grid);
}

// Relies on `samples` and `layer_count` being meaningful, so a new grid must be zeroed before it
// first comes here. Layer fields other than the pointers keep their old values, hidden by the zero
// count.
void release_grid_arrays(displacement_grid *grid)
{
    if (grid->samples != nullptr)
        mi_mem_release(grid->samples);
    grid->samples = nullptr;
    for (int32_t i = 0; i < grid->layer_count && i < GRID_MAX_LAYERS; ++i) {
        if (grid->layer_samples[i] != nullptr)
            mi_mem_release(grid->layer_samples[i]);
        grid->layer_samples[i] = nullptr;
    }
    grid->nx = grid->ny = 0;
    grid->wall_count = 0;
    grid->layer_count = 0;
}
