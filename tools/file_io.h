// Whole-file reading with a size cap, and writes that never leave a half-written file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/byte_order.h"

namespace zel::tools {

// Every failure the tools report to the user: the text is the whole message. A ToolError is
// a mistake in the command line or the input (exit status 2); a WorkError a failure while
// working, such as a write that did not complete (exit status 1).
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct WorkError : ToolError {
    using ToolError::ToolError;
};

using Bytes = std::vector<unsigned char>;

// Runs `f`; a mistake found by the shared frame grammar (frame lists, numbered
// names) becomes a ToolError, a mistake in the command line.
template <class F>
auto as_mistake(F &&f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::invalid_argument &e) {
        throw ToolError(e.what());
    }
}

// An open file and its size, for readers that take it piece by piece.
struct FileForReading {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file{nullptr, &std::fclose};
    std::size_t size = 0;
    std::FILE *get() const { return file.get(); }
};

// Opens `path` for reading; refuses folders, and files above `max_bytes`.
FileForReading open_for_reading(const std::string &path, std::uint64_t max_bytes);

// Reads all of `path`; refuses files above `max_bytes` before reading them.
Bytes read_file(const std::string &path, std::uint64_t max_bytes);

// Writes to a temporary file beside `path` and renames it over `path` once
// complete, so a failed or stopped run leaves either the old file or none,
// never a truncated one (a SIGINT or SIGTERM removes the temporary file too).
void write_file(const std::string &path, const Bytes &bytes);

// Appends a field in the given byte order (framework/byte_order.h reads them back).
inline unsigned char *grow(Bytes &out, std::size_t n)
{
    out.resize(out.size() + n);
    return out.data() + out.size() - n;
}
inline void put_le32(Bytes &out, std::uint32_t v) { store_le32(grow(out, 4), v); }
inline void put_le64(Bytes &out, std::uint64_t v) { store_le64(grow(out, 8), v); }
inline void put_be32(Bytes &out, std::uint32_t v) { store_be32(grow(out, 4), v); }
inline void put_be16(Bytes &out, std::uint16_t v) { store_be16(grow(out, 2), v); }

}  // namespace zel::tools
