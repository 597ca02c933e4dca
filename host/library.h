// Shader libraries loaded by path and their entry points found by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/scene.h"

namespace zelray {

using InitEntry = void (*)(miState *, void *, miBoolean *);
using ExitEntry = void (*)(miState *, void *);
using ShadeEntry = miBoolean (*)(void *result, miState *, void *);
using OutputEntry = miBoolean (*)(miOutstate *, void *);

struct BoundShader {
    ShadeEntry shade = nullptr;    // null for built-in shaders
    OutputEntry output = nullptr;  // the same entry, for output shaders
    InitEntry init = nullptr;
    ExitEntry exit = nullptr;
};

class Libraries {
public:
    // Loads every library of the scene, names the services module to each,
    // and finds the entries of every shader instance in `used`. Throws
    // SceneError for a library that cannot be loaded or a missing entry.
    Libraries(const Scene &scene, const std::vector<miTag> &used);
    ~Libraries();
    Libraries(const Libraries &) = delete;
    Libraries &operator=(const Libraries &) = delete;

    // Entries of shader instance `tag` (by its index in scene.shaders).
    const BoundShader &entries(std::size_t shader_index) const { return bound_[shader_index]; }

private:
    std::vector<void *> handles_;
    std::vector<BoundShader> bound_;
};

}  // namespace zelray
