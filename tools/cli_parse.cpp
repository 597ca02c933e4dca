/*
 * Prepares and runs a CLI11 parse and maps its outcome, and later failures, to exit statuses.
 * Before parsing, a finite-number check is attached to the real-valued options of the whole
 * command tree, so the options must already be registered when parse_command_line is called.
 */
#include "tools/cli_parse.h"

#include <cmath>
#include <cstdlib>

#include "tools/file_io.h"

namespace zel::tools {

namespace {

// CLI11's range checks compare, and every comparison with NaN is false: NaN would pass them.
const CLI::Validator finite_number(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // Text that is no number at all passes here and is left to the option's own conversion. An
        // overflow such as 1e999 becomes infinity and is refused.
        if (end != text.c_str() && !std::isfinite(v))
            return "must be a finite number, not " + text;
        return {};
    },
    "", "finite");

}  // namespace

const CLI::Validator positive_number(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The second test refuses trailing text, as in "5m".
        if (end == text.c_str() || *end)
            return "must be a number, not " + text;
        if (!std::isfinite(v))
            return "must be a finite number, not " + text;
        if (!(v > 0))
            return "must be above 0, not " + text;
        return {};
    },
    "POSITIVE", "positive");

namespace {

void refuse_non_finite(CLI::App &app)
{
    for (CLI::Option *option : app.get_options({}))
        if (option->get_type_name().find("FLOAT") != std::string::npos)
            option->check(finite_number);
    // The filter accepts every subcommand, since none has been selected before the parse.
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
        refuse_non_finite(*sub);
}

}  // namespace

std::optional<int> parse_command_line(CLI::App &app, const std::vector<std::string> &args, std::ostream &out,
                                      std::ostream &err)
{
    refuse_non_finite(app);
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        // CLI11 has a separate code for each kind of error; all the nonzero ones become 2.
        return app.exit(e, out, err) == 0 ? 0 : 2;
    }
    return std::nullopt;
}

int report_failure(const char *program, const std::exception &e, std::ostream &err)
{
    err << program << ": " << e.what() << "\n";
    // WorkError derives from ToolError, so the first cast alone would also match failures while
    // working.
    const bool mistake = dynamic_cast<const ToolError *>(&e) && !dynamic_cast<const WorkError *>(&e);
    return mistake ? 2 : 1;
}

}  // namespace zel::tools
