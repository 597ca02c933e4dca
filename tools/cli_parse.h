// Shared by the tools' command lines.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zel::tools {

// Parses args (args[0] the program name). Returns the exit status when the
// run ends here (--help, or a bad argument, reported on out or err).
std::optional<int> parse_command_line(CLI::App &app, const std::vector<std::string> &args, std::ostream &out,
                                      std::ostream &err);

} // namespace zel::tools
