/*
 * Parses frame ranges and numbered file names, and refuses malformed text with a ToolError that
 * says what is accepted. A pattern is split once, at construction, into the text before and after
 * its number field, so building a name is plain concatenation.
 */
#include "tools/frame_names.h"

#include <cctype>
#include <cstdlib>

#include "tools/file_io.h"

namespace zel::tools {

namespace {

// Whole-string non-negative decimal that fits an int.
bool parse_frame_number(const std::string &s, int &out)
{
    // Nine digits reach at most 999999999, which fits a 32-bit int, so atoi cannot overflow.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::atoi(s.c_str());
    return true;
}

} // namespace

FrameRange parse_frame_range(const std::string &text)
{
    const auto bad = [&](const std::string &why) {
        return ToolError("--frames " + text + ": " + why + " (give N or FIRST-LAST, for example 1-24)");
    };
    FrameRange r;
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parse_frame_number(text, r.first)) throw bad("not a frame number of 0 or more");
        r.last = r.first;
    } else if (dash == 0) {
        throw bad("frame numbers are 0 or more");
    } else {
        // Splits at the first dash. "1-2-3" leaves "2-3" and "5-" leaves an empty string, and both
        // fail as numbers.
        if (!parse_frame_number(text.substr(0, dash), r.first) || !parse_frame_number(text.substr(dash + 1), r.last))
            throw bad("not a range of frame numbers of 0 or more");
        if (r.last < r.first) throw bad("the last frame comes before the first");
    }
    return r;
}

FramePattern::FramePattern(const std::string &text)
{
    // Literal text goes to before_ until the number field is met, and to after_ from then on.
    std::string *part = &before_;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int width = 0;
        if (j < text.size() && text[j] == '0') {
            ++j;
            // Takes a single digit: "%04d" gives width 4, while "%010d" stops at its second 0 and
            // is refused below.
            if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && text[j] != '0') width = text[j++] - '0';
            else
                j = text.size(); // "%0" without a width
        }
        if (j >= text.size() || text[j] != 'd')
            throw ToolError(text + ": the only '%' fields allowed are one frame number, %d or %0Nd (N 1 to 9), and %%");
        if (numbered_) throw ToolError(text + ": more than one frame number field");
        numbered_ = true;
        width_ = width;
        part = &after_;
        // i now stands on the 'd', which the loop's increment steps past.
        i = j;
    }
}

std::string FramePattern::name(int frame) const
{
    if (!numbered_) return before_;
    std::string digits = std::to_string(frame);
    // The width is a minimum: with "%04d" frame 7 becomes 0007 and frame 12345 keeps its five
    // digits.
    if (int(digits.size()) < width_) digits.insert(0, std::size_t(width_) - digits.size(), '0');
    return before_ + digits + after_;
}

} // namespace zel::tools
