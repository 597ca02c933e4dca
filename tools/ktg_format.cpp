/*
 * Converts wave-height grids between a KtgGrid in memory and a binary file in one of two
 * encodings. Reading picks the encoding from the magic number, then a single pass fills the grid
 * field by field from a memory block or an open file. Writing validates the sizes and encodes the
 * whole file in memory before any of it goes to disk. The fields carry no tags, so the parse pass,
 * the encode pass and the size calculation must all follow the same field order and widths.
 */
#include "tools/ktg_format.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zel::tools {

namespace {

// The same sequence of calls yields either encoding: reals take 8 bytes native and 4 portable,
// while integers and samples take 4 bytes in both.
class Writer {
public:
    // The expected size is only a reservation; a wrong estimate costs a reallocation, not a wrong
    // file.
    Writer(KtgVariant v, std::size_t expected_bytes) : portable_(v == KtgVariant::portable)
    {
        out_.reserve(expected_bytes);
    }
    void integer(std::int32_t v) { portable_ ? put_be32(out_, std::uint32_t(v)) : put_le32(out_, std::uint32_t(v)); }
    void real(double v, const char *what)
    {
        if (portable_) {
            // The negated <= also refuses NaN, for which the comparison is false, along with
            // infinities. A value of 1e39 throws here but is stored as it is in a native file.
            if (!(std::fabs(v) <= FLT_MAX))
                throw ToolError(std::string(what) + " does not fit a portable (4-byte) real");
            sample(static_cast<float>(v));
        } else {
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            put_le64(out_, bits);
        }
    }
    void sample(float v)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        portable_ ? put_be32(out_, bits) : put_le32(out_, bits);
    }
    // Gives the buffer away by move, so this must be the last call on a writer.
    Bytes take() { return std::move(out_); }

private:
    bool portable_;
    Bytes out_;
};

// Reverses the four bytes of each value, so 3F 80 00 00 becomes 00 00 80 3F. The loop is built
// twice and the AVX2 copy is chosen at run time where the processor has it. Swapping goes through
// an integer because a swapped pattern may be a signalling NaN, which a float load could alter.
__attribute__((target_clones("avx2", "default"))) void swap_bytes_in_place(float *values, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, 4);
        bits = swap_u32(bits);
        std::memcpy(values + i, &bits, 4);
    }
}

