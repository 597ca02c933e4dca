/*
 * Gives each workspace a scratch folder, writes edited scene copies into it, runs the command-line
 * tools there and loads the resulting EXR. Data a scene reads must be generated before render(),
 * as the steps share only that folder. Failures are recorded without stopping the test: an EXR
 * that cannot be read comes back with width 0, so callers check the size before touching pixels.
 */
#include "demo_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace demo {

// The end bounds are exclusive and not checked against the image: (30, 30, 34, 34) averages 16
// pixels.
miColor Image::mean(int x0, int y0, int x1, int y1) const
{
    double s[4] = {0, 0, 0, 0};
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++n) {
            const miColor &c = at(x, y);
            s[0] += c.r, s[1] += c.g, s[2] += c.b, s[3] += c.a;
        }
    if (n == 0)
        return miColor{0, 0, 0, 0};
    return miColor{(float)(s[0] / n), (float)(s[1] / n), (float)(s[2] / n), (float)(s[3] / n)};
}

Workspace::Workspace(const std::string &name)
{
    // One folder per process: several checkouts may run their tests at once.
    root_ = (fs::temp_directory_path() / ("zel_demo_tests." + std::to_string(::getpid())) / name).string();
    // Clears leftovers, so a failed render cannot pick up an old image.
    fs::remove_all(root_);
    fs::create_directories(fs::path(root_) / "scenes");
    fs::create_directories(fs::path(root_) / "out" / "data");
}

void Workspace::run(const std::string &binary, const std::string &arguments) const
{
    // The cd makes relative paths resolve from the root; each run overwrites the log.
    const std::string command = "cd '" + root_ + "' && '" + binary + "' " + arguments + " > tool.log 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
        std::ifstream log(fs::path(root_) / "tool.log");
        std::stringstream text;
        text << log.rdbuf();
        ADD_FAILURE() << command << " failed:\n" << text.str();
    }
}

Image Workspace::render(const std::string &scene, const std::string &options, const std::string &out, bool radiance,
                        const std::function<std::string(std::string)> &edit) const
{
    std::ifstream in(std::string(ZEL_SCENES_DIR) + "/" + scene + ".toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    if (radiance)
        body = std::regex_replace(body, std::regex("\nshaders = \\[[^\\]]*\\]"), "\nshaders = []");
    if (edit)
        body = edit(body);
    // The temporary stream closes with this statement, so the file is complete before the tool
    // reads it.
    std::ofstream(fs::path(root_) / "scenes" / (scene + ".toml")) << body;
    run(ZEL_ZELRAY_BINARY, "scenes/" + scene + ".toml --quiet -o " + out + " " + options);
    return read((fs::path(root_) / out).string());
}

Image read(const std::string &path)
{
    Image img;
    try {
        const miImg_image raw = zelray::read_exr(path);
        img.width = raw.width;
        img.height = raw.height;
        img.pixels = raw.pixels;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "cannot read " << path << ": " << e.what();
    }
    return img;
}

}  // namespace demo
