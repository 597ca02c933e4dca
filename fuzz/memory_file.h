// A fuzz input as a file that lives in memory: readers that take a path open
// it by its /proc name and run their own open, size and read checks
// unchanged, with no disk between runs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace zelfuzz {

class MemoryFile {
public:
    explicit MemoryFile(const char *name) : fd_(memfd_create(name, 0))
    {
        if (fd_ < 0)
            std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }

    // Replaces the contents; the path then reads exactly these bytes.
    void fill(const std::uint8_t *data, std::size_t size)
    {
        if (ftruncate(fd_, 0) != 0)
            std::abort();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = pwrite(fd_, data + done, size - done, (off_t)done);
            if (n <= 0)
                std::abort();
            done += (std::size_t)n;
        }
    }

    const std::string &path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace zelfuzz