// Reads fields from memory or straight from a file: either way every length is checked
// against what is left before anything is allocated or read.
class Reader {
public:
    // Keeps the data pointer and a reference to the name, so both must outlive the reader.
    Reader(const unsigned char *data, std::size_t size, const std::string &name, bool portable)
        : data_(data), size_(size), name_(name), portable_(portable)
    {
    }
    // The stream must stand at byte 0, because pos_ starts at 0 and is counted here rather than
    // asked from the file. The reader does not close the stream.
    Reader(std::FILE *file, std::size_t size, const std::string &name, bool portable)
        : file_(file), size_(size), name_(name), portable_(portable)
    {
    }
    std::int32_t integer(const char *what)
    {
        unsigned char p[GRID_INT_BYTES];
        copy(p, GRID_INT_BYTES, what);
        return static_cast<std::int32_t>(portable_ ? load_be32(p) : load_le32(p));
    }
    double real(const char *what)
    {
        unsigned char p[GRID_NATIVE_REAL_BYTES];
        if (portable_) {
            copy(p, GRID_PORTABLE_REAL_BYTES, what);
            return sample_at(p);
        }
        copy(p, GRID_NATIVE_REAL_BYTES, what);
        const std::uint64_t bits = load_le64(p);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    // Reads the whole block in one piece and then corrects the byte order in place, instead of
    // decoding value by value.
    void samples(std::vector<float> &out, std::int32_t nx, std::int32_t ny, const char *what)
    {
        if (nx < 1 || ny < 1)
            fail(std::string(what) + " size " + std::to_string(nx) + " x " + std::to_string(ny) + " is not positive");
        // Both factors are positive 31-bit numbers, so the product stays below 2^62 and cannot
        // overflow. A 65536 x 8192 grid gives 2^29 samples, twice the limit, and is refused.
        const std::uint64_t n = std::uint64_t(nx) * std::uint64_t(ny);
        if (n > ktg_max_samples)
            fail(std::string(what) + " has " + std::to_string(n) + " samples, more than the " +
                 std::to_string(ktg_max_samples) + " this tool handles");
        // Checked before allocating, so a lying header cannot make us reserve memory.
        check_left(static_cast<std::size_t>(GRID_SAMPLE_BYTES * n), what);
        out.resize(static_cast<std::size_t>(n));
        copy(out.data(), static_cast<std::size_t>(GRID_SAMPLE_BYTES * n), what);
        // Swaps only when file and host disagree: a portable file on a little-endian host, or a
        // native one on a big-endian host.
        if (portable_ != bool(ZEL_HOST_BIG_ENDIAN))
            swap_bytes_in_place(out.data(), out.size());
    }
    // Callers cast the result to an unsigned size for a resize, so a stored -1 has to be stopped
    // here before it turns into a huge count.
    std::int32_t count(const char *what, int limit)
    {
        const std::int32_t n = integer(what);
        if (n < 0 || n > limit)
            fail(std::string(what) + " " + std::to_string(n) + " is outside 0 to " + std::to_string(limit));
        return n;
    }
    [[noreturn]] void fail(const std::string &why) const { throw ToolError(name_ + ": " + why); }

private:
    void check_left(std::size_t n, const char *what) const
    {
        // pos_ never exceeds size_, so this subtraction cannot wrap, whereas pos_ + n could. With
        // 100 bytes in total and pos_ at 96, a request for 8 fails because 4 are left.
        if (n > size_ - pos_)
            fail("truncated: " + std::string(what) + " needs " + std::to_string(n) + " bytes at offset " +
                 std::to_string(pos_) + " but the file has " + std::to_string(size_) + " bytes");
    }
    // Every read passes through here. Running past the known size is a ToolError; a read that
    // fails although the size promised enough bytes is a WorkError. The position moves only after
    // success.
    void copy(void *to, std::size_t n, const char *what)
    {
        check_left(n, what);
        if (data_)
            std::memcpy(to, data_ + pos_, n);
        else if (std::fread(to, 1, n, file_) != n)
            throw WorkError(name_ + ": read failed at offset " + std::to_string(pos_) + ": " +
                            (std::ferror(file_) ? std::strerror(errno) : "the file shrank while it was read"));
        pos_ += n;
    }
    float sample_at(const unsigned char *p) const
    {
        const std::uint32_t bits = portable_ ? load_be32(p) : load_le32(p);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }

    const unsigned char *data_ = nullptr;
    std::FILE *file_ = nullptr;
    std::size_t size_, pos_ = 0;
    const std::string &name_;
    bool portable_;
};

// Tests each magic constant in the byte order of its own variant. The bytes at first must be
// readable as far as the magic whenever size says they are there.
KtgVariant variant_of(const unsigned char *first, std::size_t size, const std::string &name)
{
    if (size < GRID_INT_BYTES)
        throw ToolError(name + ": truncated: " + std::to_string(size) + " bytes, no room for the magic number");
    if (load_le32(first) == GRID_MAGIC_NATIVE)
        return KtgVariant::native;
    if (load_be32(first) == GRID_MAGIC_PORTABLE)
        return KtgVariant::portable;
    throw ToolError(name + ": not a wave-height grid file (magic is neither native " +
                    std::to_string(GRID_MAGIC_NATIVE) + " nor portable " + std::to_string(GRID_MAGIC_PORTABLE) + ")");
}

// The encoder's counterpart to the checks in Reader::samples. Positivity is tested first because a
// negative size cast to unsigned would become a huge factor.
void check_grid(std::int32_t nx, std::int32_t ny, std::size_t samples, const std::string &what)
{
    if (nx < 1 || ny < 1)
        throw ToolError(what + " size must be at least 1 x 1");
    if (std::uint64_t(nx) * std::uint64_t(ny) > ktg_max_samples)
        throw ToolError(what + " has too many samples");
    if (samples != std::size_t(nx) * std::size_t(ny))
        throw ToolError(what + " holds " + std::to_string(samples) + " samples, not " + std::to_string(nx) + " x " +
                        std::to_string(ny));
}

KtgGrid parse_fields(Reader &r, KtgVariant variant)
{
    KtgGrid g;
    g.variant = variant;
    // variant_of has already judged the magic; it is read again only to move past it.
    r.integer("magic");
    g.nx = r.integer("nx");
    g.ny = r.integer("ny");
    // Reader::samples repeats this test, but here a bad size is reported before the rest of the
    // header is read.
    if (g.nx < 1 || g.ny < 1)
        r.fail("primary grid size " + std::to_string(g.nx) + " x " + std::to_string(g.ny) + " is not positive");
    g.cell_x = r.real("cell_x");
    g.cell_y = r.real("cell_y");
    g.inv_cell_x = r.real("inv_cell_x");
    g.inv_cell_y = r.real("inv_cell_y");
    g.offset_x = r.real("offset_x");
    g.offset_y = r.real("offset_y");
    g.periodic_x = r.integer("periodic_x");
    g.periodic_y = r.integer("periodic_y");
    g.curvature = r.integer("curvature");
    g.radius = r.real("radius");
    r.samples(g.samples, g.nx, g.ny, "primary grid");
    // The limit bounds this allocation even when the file ends right after the count.
    g.walls.resize(static_cast<std::size_t>(r.count("wall count", GRID_MAX_WALLS)));
    for (KtgWall &w : g.walls) {
        w.px = r.real("wall px");
        w.py = r.real("wall py");
        w.dx = r.real("wall dx");
        w.dy = r.real("wall dy");
    }
    g.layers.resize(static_cast<std::size_t>(r.count("layer count", GRID_MAX_LAYERS)));
    for (KtgLayer &l : g.layers) {
        l.nx = r.integer("layer nx");
        l.ny = r.integer("layer ny");
        l.cell_x = r.real("layer cell_x");
        l.cell_y = r.real("layer cell_y");
        l.inv_cell_x = r.real("layer inv_cell_x");
        l.inv_cell_y = r.real("layer inv_cell_y");
        l.wrap = r.integer("layer wrap");
        l.mode = r.integer("layer mode");
        l.rotate = r.integer("layer rotate");
        l.cos_angle = r.real("layer cos_angle");
        l.sin_angle = r.real("layer sin_angle");
        l.offset_x = r.real("layer offset_x");
        l.offset_y = r.real("layer offset_y");
        // Each layer has its own dimensions, and the sample limit applies to each layer
        // separately.
        r.samples(l.samples, l.nx, l.ny, "layer");
    }
    return g;
}

}  // namespace

