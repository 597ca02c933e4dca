// Whether an image file on disk is whole: what --resume and the write check
// rely on, without reading its pixels.
#pragma once

#include <string>

namespace zelray {

// A PNG that ends with its closing chunk, or a scanline OpenEXR file whose
// header reads and whose every block of pixels is present. False for anything else,
// a missing file included. The format is the extension of `path`, or `ext`
// (".png", ".exr") when given, for a file under a temporary name.
bool image_is_complete(const std::string &path, const std::string &ext = "");

}  // namespace zelray
