// The command lines of zel-lwc and zel-ktg, callable in-process so tests can run
// them with their own arguments and streams. args[0] is the program name.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zel::tools {

int run_zel_lwc(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
int run_zel_ktg(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace zel::tools
