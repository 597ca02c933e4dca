/*
 * Vets an image name in order, throwing at the first failure: the pattern must parse, the
 * extension must match exactly in lower case, and several frames need a frame number.
 */
#include "host/image_names.h"

#include <filesystem>
#include <stdexcept>

#include "host/frames.h"

namespace zelray {

void check_image_name(const std::string &name, std::size_t frames)
{
    const bool numbered = zel::FramePattern(name).numbered();
    const std::string ext = std::filesystem::path(name).extension().string();
    if (ext != ".exr" && ext != ".png")
        throw std::invalid_argument("an image must end in .exr or .png: '" + name + "'");
    if (frames > 1 && !numbered)
        throw std::invalid_argument("every frame would overwrite '" + name + "': put %04d or #### in the name");
}

}  // namespace zelray
