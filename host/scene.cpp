/*
 * Finds a scene's shaders, lights and objects by tag through one shared table, giving null when
 * the tag is 0, out of range or of another kind, and holds the role names and built-in
 * declarations.
 */
#include "host/scene.h"

namespace zelray {

const char *role_name(Role role)
{
    switch (role) {
    case Role::Material: return "material";
    case Role::Volume: return "volume";
    case Role::Displace: return "displace";
    case Role::Output: return "output";
    }
    return "?";
}

const char *builtin_declarations()
{
    // Their order and number matter: the loader knows a built-in shader by its being one of the
    // first two declarations.
    return "declare shader color \"zelray_diffuse\" ( color \"color\" default 0.5 0.5 0.5 1 ) version 1 apply material end declare\n"
           "declare shader color \"zelray_constant\" ( color \"color\" default 1 1 1 1 ) version 1 apply material end declare\n";
}

const ShaderInstance *Scene::shader(miTag tag) const
{
    if (tag == 0 || tag > tags.size() || tags[tag - 1].kind != TagKind::Shader)
        return nullptr;
    return &shaders[tags[tag - 1].index];
}

const Light *Scene::light(miTag tag) const
{
    if (tag == 0 || tag > tags.size() || tags[tag - 1].kind != TagKind::Light)
        return nullptr;
    return &lights[tags[tag - 1].index];
}

const Object *Scene::object(miTag tag) const
{
    if (tag == 0 || tag > tags.size() || tags[tag - 1].kind != TagKind::Object)
        return nullptr;
    return &objects[tags[tag - 1].index];
}

}  // namespace zelray
