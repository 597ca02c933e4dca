// Scene files come from users: any bytes must give a scene or one
// SceneError naming a line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = "/tmp/zel_scene_fuzz." + std::to_string(getpid()) + ".toml";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    zelray::SceneDefaults defaults;
    defaults.declarations = {ZEL_DECLARATIONS_FILE};
    try {
        zelray::load_scene(path, defaults);
    } catch (const zelray::SceneError &) {
    }
    return 0;
}
