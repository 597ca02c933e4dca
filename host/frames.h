// Frame lists ("1-240", "1-240:2", "1,5,9-12"), numbered file names
// ("sea.%04d.exr", "sea.####.png") and chunks of a frame list for farms.
// zelray and both data tools read frames through this one module, so they
// accept the same text and say the same thing when it is wrong.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {

// The text is the whole message, without the option or file it came from.
struct FrameError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Frame numbers run from 0 to this (nine digits); a list holds at most
// kMaxFrames of them, so a slip of the keyboard cannot start an endless run.
constexpr int kMaxFrameNumber = 999999999;
constexpr std::size_t kMaxFrames = 100000;

// Comma-separated items, each N, A-B or A-B:S (A <= B, S >= 1), in the
// order given; a frame may appear only once. Throws FrameError, whose text
// starts with `what` (the key or option the text came from).
std::vector<int> parse_frame_list(const std::string &text, const std::string &what = "frames");

// "5", "1-3", "1-9:4" and the like for a list, as short as it goes.
std::string format_frame_list(const std::vector<int> &frames);

// A file name with frame fields: "%d", "%0Nd" (N from 1 to 9) or a run of
// 1 to 9 '#' (zero-padded to its length); "%%" is a percent sign. Every
// other use of '%' is refused, and names are expanded by this code alone,
// so nothing in a name ever reaches a formatting function.
class FramePattern {
public:
    explicit FramePattern(const std::string &text);  // throws FrameError
    bool numbered() const { return !widths_.empty(); }
    std::string name(int frame) const;
    std::string name() const { return name(0); }  // for unnumbered names
    const std::string &text() const { return text_; }

private:
    std::string text_;
    std::vector<std::string> literals_;  // one more than the fields
    std::vector<int> widths_;
};

// The K-th (from 1) of N contiguous, near-equal chunks of a frame list.
struct Chunk {
    int index = 1, count = 1;
};

// "K/N" with 1 <= K <= N <= kMaxFrames. Throws FrameError, as above.
Chunk parse_chunk(const std::string &text, const std::string &what = "chunk");

// The frames of chunk K/N: chunk sizes differ by at most one, earlier ones
// are never the larger, and together the chunks hold the list in order. A
// chunk may be empty when there are more chunks than frames.
std::vector<int> chunk_frames(const std::vector<int> &frames, Chunk chunk);

// The chunk a job-array task stands for: SLURM_ARRAY_TASK_ID with
// SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_MAX or SLURM_ARRAY_TASK_COUNT
// (and SLURM_ARRAY_TASK_STEP when the array has a step). Nothing when
// SLURM_ARRAY_TASK_ID is unset; FrameError when the set is inconsistent.
// `lookup` returns a variable's value, or null when it is unset.
std::optional<Chunk> chunk_from_environment(const std::function<const char *(const char *)> &lookup);

}  // namespace zel
