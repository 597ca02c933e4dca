/*
 * Converts between floating-point density grids and a big-endian file of 16-bit codes that share
 * one linear range. Writing finds the largest density, quantises against it and serialises the
 * result; reading validates the header against the actual size before it unpacks the codes.
 * Decoding is a separate step, so statistics can be computed from the codes without building a
 * full grid.
 */
#include "tools/lwc_format.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace zel::tools {

// Maps 0 to the lowest code and the largest density to the highest. With a maximum of 2.0 the
// factor is 32767.5, so 2.0 becomes code 32767, 1.0 rounds up to 32768 steps and becomes code 0,
// and 0.0 becomes -32768.
LwcFile quantise(const DensityGrid &grid)
{
    if (grid.nx < 1 || grid.ny < 1 || grid.nz < 1 || grid.values.size() != std::size_t(grid.nx) * grid.ny * grid.nz)
        throw ToolError("density grid has no samples or the wrong number of them");
    float top = 0.0f;
    for (float v : grid.values) {
        // Must come before the maximum is taken, since a NaN or infinity would spoil the scale for
        // all samples.
        if (!std::isfinite(v))
            throw ToolError("density grid holds a value that is not a finite number");
        if (v < 0.0f)
            throw ToolError("density grid holds a negative density");
        top = std::max(top, v);
    }
    LwcFile file;
    file.nx = grid.nx;
    file.ny = grid.ny;
    file.nz = grid.nz;
    file.lwc_min = 0.0f;
    file.lwc_max = top;
    file.codes.resize(grid.values.size());
    // An all-zero grid would divide by zero; a factor of 0 gives every sample the lowest code,
    // which decodes back to 0.
    const double to_code = top > 0.0f ? double(LWC_CODE_STEPS) / top : 0.0;
    for (std::size_t n = 0; n < grid.values.size(); ++n) {
        const long steps = std::lround(grid.values[n] * to_code);
        // The cap keeps the shifted value within 16 bits, so the cast cannot wrap.
        file.codes[n] = static_cast<std::int16_t>(std::min(steps, long(LWC_CODE_STEPS)) + LWC_CODE_MIN);
    }
    return file;
}

// Interpolates in double and rounds to float at the end, so the statistics see the same values
// that a decoded grid holds.
double decode(const LwcFile &file, std::int16_t code)
{
    const double lo = file.lwc_min, hi = file.lwc_max;
    return static_cast<float>(lo + (hi - lo) * (code - double(LWC_CODE_MIN)) / double(LWC_CODE_STEPS));
}

DensityGrid decode(const LwcFile &file)
{
    DensityGrid grid(file.nx, file.ny, file.nz);
    for (std::size_t n = 0; n < file.codes.size(); ++n)
        grid.values[n] = static_cast<float>(decode(file, file.codes[n]));
    return grid;
}

// Writes three counts and two range floats, 20 bytes in all, then the codes. Trailing bytes noted
// while reading are not written back.
Bytes encode_lwc(const LwcFile &file)
{
    Bytes out;
    out.reserve(LWC_HEADER_BYTES + LWC_SAMPLE_BYTES * file.codes.size());
    for (std::int32_t n : {file.nx, file.ny, file.nz})
        put_be32(out, static_cast<std::uint32_t>(n));
    for (float v : {file.lwc_min, file.lwc_max}) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put_be32(out, bits);
    }
    for (std::int16_t c : file.codes)
        put_be16(out, static_cast<std::uint16_t>(c));
    return out;
}

LwcFile parse_lwc(const unsigned char *data, std::size_t size, const std::string &name)
{
    // Must precede the header loads below, which read at fixed offsets without a check of their
    // own.
    if (size < LWC_HEADER_BYTES)
        throw ToolError(name + ": truncated: " + std::to_string(size) + " bytes, shorter than the " +
                        std::to_string(LWC_HEADER_BYTES) + "-byte header");
    LwcFile file;
    file.nx = static_cast<std::int32_t>(load_be32(data));
    file.ny = static_cast<std::int32_t>(load_be32(data + LWC_COUNT_BYTES));
    file.nz = static_cast<std::int32_t>(load_be32(data + 2 * LWC_COUNT_BYTES));
    if (file.nx < 1 || file.ny < 1 || file.nz < 1)
        throw ToolError(name + ": sample counts " + std::to_string(file.nx) + " x " + std::to_string(file.ny) +
                        " x " + std::to_string(file.nz) + " are not all positive");
    const std::uint64_t samples = std::uint64_t(file.nx) * std::uint64_t(file.ny) * std::uint64_t(file.nz);
    if (samples > lwc_max_samples)
        throw ToolError(name + ": " + std::to_string(samples) + " samples, more than the " +
                        std::to_string(lwc_max_samples) + " this tool handles");
    // A 2 x 2 x 2 file needs 20 + 8 * 2 = 36 bytes; one of 40 bytes is accepted with
    // trailing_bytes set to 4.
    const std::uint64_t needed = LWC_HEADER_BYTES + LWC_SAMPLE_BYTES * samples;
    if (size < needed)
        throw ToolError(name + ": truncated: header declares " + std::to_string(samples) + " samples (" +
                        std::to_string(needed) + " bytes) but the file has " + std::to_string(size) + " bytes");
    std::uint32_t bits = load_be32(data + LWC_RANGE_OFFSET);
    std::memcpy(&file.lwc_min, &bits, 4);
    bits = load_be32(data + LWC_RANGE_OFFSET + LWC_RANGE_BYTES);
    std::memcpy(&file.lwc_max, &bits, 4);
    // A range that is not finite decodes every sample to NaN or infinity.
    for (const auto &[field, value] : {std::pair{"lwc_min", file.lwc_min}, std::pair{"lwc_max", file.lwc_max}})
        if (!std::isfinite(value))
            throw ToolError(name + ": density range field " + field + " is " + std::to_string(value) +
                            ", not a finite number");
    file.codes.resize(static_cast<std::size_t>(samples));
    const unsigned char *p = data + LWC_HEADER_BYTES;
    for (auto &c : file.codes) {
        c = static_cast<std::int16_t>(load_be16(p));
        p += LWC_SAMPLE_BYTES;
    }
    file.trailing_bytes = size - needed;
    return file;
}

LwcFile read_lwc(const std::string &path)
{
    const Bytes bytes = read_file(path, LWC_HEADER_BYTES + LWC_SAMPLE_BYTES * lwc_max_samples + (1u << 20));
    return parse_lwc(bytes.data(), bytes.size(), path);
}

// Quantising and encoding come first, so a grid with a negative or non-finite value throws before
// the path is touched.
void write_lwc(const std::string &path, const DensityGrid &grid) { write_file(path, encode_lwc(quantise(grid))); }

LwcStats decoded_stats(const LwcFile &file)
{
    LwcStats s;
    // Returns the default statistics, avoiding a division by zero and infinite extremes.
    if (file.codes.empty())
        return s;
    s.min = std::numeric_limits<double>::infinity();
    s.max = -s.min;
    double sum = 0.0;
    std::size_t nonzero = 0;
    for (std::int16_t c : file.codes) {
        const double v = decode(file, c);
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
        sum += v;
        // Tests the decoded value rather than the code, because which code means zero depends on
        // the file's range.
        nonzero += v != 0.0;
    }
    s.mean = sum / double(file.codes.size());
    s.nonzero_fraction = double(nonzero) / double(file.codes.size());
    return s;
}

}  // namespace zel::tools
