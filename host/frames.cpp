/*
 * Parses and prints frame lists, fills frame numbers into file names, and cuts a list into chunks.
 * Text must pass all_digits and a nine-digit limit before it is converted, and refusals are
 * FrameErrors built by a local `bad` helper that also says what to give instead. A chunk comes
 * from parse_chunk or from the job-array variables; both make sure of 1 <= index <= count, which
 * chunk_frames relies on and does not check.
 */
#include "host/frames.h"

#include <algorithm>
#include <cstdlib>

namespace zel {

namespace {

const char kListExample[] = "expected frames like 1-240, 1-240:2 or 1,5,9-12";

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole-string decimal from 0 to kMaxFrameNumber, or nothing.
std::optional<int> frame_number(const std::string &s)
{
    // Nine digits reach at most 999999999, which fits a 32-bit int, so atoi cannot overflow.
    if (!all_digits(s) || s.size() > 9)
        return std::nullopt;
    return std::atoi(s.c_str());
}

}  // namespace

std::vector<int> parse_frame_list(const std::string &text, const std::string &what)
{
    const auto bad = [&](const std::string &why) {
        return FrameError(what + " '" + text + "': " + why + "; " + kListExample);
    };
    const auto number = [&](const std::string &s, const std::string &item) {
        if (all_digits(s) && s.size() > 9)
            throw bad("'" + s + "' is more than the largest frame number, " + std::to_string(kMaxFrameNumber));
        const auto n = frame_number(s);
        if (!n)
            throw bad("'" + item + "' is not a frame number of 0 or more, a range A-B or a range with a step A-B:S");
        return *n;
    };
    if (text.empty())
        throw bad("no frames given");
    std::vector<int> frames;
    std::size_t start = 0;
    while (true) {
        // With no comma left, find returns npos and min turns it into the end of the text, which
        // ends the loop below. A trailing comma leads to one more, empty item and is refused.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        if (item.empty())
            throw bad("an empty item between commas");
        std::string range = item, step_text;
        if (const auto colon = item.find(':'); colon != std::string::npos) {
            range = item.substr(0, colon);
            step_text = item.substr(colon + 1);
        }
        int first = 0, last = 0;
        if (const auto dash = range.find('-'); dash != std::string::npos) {
            if (dash == 0)
                throw bad("'" + item + "': frame numbers are 0 or more");
            first = number(range.substr(0, dash), item);
            last = number(range.substr(dash + 1), item);
        } else {
            first = last = number(range, item);
            if (!step_text.empty())
                throw bad("'" + item + "': a step needs a range, as in 1-24:2");
        }
        int step = 1;
        // "1-9:" leaves step_text empty just as "1-9" does; the test for a final colon sends it to
        // number(), which refuses the empty string instead of letting the step stay 1.
        if (!step_text.empty() || item.back() == ':') {
            step = number(step_text, item);
            if (step < 1)
                throw bad("'" + item + "': the step must be 1 or more");
        }
        if (last < first)
            throw bad("the range '" + item + "' runs backwards: the last frame comes before the first");
        // The last frame need not fall on a step: 1-10:4 gives 9 / 4 + 1 = 3 frames, 1, 5 and 9.
        // Counting first means a huge range is refused before any of it is appended.
        const long long count = (static_cast<long long>(last) - first) / step + 1;
        if (count + static_cast<long long>(frames.size()) > static_cast<long long>(kMaxFrames))
            throw bad("more than " + std::to_string(kMaxFrames) + " frames");
        for (long long f = first; f <= last; f += step)
            frames.push_back(static_cast<int>(f));
        if (comma == text.size())
            break;
        start = comma + 1;
    }
    // Duplicates are sought in a sorted copy, since the result must keep the order given. "5,1-6"
    // reports frame 5.
    std::vector<int> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
        throw bad("frame " + std::to_string(*twice) + " is listed more than once");
    return frames;
}

// Looks from each position for the longest run of equal positive steps: 1, 2, 3, 5, 9, 13 becomes
// "1-3,5-13:4". A frame followed by an equal or lower one is written alone, and an empty list
// gives an empty string.
std::string format_frame_list(const std::vector<int> &frames)
{
    std::string out;
    for (std::size_t i = 0; i < frames.size();) {
        std::size_t j = i + 1;
        const long long step = j < frames.size() ? static_cast<long long>(frames[j]) - frames[i] : 0;
        while (step > 0 && j + 1 < frames.size() && static_cast<long long>(frames[j + 1]) - frames[j] == step)
            ++j;
        // j is now the last frame of a run of equal steps from i.
        if (!out.empty())
            out += ',';
        if (step == 1) {
            out += std::to_string(frames[i]) + "-" + std::to_string(frames[j]);
            i = j + 1;
        } else if (step > 1 && j - i >= 2) {
            out += std::to_string(frames[i]) + "-" + std::to_string(frames[j]) + ":" + std::to_string(step);
            i = j + 1;
        } else {
            // Only frame i is written, even when a stepped pair was found, so that the next frame
            // may begin a run of its own: 1, 4, 5, 6 gives "1,4-6".
            out += std::to_string(frames[i]);
            ++i;
        }
    }
    return out;
}

FramePattern::FramePattern(const std::string &text) : text_(text)
{
    const auto bad = [&]() {
        return FrameError("'" + text +
                          "': only %d, %0Nd (N from 1 to 9) and a run of 1 to 9 '#' stand for the "
                          "frame number, and %% for a percent sign; no other '%' fields are allowed in a name");
    };
    // Each field pushes one width and opens a new literal, so "sea.%04d.exr" gives "sea." and
    // ".exr" around the width 4. This first entry lets name() read literals_[0] even for empty
    // text.
    literals_.emplace_back();
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '#') {
            std::size_t j = i;
            while (j < text.size() && text[j] == '#')
                ++j;
            if (j - i > 9)
                throw bad();
            widths_.push_back(static_cast<int>(j - i));
            literals_.emplace_back();
            i = j;
        } else if (text[i] == '%') {
            if (i + 1 < text.size() && text[i + 1] == '%') {
                literals_.back() += '%';
                i += 2;
                continue;
            }
            // Width 0 means no padding, for plain %d. For %04d, j moves past "04" to the d; for
            // %4d or %00d it stays on the digit, and the check below refuses the field.
            int width = 0;
            std::size_t j = i + 1;
            if (j + 2 < text.size() && text[j] == '0' && text[j + 1] >= '1' && text[j + 1] <= '9' &&
                text[j + 2] == 'd') {
                width = text[j + 1] - '0';
                j += 2;
            }
            if (j >= text.size() || text[j] != 'd')
                throw bad();
            widths_.push_back(width);
            literals_.emplace_back();
            i = j + 1;
        } else {
            literals_.back() += text[i++];
        }
    }
}

