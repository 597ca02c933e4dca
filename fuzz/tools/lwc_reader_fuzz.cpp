// The density file parser on arbitrary bytes: it must either reject them with a
// ToolError or return a file whose sample count matches its header.
#include <cstdint>
#include <cstdlib>

#include "tools/lwc_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        const zel::tools::LwcFile f = zel::tools::parse_lwc(data, size, "input");
        if (f.codes.size() != std::size_t(f.nx) * f.ny * f.nz)
            std::abort();
        (void)zel::tools::decoded_stats(f);
    } catch (const zel::tools::ToolError &) {
    }
    return 0;
}
