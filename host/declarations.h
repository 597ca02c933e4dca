// Shader declarations in the renderer's scene language, and the parameter
// block layout a host builds from them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/input_error.h"

namespace zel {

enum class ParamType { Boolean, Integer, Scalar, Vector, Color, String, Light, LightArray };

const char *param_type_name(ParamType type);

struct DeclaredParam {
    std::string name;
    ParamType type;
    std::optional<std::string> default_value;  // as written after `default`
    int line = 0;
    // Layout with this host: natural C alignment. For a light array the
    // offset is that of i_<name>; n_<name> follows at +4, the pointer at
    // `pointer_offset`.
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t pointer_offset = 0;
};

struct ShaderDeclaration {
    std::string name;
    std::string return_type;  // "color", "scalar", or empty
    std::vector<DeclaredParam> params;
    std::vector<std::string> apply;
    int version = 0;
    int line = 0;
    std::size_t block_size = 0;  // sizeof the parameter struct
    std::size_t block_align = 1;

    const DeclaredParam *find(const std::string &param) const;
};

using DeclarationError = InputError;

// Parses every `declare shader ... end declare` block. Throws
// DeclarationError with file and line on the first mistake.
std::vector<ShaderDeclaration> parse_declarations(const std::string &text, const std::string &file_name);
std::vector<ShaderDeclaration> load_declarations(const std::string &path);

const ShaderDeclaration *find_declaration(const std::vector<ShaderDeclaration> &decls, const std::string &name);

}  // namespace zel
