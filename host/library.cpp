/*
 * Opens the scene's shader libraries and looks up the functions of each used shader that is not
 * built in. All libraries are opened before the first lookup, so a shader may come from any of
 * them. The handles stay open for the object's lifetime, because the stored function pointers lead
 * into the loaded code.
 */
#include "host/library.h"

#include <dlfcn.h>

#include <filesystem>

#include "host/services.h"

namespace zelray {

Libraries::Libraries(const Scene &scene, const std::vector<miTag> &used) : bound_(scene.shaders.size())
{
    bool any_library_shader = false;
    for (miTag t : used)
        any_library_shader = any_library_shader || !scene.shader(t)->builtin;
    // When only built-in shaders are used nothing is opened, so a missing library file is no error
    // then.
    if (any_library_shader) {
        for (const auto &lib : scene.libraries) {
            if (!std::filesystem::is_regular_file(lib.path))
                throw SceneError(scene.file, lib.line, "no shader library '" + lib.path + "'");
            // RTLD_NOW makes an unresolved function fail here, where a scene line can be named,
            // instead of at a call during rendering.
            void *h = dlopen(lib.path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h == nullptr) {
                const char *why = dlerror();
                throw SceneError(scene.file, lib.line,
                                 "cannot load the shader library: " + std::string(why ? why : lib.path));
            }
            handles_.push_back(h);
            using SetModule = int (*)(void *);
            if (auto set = reinterpret_cast<SetModule>(dlsym(h, "DLL_SetModuleHandle")))
                set(module_handle());
        }
    }
    for (miTag t : used) {
        const ShaderInstance &s = *scene.shader(t);
        // Tags count from 1: tag 3 reads tags[2], whose index picks the slot in bound_.
        const std::size_t index = scene.tags[t - 1].index;
        if (s.builtin)
            continue;
        BoundShader b;
        for (void *h : handles_) {
            void *entry = dlsym(h, s.use.c_str());
            b.shade = reinterpret_cast<ShadeEntry>(entry);
            b.output = reinterpret_cast<OutputEntry>(entry);
            if (b.shade != nullptr) {
                // Taken from the same library as the entry itself, the first in scene order that
                // has it. Either may be null.
                b.init = reinterpret_cast<InitEntry>(dlsym(h, (s.use + "_init").c_str()));
                b.exit = reinterpret_cast<ExitEntry>(dlsym(h, (s.use + "_exit").c_str()));
                break;
            }
        }
        if (b.shade == nullptr) {
            std::string names;
            for (const auto &lib : scene.libraries)
                names += (names.empty() ? "" : ", ") + lib.path;
            throw SceneError(scene.file, s.line,
                             "shader '" + s.use + "' is declared but no library has its entry point (" +
                                 (names.empty() ? "no library given" : names) + ")");
        }
        bound_[index] = b;
    }
}

Libraries::~Libraries()
{
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
        dlclose(*it);
}

}  // namespace zelray
