#include "tools/cli_parse.h"

namespace zel::tools {

std::optional<int> parse_command_line(CLI::App &app, const std::vector<std::string> &args, std::ostream &out,
                                      std::ostream &err)
{
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        return app.exit(e, out, err);
    }
    return std::nullopt;
}

} // namespace zel::tools
