// Cloud density files come from outside tools: any bytes must either fill
// the grid or be refused, touching nothing outside the grid, and a refused
// header must leave the grid as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cloud/lwc_file.h"
#include "framework/binding.h"
#include "framework/byte_order.h"
#include "test_host/test_host.h"

namespace {

const int kN0 = 6, kN1 = 5, kN2 = 7;
const float kSentinel = -3.5f;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool bound = false;
    if (!bound) {
        DLL_SetModuleHandle(testhost::module_handle());
        bound = true;
    }
    testhost::reset();

    // Exactly the grid's size, so that a write past it is caught.
    std::vector<float> grid((size_t)kN0 * kN1 * kN2, kSentinel);
    std::vector<unsigned char> bytes(data, data + size);
    FILE *file;
    unsigned char none = 0;
    if (size == 0) {
        file = fmemopen(&none, 1, "rb");
        if (file != nullptr)
            std::fgetc(file);
    } else {
        file = fmemopen(bytes.data(), bytes.size(), "rb");
    }
    if (file == nullptr)
        return 0;
    double lo = 0, hi = 0;
    const int ok = read_lwc_stream(file, "fuzz.lwc", grid.data(), kN0, kN1, kN2, &lo, &hi);
    std::fclose(file);

    if (testhost::live_blocks() != 0)
        __builtin_trap();
    const bool reported = !testhost::texts("error").empty();
    if (ok != 0 && reported)
        __builtin_trap();
    if (ok == 0 && !reported)
        __builtin_trap();
    if (size < LWC_HEADER_BYTES) {
        // Refused before any sample: the grid is untouched.
        if (ok != 0)
            __builtin_trap();
        for (float f : grid)
            if (std::memcmp(&f, &kSentinel, sizeof f) != 0)
                __builtin_trap();
    }
    if (ok != 0) {
        // Accepted: the header fits, and every node outside the file's
        // centred block was cleared.
        const auto count = [&](int at) { return (int32_t)load_be32(data + at); };
        const int n[3] = {kN0, kN1, kN2}, c[3] = {count(0), count(4), count(8)};
        int o[3];
        for (int a = 0; a < 3; ++a) {
            if (c[a] < 1 || c[a] > n[a])
                __builtin_trap();
            o[a] = (n[a] - c[a]) / 2;
        }
        if (size < LWC_HEADER_BYTES + 2 * (size_t)c[0] * c[1] * c[2])
            __builtin_trap();
        for (int i = 0; i < kN0; ++i)
            for (int j = 0; j < kN1; ++j)
                for (int k = 0; k < kN2; ++k) {
                    const bool inside = i >= o[0] && i < o[0] + c[0] && j >= o[1] && j < o[1] + c[1] && k >= o[2] &&
                                        k < o[2] + c[2];
                    if (!inside && grid[((size_t)i * kN1 + j) * kN2 + k] != 0.0f)
                        __builtin_trap();
                }
    }
    return 0;
}