// Numbers longer than the width are written whole. The sign is not counted in the width, so -5 at
// width 4 gives "-0005". Widening to long long before negating keeps the lowest int in range.
std::string FramePattern::name(int frame) const
{
    std::string digits = std::to_string(frame < 0 ? -static_cast<long long>(frame) : frame);
    std::string out = literals_[0];
    for (std::size_t k = 0; k < widths_.size(); ++k) {
        if (frame < 0)
            out += '-';
        if (static_cast<int>(digits.size()) < widths_[k])
            out.append(static_cast<std::size_t>(widths_[k]) - digits.size(), '0');
        out += digits;
        out += literals_[k + 1];
    }
    return out;
}

Chunk parse_chunk(const std::string &text, const std::string &what)
{
    const auto bad = [&](const std::string &why) {
        return FrameError(what + " '" + text + "': " + why + "; give K/N, the K-th of N chunks, as in 2/8");
    };
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        throw bad("no '/'");
    const std::string k = text.substr(0, slash), n = text.substr(slash + 1);
    if (!all_digits(k) || !all_digits(n) || k.size() > 9 || n.size() > 9)
        throw bad("K and N must be whole numbers");
    Chunk c;
    c.index = std::atoi(k.c_str());
    c.count = std::atoi(n.c_str());
    if (c.count < 1 || static_cast<std::size_t>(c.count) > kMaxFrames)
        throw bad("N must be from 1 to " + std::to_string(kMaxFrames));
    if (c.index < 1 || c.index > c.count)
        throw bad("K must be from 1 to N");
    return c;
}

