// Renders demo scenes small, with their data made by the tools, and reads
// the images back for measuring.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/images.h"
#include "host/services.h"

namespace demo {

struct Image {
    int width = 0, height = 0;
    std::vector<miColor> pixels;
    const miColor &at(int x, int y) const { return pixels[(size_t)y * width + x]; }
    // Mean of a rectangle [x0, x1) x [y0, y1).
    miColor mean(int x0, int y0, int x1, int y1) const;
};

// A scratch copy of the demo layout: <root>/scenes/<scene>.toml and the
// data under <root>/out/data, so the scenes' relative paths hold.
class Workspace {
public:
    explicit Workspace(const std::string &name);
    const std::string &root() const { return root_; }

    // Runs a tool with arguments; the test fails when it exits non-zero.
    void run(const std::string &binary, const std::string &arguments) const;
    void ktg(const std::string &arguments) const { run(ZEL_KTG_BINARY, arguments); }
    void lwc(const std::string &arguments) const { run(ZEL_LWC_BINARY, arguments); }

    // Copies a demo scene, taking out its output shaders when `radiance` is
    // set (so the image holds the shaders' own values), and renders it with
    // extra zelray options into <root>/<out>.
    // `edit` may change the scene's text first.
    Image render(const std::string &scene, const std::string &options, const std::string &out, bool radiance = true,
                 const std::function<std::string(std::string)> &edit = nullptr) const;

private:
    std::string root_;
};

Image read(const std::string &exr_path);

}  // namespace demo
