// Files that are whole or absent: written under a temporary name beside the
// final one and renamed into place only once complete. A process stopped by
// SIGINT, SIGTERM or SIGHUP removes the temporary files it has open.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace zel {

// "cannot write 'PATH': REASON", REASON as the system gives it where it can.
struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The temporary name for `path` in this process: "<path>.<pid>.partial".
std::string partial_name(const std::string &path);

// Calls `write` with the temporary name, flushes the result to the disk and
// renames it over `path`. On any failure (an exception from `write`, a failed
// flush or rename) the temporary file is removed and WriteError is thrown;
// `path` is then as it was before.
void write_whole_file(const std::string &path, const std::function<void(const std::string &temp)> &write);

// Creates `folder` (and its parents) when missing and makes sure a file can be
// created in it, so that a run fails before its work rather than after.
void check_writable_folder(const std::string &folder);

}  // namespace zel