std::vector<int> chunk_frames(const std::vector<int> &frames, Chunk chunk)
{
    // The last (size mod N) chunks take one frame more than the others.
    const long long m = static_cast<long long>(frames.size()), n = chunk.count;
    // A chunk starts at k * base plus one for each larger chunk before it. Ten frames in four
    // chunks have base 2 and first_larger 2, so the starts are 0, 2, 4, 7 and the end 10: sizes 2,
    // 2, 3, 3.
    const long long base = m / n, first_larger = n - m % n;
    const auto start = [&](long long k) { return k * base + std::max(0LL, k - first_larger); };
    const long long begin = start(chunk.index - 1), end = start(chunk.index);
    return std::vector<int>(frames.begin() + begin, frames.begin() + end);
}

std::optional<Chunk> chunk_from_environment(const std::function<const char *(const char *)> &lookup)
{
    const char *id_text = lookup("SLURM_ARRAY_TASK_ID");
    if (!id_text)
        return std::nullopt;
    const auto bad = [](const std::string &why) {
        return FrameError("job-array variables: " + why + "; give --chunk K/N instead");
    };
    // An unset variable is an error only when needed, but one that is set must be a number even
    // when optional. With `needed` true the result is never empty, so the calls below may
    // dereference it directly.
    const auto value = [&](const char *name, bool needed) -> std::optional<long long> {
        const char *v = lookup(name);
        if (!v) {
            if (needed)
                throw bad(std::string(name) + " is not set");
            return std::nullopt;
        }
        const std::string s = v;
        if (!all_digits(s) || s.size() > 9)
            throw bad(std::string(name) + "='" + s + "' is not a whole number");
        return std::atoll(s.c_str());
    };
    const long long id = *value("SLURM_ARRAY_TASK_ID", true);
    const long long min = *value("SLURM_ARRAY_TASK_MIN", true);
    const auto max = value("SLURM_ARRAY_TASK_MAX", false);
    const auto count = value("SLURM_ARRAY_TASK_COUNT", false);
    const long long step = value("SLURM_ARRAY_TASK_STEP", false).value_or(1);
    if (!max && !count)
        throw bad("neither SLURM_ARRAY_TASK_MAX nor SLURM_ARRAY_TASK_COUNT is set");
    // Has to precede the remainder and the divisions by step below.
    if (step < 1)
        throw bad("SLURM_ARRAY_TASK_STEP must be 1 or more");
    if (id < min || (id - min) % step != 0)
        throw bad("task " + std::to_string(id) + " is not in the array from " + std::to_string(min) +
                  " in steps of " + std::to_string(step));
    if (max && *max < min)
        throw bad("SLURM_ARRAY_TASK_MAX is below SLURM_ARRAY_TASK_MIN");
    const long long by_range = max ? (*max - min) / step + 1 : 0;
    // A set such as 1, 2, 7 has 3 tasks but spans 7 places; a position worked out from min and
    // step would be wrong there, so it is refused.
    if (max && count && *count != by_range)
        throw bad("the array's " + std::to_string(*count) + " tasks are not the even range " + std::to_string(min) +
                  "-" + std::to_string(*max) + ":" + std::to_string(step));
    Chunk c;
    c.count = static_cast<int>(count ? *count : by_range);
    // Tasks 1 to 10 in steps of 3 make 4 chunks, and task 7 becomes (7 - 1) / 3 + 1 = 3. The
    // values read have at most nine digits, so both casts fit a 32-bit int.
    c.index = static_cast<int>((id - min) / step + 1);
    if (c.count < 1 || static_cast<std::size_t>(c.count) > kMaxFrames)
        throw bad("the array has " + std::to_string(c.count) + " tasks; from 1 to " + std::to_string(kMaxFrames) +
                  " can share a frame list");
    if (c.index > c.count)
        throw bad("task " + std::to_string(id) + " lies beyond the array's " + std::to_string(c.count) + " tasks");
    return c;
}

}  // namespace zel
