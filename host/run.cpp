// One run of zelray: read the scene, render each frame, write its images.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "host/background.h"
#include "host/colour_space.h"
#include "host/image_check.h"
#include "host/image_names.h"
#include "host/images.h"
#include "host/renderer.h"
#include "host/scheduler.h"
#include "host/run.h"
#include "host/whole_file.h"

namespace zelray {

namespace {

// Returns a callback that remembers the last value printed in a shared int, since a std::function
// may be copied and the copies must agree; -1 means nothing printed for this frame yet. It has no
// lock of its own and relies on being called by one thread at a time, as the renderer does.
std::function<void(int, int, int)> progress_printer(bool terminal)
{
    auto last = std::make_shared<int>(-1);
    return [terminal, last](int frame, int done, int total) {
        // Rounds down, so 100 appears only with the last tile: 7 of 30 tiles gives 23.
        const int percent = total > 0 ? done * 100 / total : 100;
        if (terminal) {
            if (percent == *last)
                return;
            *last = percent;
            // At 23 percent, 23 * 30 / 100 fills 6 of the 30 places. The carriage return draws
            // each bar over the one before.
            const int width = 30, filled = percent * width / 100;
            std::fprintf(stderr, "\rframe %d [%s%s] %3d%%", frame, std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), percent);
            // The newline keeps the finished bar on screen, and the reset lets the next frame
            // start from nothing.
            if (done == total) {
                std::fprintf(stderr, "\n");
                *last = -1;
            }
            std::fflush(stderr);
        } else {
            // Rounded down to a quarter, so 60 percent counts as 50. A log that is not a terminal
            // gets at most five lines a frame: 0, 25, 50, 75 and 100.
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

// One frame to render and the images it writes.
struct Job {
    int frame = 0;
    std::vector<std::string> images;
    bool done = false;  // every image is on disk, whole
};

// Works out the frames of this run, the image names of each and whether those images are already
// whole on disk. The disk is looked at here, before any rendering, so `done` tells the state at
// the start of the run.
std::vector<Job> plan_jobs(const Scene &scene, const RunOptions &options)
{
    std::vector<int> frames = scene.frames;
    if (options.chunk) {
        // A chunk can be empty when there are more chunks than frames; then no jobs are made and
        // the run renders nothing.
        frames = zel::chunk_frames(scene.frames, *options.chunk);
        if (!options.quiet && !options.list) {
            const std::string part = "chunk " + std::to_string(options.chunk->index) + "/" +
                                     std::to_string(options.chunk->count) + options.chunk_source;
            report(Level::Info, frames.empty() ? part + ": no frames (there are more chunks than frames)\n"
                                               : part + ": frames " + zel::format_frame_list(frames) + "\n");
        }
    }
    std::vector<zel::FramePattern> patterns(scene.images.begin(), scene.images.end());
    std::vector<Job> jobs;
    for (int frame : frames) {
        Job job;
        job.frame = frame;
        for (const auto &p : patterns)
            job.images.push_back(p.name(frame));
        // A frame that writes nothing is never taken as done.
        job.done = !job.images.empty() && std::all_of(job.images.begin(), job.images.end(),
                                                      [](const std::string &i) { return image_is_complete(i); });
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// One line per frame: the number, "done" or "missing", then its images, all
// separated by tabs, for scripts that track a farm's progress.
void list_jobs(const std::vector<Job> &jobs)
{
    for (const Job &job : jobs) {
        std::string line = std::to_string(job.frame) + (job.done ? "\tdone" : "\tmissing");
        for (const auto &i : job.images)
            line += "\t" + i;
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

// Every folder the images go to is made and tried before the first frame.
void check_folders(const std::vector<const Job *> &todo)
{
    // A set, so a folder shared by many frames is tried once.
    std::set<std::string> folders;
    for (const Job *job : todo)
        for (const auto &i : job->images)
            folders.insert(std::filesystem::path(i).parent_path().string());
    for (const auto &f : folders)
        zel::check_writable_folder(f);
}

}  // namespace

// Goes from cheap checks to costly work: scene and command line, view, folders, then the renderer.
// The overrides are written into the Scene itself, so the later steps read one place for frames,
// size, samples and images. Each stage turns its exceptions into an exit status here, and none is
// meant for the caller.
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
        // Both are needed: a width or height alone leaves the scene's resolution as it is.
        if (options.width > 0 && options.height > 0) {
            scene.width = options.width;
            scene.height = options.height;
        }
        if (!options.outputs.empty()) {
            scene.images.clear();
            for (const auto &o : options.outputs) {
                try {
                    // Checked as if for one frame, so a mistake in the name itself is reported
                    // against -o.
                    check_image_name(o, 1);
                } catch (const std::invalid_argument &e) {
                    throw SceneError("-o", 0, e.what());
                }
                scene.images.push_back(o);
            }
        }
        // The frames may come from the command line too.
        for (const auto &img : scene.images) {
            // The count is that of the whole frame list, before a chunk is cut from it, so every
            // chunk of one job accepts or refuses the same names.
            try {
                check_image_name(img, scene.frames.size());
            } catch (const std::invalid_argument &e) {
                throw SceneError(options.scene, scene.output_line, e.what());
            }
        }
    } catch (const SceneError &e) {
        // This handler stands before the general one because the first match wins, and a scene
        // mistake must end with status 2, not 1.
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        // Not a mistake in the scene: the machine failed us (memory, a disk).
        std::fprintf(stderr, "zelray: error while reading the scene: %s\n", e.what());
        return 1;
    }
    if (scene.images.empty() && !options.list)
        report(Level::Warning, "the scene names no images and no -o was given: nothing will be written\n");
    // The view (and $OCIO's config) matter only to PNGs.
    DisplayView view;
    // read_output admits only "rec709" and "bands", so everything else here is rec709.
    const ImageColour colour = scene.colour == "bands" ? ImageColour::Bands : ImageColour::Rec709;
    try {
        const bool png = std::any_of(scene.images.begin(), scene.images.end(), [](const std::string &i) {
            return std::filesystem::path(i).extension() == ".png";
        });
        // A view that is named is set up even when no PNG is written, so a mistake in it still
        // ends the run before any frame.
        if (png || !options.view.empty() || !scene.view.empty())
            view = DisplayView(options.view.empty() ? scene.view : options.view,
                               options.exposure_set ? options.exposure : scene.exposure);
    } catch (const ViewError &e) {
        // A view from the command line is blamed on --view, otherwise on its line in the scene, or
        // on the [output] table when the scene names none.
        if (options.view.empty())
            std::fprintf(stderr, "%s\n",
                         SceneError(options.scene, scene.view_line ? scene.view_line : scene.output_line, e.what())
                             .what());
        else
            std::fprintf(stderr, "zelray: --view: %s\n", e.what());
        return 2;
    }

    const std::vector<Job> jobs = plan_jobs(scene, options);
    if (options.list) {
        list_jobs(jobs);
        return 0;
    }
    // Holds pointers into `jobs`, which is const and so cannot move them.
    std::vector<const Job *> todo;
    for (const Job &job : jobs) {
        if (options.resume && job.done) {
            if (!options.quiet)
                report(Level::Info, "frame " + std::to_string(job.frame) + ": its images are all there, skipped\n");
            continue;
        }
        todo.push_back(&job);
    }
    try {
        check_folders(todo);
    } catch (const zel::WriteError &e) {
        std::fprintf(stderr, "zelray: error: %s\n", e.what());
        return 1;
    }

    // The colour matrix is fitted while the first frame sets up instead of
    // before its images are written (a failure shows again there).
    std::future<void> fitting;
    // Not started when one thread is asked for, as it would run beside that one; 0, for all cores,
    // does start it.
    if (colour == ImageColour::Rec709 && !scene.images.empty() && !todo.empty() && options.threads != 1)
        fitting = in_background([] { bands_to_rec709(); });
    try {
        RenderSettings settings;
        settings.threads = options.threads;
        settings.timing = options.stats;
        settings.strict = options.strict;
        if (options.progress && !options.quiet)
            settings.progress = progress_printer(isatty(STDERR_FILENO) != 0);
        // Made inside the try because loading the shader libraries can throw a SceneError, which
        // ends the run with status 2.
        Renderer renderer(scene, settings);
        for (const Job *job : todo) {
            const int frame = job->frame;
            FrameReport report_of_frame;
            miImg_image image = renderer.render_frame(frame, &report_of_frame);
            // Returns before the write, so later frames are not rendered either; images of earlier
            // frames stay on disk.
            if (options.strict && report_of_frame.nonfinite_samples > 0) {
                // A farm must not take the frame for done: no image is written.
                if (options.stats)
                    print_stats(scene, renderer.stats(), renderer.used_shaders());
                return 1;
            }
            // The image is not needed again and is moved in. The renderer's threads are free
            // between frames and are lent to the writing.
            write_frame_images(job->images, std::move(image), colour, view, &renderer.scheduler(),
                               [&](const std::string &path) {
                                   if (!options.quiet)
                                       report(Level::Info, "wrote " + path + "\n");
                               });
        }
        if (options.stats)
            print_stats(scene, renderer.stats(), renderer.used_shaders());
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
