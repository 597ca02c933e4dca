// Scene files come from users: any bytes must give a scene or one
// SceneError naming a line, and a scene that loads holds only finite numbers
// where the tracer will read them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/scene_file.h"

namespace {

bool finite(const zelray::Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
// Within the coordinates the tracer's floats resolve.
bool placeable(const zelray::Vec3 &v)
{
    return std::fabs(v.x) <= 1e12 && std::fabs(v.y) <= 1e12 && std::fabs(v.z) <= 1e12;
}
bool finite(const miColor &c)
{
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    zelray::SceneDefaults defaults;
    defaults.declarations = {ZEL_DECLARATIONS_FILE};
    zelray::Scene scene;
    try {
        scene = zelray::load_scene_text(text, ZEL_FUZZ_DATA_DIR "/fuzz.toml", defaults);
    } catch (const zelray::SceneError &e) {
        if (e.line < 0)
            __builtin_trap();
        return 0;
    }
    const zelray::Camera &c = scene.camera;
    if (!placeable(c.position) || !placeable(c.target) || !finite(c.up) || !std::isfinite(c.fov) ||
        !finite(scene.environment))
        __builtin_trap();
    for (const auto &l : scene.lights)
        if (!finite(l.direction) || !finite(l.colour) || std::fabs(zelray::length(l.direction) - 1) > 1e-6)
            __builtin_trap();
    for (const auto &o : scene.objects) {
        // A corner of the object's bounds, as placed.
        const zelray::Vec3 half = o.shape == zelray::Shape::Sphere ? zelray::Vec3(o.radius, o.radius, o.radius)
                                  : o.shape == zelray::Shape::Grid
                                      ? zelray::Vec3(o.size[0] / 2, 0, o.size[2] / 2)
                                      : zelray::Vec3(o.size[0] / 2, o.size[1] / 2, o.size[2] / 2);
        const zelray::Vec3 corner = o.to_world.point(half);
        if (!placeable(corner) || !finite(o.from_world.point(corner)) || !(o.radius > 0) || !(o.size[0] > 0) ||
            !(o.size[1] > 0) || !(o.size[2] > 0))
            __builtin_trap();
    }
    // Shader parameters as the blocks hold them.
    for (const auto &s : scene.shaders)
        for (const auto &p : s.decl->params) {
            int floats = 0;
            if (p.type == zel::ParamType::Scalar)
                floats = 1;
            else if (p.type == zel::ParamType::Vector)
                floats = 3;
            else if (p.type == zel::ParamType::Color)
                floats = 4;
            for (int k = 0; k < floats; ++k) {
                float v;
                std::memcpy(&v, s.block.data() + p.offset + 4 * k, 4);
                if (!std::isfinite(v))
                    __builtin_trap();
            }
        }
    return 0;
}
