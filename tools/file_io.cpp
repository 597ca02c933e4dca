#include "tools/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zel::tools {

namespace {
std::string os_reason() { return std::strerror(errno); }
} // namespace

FileForReading open_for_reading(const std::string &path, std::uint64_t max_bytes)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw ToolError(path + ": is a directory");
    FileForReading f;
    f.file.reset(std::fopen(path.c_str(), "rb"));
    if (!f.file) throw ToolError(path + ": cannot open: " + os_reason());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw ToolError(path + ": cannot read its size: " + ec.message());
    if (size > max_bytes)
        throw ToolError(path + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
                        " this tool reads");
    f.size = static_cast<std::size_t>(size);
    return f;
}

Bytes read_file(const std::string &path, std::uint64_t max_bytes)
{
    const FileForReading f = open_for_reading(path, max_bytes);
    Bytes bytes(f.size);
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        throw WorkError(path + ": read failed: " + os_reason());
    return bytes;
}

void write_file(const std::string &path, const Bytes &bytes)
{
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) throw WorkError(path + ": cannot write: " + os_reason());
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            throw WorkError(path + ": write failed: " + os_reason());
        }
    }
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::remove(partial.c_str());
        throw WorkError(path + ": cannot replace: " + ec.message());
    }
}

} // namespace zel::tools
