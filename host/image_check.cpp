/*
 * Judges from a file's structure alone whether it was written to its end, decoding no pixels.
 * image_is_complete turns away what is not a regular file, then picks a check by extension: a PNG
 * is judged by its two ends, an EXR by holding its offset table against the file size. A file that
 * cannot be opened or parsed counts as incomplete.
 */
#include "host/image_check.h"

#include <openexr.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zelray {

namespace {

bool png_is_complete(const std::string &path)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A zero-length IEND chunk and its CRC.
    static const unsigned char closing[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8], tail[12];
    if (!in.read(reinterpret_cast<char *>(head), 8) || std::memcmp(head, signature, 8) != 0)
        return false;
    // A file of 8 to 11 bytes can pass the signature test, but the seek to 12 bytes before its end
    // fails, so it counts as incomplete.
    if (!in.seekg(-12, std::ios::end) || !in.read(reinterpret_cast<char *>(tail), 12))
        return false;
    return std::memcmp(tail, closing, 12) == 0;
}

// A broken file is an expected answer here, so the library's messages are dropped and the result
// codes alone decide.
void quiet(exr_const_context_t, exr_result_t, const char *) {}

// Every block of pixels the offset table names lies wholly inside the file;
// the table itself is written last, so a write cut short fails here too.
bool exr_is_complete(const std::string &path)
{
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return false;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = quiet;
    exr_context_t ctx = nullptr;
    if (exr_start_read(&ctx, path.c_str(), &init) != EXR_ERR_SUCCESS) {
        // A failed start may leave the context null, which exr_finish accepts.
        exr_finish(&ctx);
        return false;
    }
    bool whole = true;
    int parts = 0;
    if (exr_get_count(ctx, &parts) != EXR_ERR_SUCCESS || parts < 1)
        whole = false;
    for (int p = 0; whole && p < parts; ++p) {
        exr_storage_t storage;
        exr_attr_box2i_t window;
        int32_t lines = 0;
        if (exr_get_storage(ctx, p, &storage) != EXR_ERR_SUCCESS || storage != EXR_STORAGE_SCANLINE ||
            exr_get_data_window(ctx, p, &window) != EXR_ERR_SUCCESS ||
            exr_get_scanlines_per_chunk(ctx, p, &lines) != EXR_ERR_SUCCESS || lines < 1) {
            whole = false;  // zelray writes scanline images only
            break;
        }
        // y is 64-bit so that stepping past a window ending near the int limit cannot overflow.
        // Rows 0 to 1079 at 16 per chunk give y = 0, 16, ... 1072, 68 chunks.
        for (std::int64_t y = window.min.y; whole && y <= window.max.y; y += lines) {
            exr_chunk_info_t chunk;
            // Subtracting instead of adding offset and size keeps a corrupt entry from wrapping
            // round: size 1000, offset 900 and packed size 200 compare 200 with 100 and fail.
            whole = exr_read_scanline_chunk_info(ctx, p, static_cast<int>(y), &chunk) == EXR_ERR_SUCCESS &&
                    chunk.data_offset <= size && chunk.packed_size <= size - chunk.data_offset;
        }
    }
    exr_finish(&ctx);
    return whole;
}

}  // namespace

bool image_is_complete(const std::string &path, const std::string &format)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    const std::string ext = format.empty() ? std::filesystem::path(path).extension().string() : format;
    if (ext == ".png")
        return png_is_complete(path);
    if (ext == ".exr")
        return exr_is_complete(path);
    // The match is exact, so ".PNG" or no extension ends here.
    return false;
}

}  // namespace zelray
