// Declared defaults applied to parameter blocks: for any declarations text,
// a scene with one instance of each declared shader either loads, with every
// default written inside its block as a value of its type (finite numbers,
// booleans 0 or 1) and every other field zero, or is refused with one
// SceneError.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "host/declarations.h"
#include "host/scene_file.h"

namespace {

// A TOML basic string holding `s`, or false if `s` is not valid text for one.
bool quoted(const std::string &s, std::string &out)
{
    out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c >= 0x80) {
            return false;  // names are ASCII; leave UTF-8 checks to the TOML parser
        } else {
            out += (char)c;
        }
    }
    out += '"';
    return true;
}

bool all_zero(const unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<zel::ShaderDeclaration> decls;
    try {
        decls = zel::parse_declarations(text, "fuzz.mi");
    } catch (const zel::DeclarationError &) {
        return 0;
    }
    std::string scene_text;
    for (std::size_t i = 0; i < decls.size(); ++i) {
        std::string name;
        if (!quoted(decls[i].name, name))
            return 0;
        scene_text += "[shader.s" + std::to_string(i) + "]\nuse = " + name + "\n";
    }
    static zelfuzz::MemoryFile file("fuzz.mi");
    file.fill(data, size);
    zelray::SceneDefaults defaults;
    defaults.declarations = {file.path()};
    zelray::Scene scene;
    try {
        scene = zelray::load_scene_text(scene_text, "/nonexistent/fuzz.toml", defaults);
    } catch (const zelray::SceneError &) {
        return 0;
    }
    for (const auto &s : scene.shaders) {
        const zel::ShaderDeclaration &d = *s.decl;
        if (s.block.size() != d.block_size)
            __builtin_trap();
        std::vector<bool> declared(d.block_size, false);
        for (const auto &p : d.params) {
            if (p.offset + p.size > d.block_size)
                __builtin_trap();
            for (std::size_t k = 0; k < p.size; ++k)
                declared[p.offset + k] = true;
            const unsigned char *at = s.block.data() + p.offset;
            if (!p.default_value || p.type == zel::ParamType::String) {
                // Strings are pointers, written per frame; nothing else is set.
                if (!all_zero(at, p.size))
                    __builtin_trap();
                continue;
            }
            switch (p.type) {
            case zel::ParamType::Boolean: {
                std::int32_t v;
                std::memcpy(&v, at, 4);
                if (v != 0 && v != 1)
                    __builtin_trap();
                break;
            }
            case zel::ParamType::Scalar:
            case zel::ParamType::Vector:
            case zel::ParamType::Color:
                for (std::size_t k = 0; k < p.size / 4; ++k) {
                    float v;
                    std::memcpy(&v, at + 4 * k, 4);
                    if (!std::isfinite(v))
                        __builtin_trap();
                }
                break;
            case zel::ParamType::Integer:
            case zel::ParamType::String: break;
            case zel::ParamType::Light:
            case zel::ParamType::LightArray: __builtin_trap();  // a default there is refused
            }
        }
        // Padding and anything not declared stays zero.
        for (std::size_t k = 0; k < d.block_size; ++k)
            if (!declared[k] && s.block[k] != 0)
                __builtin_trap();
        for (const auto &f : s.strings) {
            const zel::DeclaredParam *p = nullptr;
            for (const auto &q : d.params)
                if (q.offset == f.offset && q.type == zel::ParamType::String)
                    p = &q;
            if (p == nullptr || !p->default_value || f.value != *p->default_value)
                __builtin_trap();
        }
    }
    return 0;
}
