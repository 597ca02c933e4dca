// Frame lists, numbered names, chunks and job-array variables come from
// command lines, scenes and the environment: any bytes give a result that
// keeps the grammar's promises, or one FrameError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host/frames.h"

namespace {

// Calls abort rather than assert, so the promises are still tested when NDEBUG is defined.
void check(bool promise)
{
    if (!promise)
        std::abort();
}

void lists(const std::string &text)
{
    std::vector<int> frames;
    try {
        frames = zel::parse_frame_list(text);
    } catch (const zel::FrameError &) {
        // Refusal is a valid outcome; an exception of another type would escape and count as a
        // crash.
        return;
    }
    check(!frames.empty() && frames.size() <= zel::kMaxFrames);
    for (int f : frames)
        check(f >= 0 && f <= zel::kMaxFrameNumber);
    // Sorting puts duplicates side by side for adjacent_find; a copy is used because the checks
    // below compare the original order.
    std::vector<int> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    // Stands outside the try, so text from format_frame_list that the parser refuses also fails
    // the run.
    check(zel::parse_frame_list(zel::format_frame_list(frames)) == frames);
    // Any chunking gives the list back, in order, in near-equal parts.
    const int n = 1 + static_cast<int>(text.size() % 7);
    std::vector<int> joined;
    // There may be more chunks than frames: a 3-byte text gives n = 4, and 2 frames must then
    // split into two parts of one and two empty ones.
    std::size_t smallest = frames.size(), largest = 0;
    for (int k = 1; k <= n; ++k) {
        const std::vector<int> part = zel::chunk_frames(frames, {k, n});
        joined.insert(joined.end(), part.begin(), part.end());
        smallest = std::min(smallest, part.size());
        largest = std::max(largest, part.size());
    }
    check(joined == frames && largest - smallest <= 1);
}

void names(const std::string &text)
{
    try {
        const zel::FramePattern p(text);
        const std::string a = p.name(7), b = p.name(123456789), c = p.name(-1);
        // Without a number in the pattern every frame shares one name, even frame -1.
        check(p.numbered() ? a != b : a == b && b == c);
        // Allows ten times the pattern's length: 4 characters may grow to 40 at most.
        check(a.size() <= text.size() + 9 * text.size());
    } catch (const zel::FrameError &) {
    }
}

void chunks(const std::string &text)
{
    try {
        const zel::Chunk c = zel::parse_chunk(text);
        // The first two tests prove count is at least 1, so the cast cannot wrap a negative value.
        check(c.index >= 1 && c.index <= c.count && static_cast<std::size_t>(c.count) <= zel::kMaxFrames);
    } catch (const zel::FrameError &) {
    }
}

// Lines "ID MIN MAX COUNT STEP", a line each; an empty line leaves it unset.
void environment(const std::string &text)
{
    static const char *keys[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                                 "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP"};
    std::map<std::string, std::string> env;
    std::size_t start = 0;
    for (const char *key : keys) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            env[key] = text.substr(start, end - start);
        // Capped at the text's length so that find starts in range. For "5\n0" the ID is 5 and MIN
        // is 0, then start stays at 3 and the other keys remain unset.
        start = std::min(end + 1, text.size());
    }
    try {
        // Answers as getenv does, with null for an unset name; the pointers stay valid because env
        // no longer changes.
        const auto chunk = zel::chunk_from_environment([&](const char *name) -> const char * {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
        // The task ID alone decides whether there is a chunk; the other variables without it must
        // give none.
        check(!chunk == !env.count(keys[0]));
        if (chunk)
            check(chunk->index >= 1 && chunk->index <= chunk->count &&
                  static_cast<std::size_t>(chunk->count) <= zel::kMaxFrames);
    } catch (const zel::FrameError &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    lists(text);
    names(text);
    chunks(text);
    environment(text);
    return 0;
}
