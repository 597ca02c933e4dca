/*
 * Opens and reads whole files under a size limit and writes them through a temporary file.
 * Problems with opening an input are raised as ToolError, while failed reads and writes become
 * WorkError, which sets the exit status.
 */
#include "tools/file_io.h"

#include "host/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace zel::tools {

namespace {
// Call it straight after the failing call, before another library call changes errno.
std::string os_reason() { return std::strerror(errno); }
}  // namespace

FileForReading open_for_reading(const std::string &path, std::uint64_t max_bytes)
{
    std::error_code ec;
    // On Linux fopen can open a folder for reading, and the failure would only show at the first
    // read. An error in this test itself is ignored, so a missing path gets its message from
    // fopen.
    if (std::filesystem::is_directory(path, ec))
        throw ToolError(path + ": is a directory");
    FileForReading f;
    f.file.reset(std::fopen(path.c_str(), "rb"));
    if (!f.file)
        throw ToolError(path + ": cannot open: " + os_reason());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw ToolError(path + ": cannot read its size: " + ec.message());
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
    try {
        zel::write_whole_file(path, [&](const std::string &temp) {
            std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::fopen(temp.c_str(), "wb"), &std::fclose);
            if (!out)
                throw WorkError(os_reason());
            if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
                throw WorkError(os_reason());
            // The last buffered bytes may be written only on closing, so the result counts.
            // release() keeps the deleter from closing the file twice.
            if (std::fclose(out.release()) != 0)
                throw WorkError(os_reason());
        });
    } catch (const zel::WriteError &e) {
        throw WorkError(e.what());
    }
}

}  // namespace zel::tools
