/*
 * Fills shader parameter blocks in two stages. While the scene is read, write_param stores plain
 * values straight into an instance's bytes, but keeps strings and light lists beside them, since
 * their addresses are not settled yet. FrameBlocks later copies the bytes and patches in the
 * pointers. Defaults pass through the same writer as scene values, so they must be written first
 * for the scene's values to replace them.
 */
#include "host/parameter_blocks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace zelray {

namespace {

// The caller must keep offset + size within the block; nothing is checked here.
void put(ShaderInstance &s, std::size_t offset, const void *data, std::size_t size)
{
    std::memcpy(s.block.data() + offset, data, size);
}

void set_string(ShaderInstance &s, std::size_t offset, const std::string &value)
{
    // One entry per offset: a scene value replaces the default stored earlier.
    for (auto &f : s.strings)
        if (f.offset == offset) {
            f.value = value;
            return;
        }
    s.strings.push_back({offset, value});
}

// Declared defaults are written in the declarations' own syntax: words
// separated by blanks, strings as they stand.
class DefaultWords final : public ParamValue {
public:
    // The default must be present, as it is dereferenced here. The arguments are held by reference
    // and have to outlive this object.
    DefaultWords(const ShaderInstance &s, const zel::DeclaredParam &p, const std::string &file)
        : s_(s), p_(p), file_(file)
    {
        std::istringstream in(*p.default_value);
        for (std::string w; in >> w;)
            words_.push_back(w);
    }

    bool boolean() override
    {
        const std::string &w = one();
        if (w == "on" || w == "true" || w == "1")
            return true;
        if (w == "off" || w == "false" || w == "0")
            return false;
        bad();
    }

    miInteger integer() override
    {
        const double d = number(one());
        // Written as a negated range so that nan would fail too, and tested before the cast, which
        // is undefined out of range. "1e3" passes as 1000; "2.5" fails because its floor is 2.
        if (!(d >= INT32_MIN && d <= INT32_MAX) || d != std::floor(d))
            bad();
        return (miInteger)d;
    }

    miScalar scalar() override { return (miScalar)number(one()); }

    std::vector<miScalar> scalars(std::size_t min, std::size_t max) override
    {
        if (words_.size() < min || words_.size() > max)
            bad();
        std::vector<miScalar> out;
        for (const auto &w : words_)
            out.push_back((miScalar)number(w));
        return out;
    }

    // Uses the raw default, not the split words, so blanks inside a string survive.
    std::string text() override { return *p_.default_value; }
    // A light cannot be given as a default: both light forms are refused.
    miTag light() override { bad(); }
    std::vector<miTag> lights() override { bad(); }

private:
    [[noreturn]] void bad() const
    {
        throw SceneError(file_, s_.line,
                         "shader '" + s_.use + "' declares a default for '" + p_.name + "' that is not a " +
                             zel::param_type_name(p_.type) + ": '" + *p_.default_value + "'");
    }

    const std::string &one() const
    {
        if (words_.size() != 1)
            bad();
        return words_[0];
    }

    double number(const std::string &w) const
    {
        double v = 0;
        std::size_t used = 0;
        try {
            v = std::stod(w, &used);
        } catch (const std::exception &) {
            bad();
        }
        // "0.5f" is refused because only 3 of its 4 characters are read. The negated comparison
        // also refuses nan, infinity and values such as 1e39 that do not fit a float.
        if (used != w.size() || !(std::fabs(v) <= FLT_MAX))
            bad();
        return v;
    }

    const ShaderInstance &s_;
    const zel::DeclaredParam &p_;
    const std::string &file_;
    std::vector<std::string> words_;
};

}  // namespace

void write_param(ShaderInstance &s, const zel::DeclaredParam &p, ParamValue &value)
{
    switch (p.type) {
    case zel::ParamType::Boolean: {
        const miBoolean v = value.boolean() ? miTRUE : miFALSE;
        put(s, p.offset, &v, 4);
        break;
    }
    case zel::ParamType::Integer: {
        const miInteger v = value.integer();
        put(s, p.offset, &v, 4);
        break;
    }
    case zel::ParamType::Scalar: {
        const miScalar v = value.scalar();
        put(s, p.offset, &v, 4);
        break;
    }
    case zel::ParamType::Vector: {
        const auto f = value.scalars(3, 3);
        const miVector v{f[0], f[1], f[2]};
        put(s, p.offset, &v, sizeof v);
        break;
    }
    case zel::ParamType::Color: {
        const auto f = value.scalars(3, 4);
        // Three numbers give an opaque colour: "1 0 0" becomes 1, 0, 0, 1.
        const miColor v{f[0], f[1], f[2], f.size() == 4 ? f[3] : 1.0f};
        put(s, p.offset, &v, sizeof v);
        break;
    }
    case zel::ParamType::String: set_string(s, p.offset, value.text()); break;
    case zel::ParamType::Light: {
        const miTag v = value.light();
        put(s, p.offset, &v, 4);
        break;
    }
    case zel::ParamType::LightArray: {
        // The first index (0) and the count go at offset and offset + 4. The pointer's place is
        // only remembered, for FrameBlocks to fill. Any earlier list at this offset is dropped, or
        // it would be patched in as well.
        ShaderInstance::LightArrayField f{p.offset, p.pointer_offset, value.lights()};
        const miInteger first = 0, count = (miInteger)f.lights.size();
        put(s, p.offset, &first, 4);
        put(s, p.offset + 4, &count, 4);
        s.light_arrays.erase(std::remove_if(s.light_arrays.begin(), s.light_arrays.end(),
                                            [&](const auto &x) { return x.offset == p.offset; }),
                             s.light_arrays.end());
        s.light_arrays.push_back(std::move(f));
        break;
    }
    }
}

void write_default(ShaderInstance &s, const zel::DeclaredParam &p, const std::string &scene_file)
{
    if (!p.default_value)
        return;
    DefaultWords value(s, p, scene_file);
    write_param(s, p, value);
}

FrameBlocks::FrameBlocks(const Scene &scene)
{
    blocks_.resize(scene.shaders.size());
    for (std::size_t i = 0; i < scene.shaders.size(); ++i) {
        const ShaderInstance &s = scene.shaders[i];
        Block &b = blocks_[i];
        // Never empty: a null block means the shader-wide call.
        const std::size_t words = s.block.size() / sizeof(std::max_align_t) + 1;
        b.storage.reset(new std::max_align_t[words]());
        unsigned char *bytes = reinterpret_cast<unsigned char *>(b.storage.get());
        if (!s.block.empty())
            std::memcpy(bytes, s.block.data(), s.block.size());
        for (const auto &f : s.strings) {
            // Points into the scene's own string, so the scene must outlive these blocks and its
            // strings must not change meanwhile.
            const char *p = f.value.c_str();
            std::memcpy(bytes + f.offset, &p, sizeof p);
        }
        for (const auto &f : s.light_arrays) {
            b.light_arrays.push_back(f.lights);
            // Points into this frame's copy of the list. Later push_backs may move the inner
            // vectors, but a moved vector keeps its buffer, so the address stays good. An empty
            // list gets a null pointer.
            miTag *p = b.light_arrays.back().empty() ? nullptr : b.light_arrays.back().data();
            std::memcpy(bytes + f.pointer_offset, &p, sizeof p);
        }
    }
}

}  // namespace zelray
