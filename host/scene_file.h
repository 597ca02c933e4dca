// A scene file (TOML) read into a Scene: every table and key checked, every
// name resolved, the shaders' parameters written into their blocks.
#pragma once

#include <string>
#include <vector>

#include "host/scene.h"

namespace zelray {

// Defaults for paths the scene does not give.
struct SceneDefaults {
    std::vector<std::string> libraries;  // first existing one is used
    std::vector<std::string> declarations;
};

// Reads and checks a scene; throws SceneError on the first mistake.
Scene load_scene(const std::string &path, const SceneDefaults &defaults);
// The same for a scene's text; `path` names it in messages and relative
// paths are taken from its folder.
Scene load_scene_text(const std::string &text, const std::string &path, const SceneDefaults &defaults);

}  // namespace zelray
