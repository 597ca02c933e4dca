// A scene that loads is also rendered, at a tiny size, with the real shader
// library: whatever the scene's numbers and parameters, the render ends
// (no abort in the tracer, nothing out of bounds, no undefined behaviour)
// and every block given to a shader is released.
//
// Scenes are read as if they lay in fuzz/data, whose small wave grid
// ("sea") and density file ("cumulus.lwc") they may name. Kept small so a
// run takes milliseconds: one frame, one sample, at most 8 x 8 pixels, two
// reflections and refractions, 8 x 8 grid cells, no images written.
//
// Where a set-up cannot go on (a missing wave grid, a density file larger
// than its grid), the library ends the renderer's process, as documented.
// That is no fault, so during a render an exit ends this process with status
// 0; run this target in fork mode (-fork=1, as scripts/test.sh does) so that
// the fuzzing carries on in a fresh process.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/renderer.h"
#include "host/scene_file.h"

namespace {

std::atomic<bool> rendering{false};

}  // namespace

// Exported (see fuzz/CMakeLists.txt) so the library's exit resolves here.
extern "C" void exit(int status) noexcept
{
    if (rendering.load())
        _exit(0);
    using Exit = void (*)(int);
    static const Exit next = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"));
    next(status);
    _exit(status);
}

namespace {

const zelray::SceneDefaults &defaults()
{
    static const zelray::SceneDefaults d = [] {
        zelray::SceneDefaults out;
        out.libraries = {ZEL_LIBRARY_FILE};
        out.declarations = {ZEL_DECLARATIONS_FILE};
        return out;
    }();
    return d;
}

bool uses_only_defaults(const zelray::Scene &scene)
{
    // A scene may name any library: only ours is loaded here.
    if (scene.libraries.size() != 1 || scene.libraries[0].path != ZEL_LIBRARY_FILE)
        return false;
    return scene.declaration_files.size() == 1 && scene.declaration_files[0].path == ZEL_DECLARATIONS_FILE;
}

void make_tiny(zelray::Scene &scene)
{
    scene.width = std::min(scene.width, 8);
    scene.height = std::min(scene.height, 8);
    scene.samples = 1;
    scene.frames.resize(1);
    scene.reflection_depth = std::min(scene.reflection_depth, 2);
    scene.refraction_depth = std::min(scene.refraction_depth, 2);
    scene.images.clear();
    for (auto &o : scene.objects) {
        o.cells[0] = std::min(o.cells[0], 8);
        o.cells[1] = std::min(o.cells[1], 8);
    }
    // The data files are shared by every run.
    for (auto &s : scene.shaders)
        if (const zel::DeclaredParam *p = s.decl->find("delete_after_load"))
            std::memset(s.block.data() + p->offset, 0, p->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        // Loaded once and never unloaded, so that its coverage counters stay.
        if (dlopen(ZEL_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL) == nullptr)
            __builtin_trap();
        zelray::set_verbosity(zelray::Level::Fatal);
        zelray::set_message_sink([](zelray::Level, const std::string &) {});
        return true;
    }();
    (void)ready;
    const std::string text(reinterpret_cast<const char *>(data), size);
    zelray::Scene scene;
    try {
        scene = zelray::load_scene_text(text, ZEL_FUZZ_DATA_DIR "/fuzz.toml", defaults());
    } catch (const zelray::SceneError &) {
        return 0;
    }
    if (!uses_only_defaults(scene))
        return 0;
    make_tiny(scene);
    zelray::RenderSettings settings;
    settings.threads = 1;
    zelray::FrameReport report;
    try {
        zelray::Renderer renderer(scene, settings);
        rendering = true;
        const miImg_image image = renderer.render_frame(scene.frames[0], &report);
        rendering = false;
        if (image.width != scene.width || image.height != scene.height)
            __builtin_trap();
    } catch (const zelray::SceneError &) {
        return 0;
    }
    if (report.blocks_not_released != 0)
        __builtin_trap();
    return 0;
}