// Counts the magic and header, the samples, the wall count and walls, then the layer count and
// layers. A wall is four reals, so it adds 32 bytes native or 16 portable.
std::size_t ktg_encoded_bytes(const KtgGrid &g, KtgVariant variant)
{
    const bool native = variant == KtgVariant::native;
    std::size_t bytes = GRID_INT_BYTES + (native ? GRID_NATIVE_HEADER_BYTES : GRID_PORTABLE_HEADER_BYTES) +
                        GRID_SAMPLE_BYTES * g.samples.size();
    bytes += GRID_INT_BYTES + g.walls.size() * (native ? GRID_NATIVE_WALL_BYTES : GRID_PORTABLE_WALL_BYTES);
    bytes += GRID_INT_BYTES;
    for (const KtgLayer &l : g.layers)
        bytes += (native ? GRID_NATIVE_LAYER_HEADER_BYTES : GRID_PORTABLE_LAYER_HEADER_BYTES) +
                 GRID_SAMPLE_BYTES * l.samples.size();
    return bytes;
}

const char *variant_name(KtgVariant v) { return v == KtgVariant::native ? "native" : "portable"; }

// The variant argument decides the encoding and g.variant is ignored, so a grid read as native can
// be written as portable, with its reals rounded to single precision.
Bytes encode_ktg(const KtgGrid &g, KtgVariant variant)
{
    check_grid(g.nx, g.ny, g.samples.size(), "primary grid");
    if (g.walls.size() > std::size_t(GRID_MAX_WALLS))
        throw ToolError("more than " + std::to_string(GRID_MAX_WALLS) + " walls");
    if (g.layers.size() > std::size_t(GRID_MAX_LAYERS))
        throw ToolError("more than " + std::to_string(GRID_MAX_LAYERS) + " layers");
    Writer w(variant, ktg_encoded_bytes(g, variant));
    w.integer(variant == KtgVariant::native ? GRID_MAGIC_NATIVE : GRID_MAGIC_PORTABLE);
    w.integer(g.nx);
    w.integer(g.ny);
    w.real(g.cell_x, "cell_x");
    w.real(g.cell_y, "cell_y");
    w.real(g.inv_cell_x, "inv_cell_x");
    w.real(g.inv_cell_y, "inv_cell_y");
    w.real(g.offset_x, "offset_x");
    w.real(g.offset_y, "offset_y");
    w.integer(g.periodic_x);
    w.integer(g.periodic_y);
    w.integer(g.curvature);
    w.real(g.radius, "radius");
    for (float s : g.samples)
        w.sample(s);
    w.integer(static_cast<std::int32_t>(g.walls.size()));
    for (const KtgWall &wall : g.walls) {
        w.real(wall.px, "wall px");
        w.real(wall.py, "wall py");
        w.real(wall.dx, "wall dx");
        w.real(wall.dy, "wall dy");
    }
    w.integer(static_cast<std::int32_t>(g.layers.size()));
    for (const KtgLayer &l : g.layers) {
        // Layers are checked as they are reached; a throw here discards the partly filled buffer.
        check_grid(l.nx, l.ny, l.samples.size(), "layer");
        w.integer(l.nx);
        w.integer(l.ny);
        w.real(l.cell_x, "layer cell_x");
        w.real(l.cell_y, "layer cell_y");
        w.real(l.inv_cell_x, "layer inv_cell_x");
        w.real(l.inv_cell_y, "layer inv_cell_y");
        w.integer(l.wrap);
        w.integer(l.mode);
        w.integer(l.rotate);
        w.real(l.cos_angle, "layer cos_angle");
        w.real(l.sin_angle, "layer sin_angle");
        w.real(l.offset_x, "layer offset_x");
        w.real(l.offset_y, "layer offset_y");
        for (float s : l.samples)
            w.sample(s);
    }
    return w.take();
}

