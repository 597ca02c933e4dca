// Frame ranges ("1-24") and numbered file names ("storm.%04d.lwc").
#pragma once

#include <string>

namespace zel::tools {

struct FrameRange {
    int first = 1, last = 1;
    int count() const { return last - first + 1; }
};

// "N" or "A-B" with 0 <= A <= B; throws ToolError otherwise.
FrameRange parse_frame_range(const std::string &text);

// A file name with at most one frame field, "%d" or "%0Nd" (N from 1 to 9);
// "%%" stands for a percent sign. Expanded by our own code, never by printf.
class FramePattern {
public:
    explicit FramePattern(const std::string &text); // throws ToolError on any other '%' use
    bool numbered() const { return numbered_; }
    std::string name(int frame) const;
    std::string name() const { return name(0); } // for unnumbered patterns

private:
    std::string before_, after_;
    int width_ = 0;
    bool numbered_ = false;
};

} // namespace zel::tools
