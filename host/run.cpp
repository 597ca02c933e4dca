// One run of zelray: read the scene, render each frame, write its images.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "host/images.h"
#include "host/renderer.h"

namespace zelray {

namespace {

std::function<void(int, int, int)> progress_printer(bool terminal)
{
    auto last = std::make_shared<int>(-1);
    return [terminal, last](int frame, int done, int total) {
        const int percent = total > 0 ? done * 100 / total : 100;
        if (terminal) {
            if (percent == *last)
                return;
            *last = percent;
            const int width = 30, filled = percent * width / 100;
            std::fprintf(stderr, "\rframe %d [%s%s] %3d%%", frame, std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), percent);
            if (done == total) {
                std::fprintf(stderr, "\n");
                *last = -1;
            }
            std::fflush(stderr);
        } else {
            const int step = percent / 25 * 25;
            if (step == *last && done != total)
                return;
            if (step == *last)
                return;
            *last = step == 100 ? -1 : step;
            std::fprintf(stderr, "frame %d: %d%%\n", frame, step);
        }
    };
}

void print_stats(const Scene &scene, const Renderer &r)
{
    const RenderStats &s = r.stats();
    std::printf("rays traced:\n");
    long long all = 0;
    for (int k = 0; k < kRayKinds; ++k) {
        std::printf("  %-12s %lld\n", ray_kind_name(k), s.rays[k]);
        all += s.rays[k];
    }
    std::printf("  %-12s %lld\n", "all", all);
    std::printf("shader calls (own time):\n");
    for (miTag t : r.used_shaders()) {
        const std::size_t i = scene.tags[t - 1].index;
        std::printf("  %-20s %-24s %12lld calls %10.3f s\n", scene.shaders[i].name.c_str(), scene.shaders[i].use.c_str(),
                    s.shaders[i].calls, s.shaders[i].seconds);
    }
    std::printf("peak memory given to shaders: %lld bytes\n", s.peak_bytes);
    std::printf("blocks not released: %lld (%lld bytes)\n", s.blocks_not_released, s.bytes_not_released);
    std::printf("non-finite samples: %lld\n", s.nonfinite_samples);
    for (const FrameReport &f : s.frames)
        std::printf("frame %d: %.3f s, geometry %.3f s, pixels %.3f s\n", f.frame, f.seconds, f.geometry_seconds,
                    f.pixel_seconds);
    std::printf("render time: %.3f s\n", s.seconds);
    std::printf("pixel time: %.3f s, %.0f eye rays/s\n", s.pixel_seconds,
                s.pixel_seconds > 0 ? (double)s.rays[kEye] / s.pixel_seconds : 0.0);
}

}  // namespace

int run(const RunOptions &options, const SceneDefaults &defaults)
{
    set_verbosity(options.quiet ? Level::Warning : Level::Info);
    Scene scene;
    try {
        scene = load_scene(options.scene, defaults);
        if (!options.frames.empty())
            scene.frames = options.frames;
        if (options.samples > 0)
            scene.samples = options.samples;
        if (options.width > 0 && options.height > 0) {
            scene.width = options.width;
            scene.height = options.height;
        }
        if (!options.outputs.empty()) {
            scene.images.clear();
            for (const auto &o : options.outputs) {
                try {
                    check_frame_pattern(o);
                } catch (const std::invalid_argument &e) {
                    throw SceneError("-o", 0, e.what());
                }
                const std::string ext = std::filesystem::path(o).extension().string();
                if (ext != ".exr" && ext != ".png")
                    throw SceneError("-o", 0, "an image must end in .exr or .png: '" + o + "'");
                scene.images.push_back(o);
            }
        }
        if (scene.frames.size() > 1)
            for (const auto &img : scene.images)
                if (!has_frame_field(img))
                    throw SceneError(options.scene, scene.output_line,
                                     "every frame would overwrite '" + img + "': put %04d or #### in the name");
    } catch (const SceneError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    if (scene.images.empty())
        report(Level::Warning, "the scene names no images and no -o was given: nothing will be written\n");
    DisplayView view;
    const ImageColour colour = scene.colour == "bands" ? ImageColour::Bands : ImageColour::Rec709;
    try {
        view = DisplayView(options.view.empty() ? scene.view : options.view,
                           options.exposure_set ? options.exposure : scene.exposure);
    } catch (const ViewError &e) {
        if (options.view.empty())
            std::fprintf(stderr, "%s\n", SceneError(options.scene, scene.view_line ? scene.view_line : scene.output_line, e.what()).what());
        else
            std::fprintf(stderr, "zelray: --view: %s\n", e.what());
        return 2;
    }

    try {
        RenderSettings settings;
        settings.threads = options.threads;
        settings.timing = options.stats;
        settings.strict = options.strict;
        if (options.progress && !options.quiet)
            settings.progress = progress_printer(isatty(STDERR_FILENO) != 0);
        Renderer renderer(scene, settings);
        for (int frame : scene.frames) {
            FrameReport report_of_frame;
            miImg_image image = renderer.render_frame(frame, &report_of_frame);
            if (options.strict && report_of_frame.nonfinite_samples > 0) {
                // A farm must not take the frame for done: no image is written.
                if (options.stats)
                    print_stats(scene, renderer);
                return 1;
            }
            for (const auto &pattern : scene.images) {
                const std::string path = frame_path(pattern, frame);
                write_frame_image(path, image, colour, view);
                if (!options.quiet)
                    report(Level::Info, "wrote " + path + "\n");
            }
        }
        if (options.stats)
            print_stats(scene, renderer);
    } catch (const SceneError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelray: error: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace zelray
