// The wave-grid parser on arbitrary bytes: reject with a ToolError, or return
// counts within the format and sample arrays of the announced sizes.
#include <cstdint>
#include <cstdlib>

#include "tools/ktg_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        const zel::tools::KtgGrid g = zel::tools::parse_ktg(data, size, "input");
        if (g.samples.size() != std::size_t(g.nx) * g.ny || g.walls.size() > 100 || g.layers.size() > 100)
            std::abort();
        for (const auto &l : g.layers)
            if (l.samples.size() != std::size_t(l.nx) * l.ny)
                std::abort();
        // What was read must encode back to the same bytes it came from.
        const auto again = zel::tools::encode_ktg(g, g.variant);
        if (again.size() > size)
            std::abort();
        for (std::size_t i = 0; i < again.size(); ++i)
            if (again[i] != data[i])
                std::abort();
    } catch (const zel::tools::ToolError &) {
    }
    return 0;
}
