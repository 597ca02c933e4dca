// One run of the zelray command: read the scene, apply the command line,
// render each frame and write its images.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/frames.h"
#include "host/scene_file.h"

namespace zelray {

// Everything one run of the command does, for the command line and tests:
// the exit status (0 fine, 1 render failure, 2 scene mistake).
struct RunOptions {
    std::string scene;
    std::vector<std::string> outputs;  // replace the scene's images
    std::vector<int> frames;           // replace the scene's frames
    int threads = 0;
    int samples = 0;
    int width = 0, height = 0;
    bool stats = false;
    bool quiet = false;
    bool strict = false;  // a frame with non-finite samples fails the run
    bool progress = true;
    std::string view;     // replaces the scene's
    double exposure = 0;  // replaces the scene's when exposure_set
    bool exposure_set = false;
    std::optional<zel::Chunk> chunk;  // render only this part of the frame list
    std::string chunk_source;         // where the chunk came from, for messages
    bool resume = false;              // skip frames whose images are all whole on disk
    bool list = false;                // print the frames and their images' state; render nothing
};
int run(const RunOptions &options, const SceneDefaults &defaults);

}  // namespace zelray
