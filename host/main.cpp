// zelray SCENE [-o OUT] [--frames 1-24:2,30] [--threads N] [--spp N] [--res WxH] [--view V] [--exposure S]
//        [--stats] [--quiet] [--strict] [--chunk K/N] [--resume] [--list]
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "host/run.h"

namespace {

// Follows the /proc link to the running binary, so the result does not depend on the working
// directory or on how the program was started. The error_code overload reports failure without
// throwing; the empty string then makes main skip the default library paths.
std::string executable_dir()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

}  // namespace

int main(int argc, char **argv)
{
    zelray::RunOptions options;
    std::string frames, resolution;
    CLI::App app{"zelray: renders a scene with the zelShaders library"};
    app.add_option("scene", options.scene, "scene file (TOML)")->required();
    app.add_option("-o,--output", options.outputs,
                   "image to write instead of the scene's (.exr or .png; %04d or #### for the frame); may repeat");
    app.add_option("--frames", frames, "frames to render, e.g. 1-24:2,30");
    app.add_option("--threads", options.threads, "threads to shade with (default: all cores)")
        ->check(CLI::Range(1, 4096));
    app.add_option("--spp", options.samples, "samples per pixel")->check(CLI::Range(1, 4096));
    app.add_option("--res", resolution, "resolution WxH");
    app.add_option("--view", options.view,
                   "display view of PNG images: filmic, standard, or a view of the $OCIO config");
    app.add_option("--exposure", options.exposure, "exposure of PNG images, in stops")
        ->check(CLI::Range(-100.0, 100.0));
    app.add_flag("--stats", options.stats, "print rays, shader calls and times, and shader memory");
    app.add_flag("--quiet", options.quiet, "only warnings and errors");
    std::string chunk;
    app.add_option("--chunk", chunk,
                   "render only the K-th of N even parts of the frame list, e.g. 2/8 (default: the job-array task's "
                   "part when SLURM_ARRAY_TASK_ID is set)");
    app.add_flag("--resume", options.resume, "skip frames whose images are all on disk and whole");
    app.add_flag("--list", options.list,
                 "print each frame (of the chunk) with its images and whether they are done, tab-separated; render nothing");
    app.add_flag("--strict", options.strict, "fail (exit 1) on a frame with non-finite samples");
    try {
        app.parse(argc, argv);
        // Records that the option was given, which the value alone cannot tell when it equals the
        // default.
        options.exposure_set = app.count("--exposure") > 0;
        // A range check lets nan through.
        if (options.exposure_set && !std::isfinite(options.exposure))
            throw std::invalid_argument("--exposure must be a finite number of stops from -100 to 100");
        if (!frames.empty())
            options.frames = zel::parse_frame_list(frames, "--frames");
        if (!chunk.empty()) {
            // A malformed chunk or frame list that throws ends in the std::exception handler
            // below, with exit code 2.
            options.chunk = zel::parse_chunk(chunk, "--chunk");
        } else {
            // Reached only without --chunk, so an explicit option wins over the job array's
            // environment.
            options.chunk = zel::chunk_from_environment([](const char *name) { return std::getenv(name); });
            options.chunk_source = " (from SLURM_ARRAY_TASK_ID)";
        }
        if (!resolution.empty()) {
            const auto x = resolution.find('x');
            std::size_t used_w = 0, used_h = 0;
            if (x == std::string::npos)
                throw std::invalid_argument("--res must be WxH, like 640x360");
            // stoi stops at the first character that is not part of the number, so the consumed
            // lengths are compared with the lengths of both halves. For "640x360", x is 3, used_w
            // is 3 and used_h is 3, which equals 7 - 3 - 1. For "640x360p", used_h is still 3 but
            // 4 characters follow the x, so it is refused. An empty half makes stoi throw, which
            // is also exit code 2.
            options.width = std::stoi(resolution.substr(0, x), &used_w);
            options.height = std::stoi(resolution.substr(x + 1), &used_h);
            if (used_w != x || used_h != resolution.size() - x - 1 || options.width < 1 || options.height < 1 ||
                options.width > 16384 || options.height > 16384)
                throw std::invalid_argument("--res must be WxH with each from 1 to 16384, like 640x360");
        }
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help through this exception too: exit prints the text and returns 0,
        // which is kept. Its various codes for real parse errors are all folded into 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    } catch (const std::exception &e) {
        std::cerr << "zelray: " << e.what() << "\n";
        return 2;
    }

    zelray::SceneDefaults defaults;
    const std::string here = executable_dir();
    // The two lists are filled in step, the installed or build-tree location first and the
    // binary's own directory second. If the directory is unknown both stay empty.
    if (!here.empty()) {
        // Where they are installed (and in the build tree) first: a missing
        // library is reported there.
        defaults.libraries.push_back(here + "/" ZEL_LIBRARY_FROM_BIN);
        // The macro must expand to a string literal, since it is joined to the "/" at compile
        // time.
        defaults.declarations.push_back(here + "/" ZEL_DECLARATIONS_FROM_BIN);
        defaults.libraries.push_back(here + "/libzelShaders.so");
        defaults.declarations.push_back(here + "/zelShaders.mi");
    }
    // 2: a mistake in the command line or the scene; 1: a failure while
    // working. Nothing may escape as an abort.
    try {
        // The value run returns becomes the exit code as it is; only an exception that escapes it
        // leads to the 1 at the end.
        return zelray::run(options, defaults);
    } catch (const std::exception &e) {
        std::cerr << "zelray: error: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "zelray: error: an unexpected failure\n";
    }
    return 1;
}
