// Declarations files come from users' scene folders: any text must give
// either declarations or one DeclarationError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/declarations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        const auto decls = zel::parse_declarations(text, "fuzz.mi");
        for (const auto &d : decls)
            for (const auto &p : d.params)
                if (p.offset + p.size > d.block_size)
                    __builtin_trap();
    } catch (const zel::DeclarationError &) {
    }
    return 0;
}
