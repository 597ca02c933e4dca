// The shader protocol of a render: which instances take part, their
// libraries, each frame's parameter blocks, the init and exit calls in their
// order and the output shaders; every call into a library shader goes
// through here, counted and (when asked) timed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "host/library.h"
#include "host/parameter_blocks.h"
#include "host/scene.h"
#include "host/services.h"
#include "host/statistics.h"

namespace zelray {

class Protocol {
public:
    // Finds the instances the scene refers to (warning of the others) and
    // loads the libraries of their shaders (throws SceneError as a scene
    // mistake). timing: time every shader call.
    Protocol(const Scene &scene, bool timing);

    // Instances that take part, in scene order.
    const std::vector<miTag> &used() const { return used_; }

    // A frame: fresh blocks, the inits, then shading, the output shaders on
    // the finished image, the exits, and the blocks dropped.
    void begin_frame();
    void run_inits(miState &proto);
    void run_outputs(miImg_image &image, ThreadStats &ts);
    void run_exits(miState &proto);
    void end_frame();

    // Calls the library shader of instance `index` (in scene.shaders),
    // counting it in `ts`.
    miBoolean call(std::size_t index, void *result, miState *state, ThreadStats &ts);

private:
    const Scene &scene_;
    bool timing_;
    std::vector<miTag> used_;
    std::unique_ptr<Libraries> libraries_;
    std::unique_ptr<FrameBlocks> blocks_;
};

}  // namespace zelray