KtgGrid parse_ktg(const unsigned char *data, std::size_t size, const std::string &name)
{
    const KtgVariant variant = variant_of(data, size, name);
    Reader r(data, size, name, variant == KtgVariant::portable);
    return parse_fields(r, variant);
}

KtgGrid read_ktg(const std::string &path)
{
    // Straight from the file into the samples: no copy of the whole file in between.
    FileForReading file = open_for_reading(path, std::uint64_t(4) * ktg_max_samples * 4);
    unsigned char first[4] = {};
    const std::size_t got = std::fread(first, 1, 4, file.get());
    // With fewer than four bytes read, the small count makes variant_of report truncation instead
    // of testing the zero padding.
    const KtgVariant variant = variant_of(first, std::min<std::size_t>(got, file.size), path);
    // parse_fields reads the magic again and the reader counts from 0, so the stream has to return
    // to the start.
    std::rewind(file.get());
    Reader r(file.get(), file.size, path, variant == KtgVariant::portable);
    return parse_fields(r, variant);
}

// Encoding finishes before write_file is called, so a refused grid never touches the path.
void write_ktg(const std::string &path, const KtgGrid &grid, KtgVariant variant)
{
    write_file(path, encode_ktg(grid, variant));
}

// Four digits is a minimum, not a limit: frame 7 gives ".0007.ktg" and frame 12345 gives
// ".12345.ktg". The buffer holds any 32-bit int with its sign and terminator.
std::string ktg_frame_name(const std::string &base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + "." + digits + ".ktg";
}

}  // namespace zel::tools
