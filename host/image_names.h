// What a name must be to take a frame's image, checked the same way for the
// scene's images and for those given on the command line.
#pragma once

#include <cstddef>
#include <string>

namespace zelray {

// Throws std::invalid_argument saying what is wrong with `name` as the image
// of each of `frames` frames: not a frame pattern, not .exr or .png, or one
// file that every frame would overwrite.
void check_image_name(const std::string &name, std::size_t frames);

}  // namespace zelray
