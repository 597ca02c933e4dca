// Shared by the tools' command lines.
#pragma once

#include <CLI/CLI.hpp>

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zel::tools {

// Parses args (args[0] the program name). Returns the exit status when the
// run ends here: 0 after --help, 2 for a bad argument (reported on err). Every
// option that takes a real number refuses NaN and infinities.
std::optional<int> parse_command_line(CLI::App &app, const std::vector<std::string> &args, std::ostream &out,
                                      std::ostream &err);

// A finite number above 0 (CLI::PositiveNumber lets infinity through).
extern const CLI::Validator positive_number;

// Reports a failure as "program: message" and returns the exit status: 1 for a
// failure while working (WorkError, or anything not a ToolError), 2 for a mistake
// in the command line or input (ToolError).
int report_failure(const char *program, const std::exception &e, std::ostream &err);

}  // namespace zel::tools
