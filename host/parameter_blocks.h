// Shader parameter blocks: an instance's values laid out as its declaration
// says, written once when the scene is read (declared defaults first, then
// the scene's values, through the same writer), and copied for each frame
// with their string and light-array pointers set.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/scene.h"

namespace zelray {

// One parameter's value as its source has it (a value in the scene file, the
// words of a declared default), asked for as the type the declaration gives.
// A source refuses what does not read as that type by throwing SceneError
// with its own message and place.
class ParamValue {
public:
    virtual ~ParamValue() = default;
    virtual bool boolean() = 0;
    virtual miInteger integer() = 0;
    virtual miScalar scalar() = 0;
    // From `min` to `max` numbers.
    virtual std::vector<miScalar> scalars(std::size_t min, std::size_t max) = 0;
    virtual std::string text() = 0;
    virtual miTag light() = 0;
    virtual std::vector<miTag> lights() = 0;
};

// Writes parameter `p` of `s` from `value`: the one place that knows how a
// value of each declared type lies in a block.
void write_param(ShaderInstance &s, const zel::DeclaredParam &p, ParamValue &value);

// Writes the declared default of `p`, if it has one. A default that does not
// read as its type is a SceneError at the instance's line of `scene_file`.
void write_default(ShaderInstance &s, const zel::DeclaredParam &p, const std::string &scene_file);

// The parameter blocks of one frame: fresh copies of the scene's values with
// their string and light-array pointers set, so that nothing a shader writes
// into a block carries over to the next frame.
class FrameBlocks {
public:
    explicit FrameBlocks(const Scene &scene);
    void *block(std::size_t shader_index) { return blocks_[shader_index].storage.get(); }

private:
    struct Block {
        std::unique_ptr<std::max_align_t[]> storage;
        std::vector<std::vector<miTag>> light_arrays;
    };
    std::vector<Block> blocks_;
};

}  // namespace zelray
