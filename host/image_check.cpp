#include "host/image_check.h"

#include <ImfInputFile.h>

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
    if (!in.seekg(-12, std::ios::end) || !in.read(reinterpret_cast<char *>(tail), 12))
        return false;
    return std::memcmp(tail, closing, 12) == 0;
}

bool exr_is_complete(const std::string &path)
{
    try {
        Imf::InputFile file(path.c_str());
        return file.isComplete();
    } catch (const std::exception &) {
        return false;
    }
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
    return false;
}

}  // namespace zelray
