// Image files: OpenEXR (linear float RGBA) and PNG (8-bit sRGB, clamped).
#pragma once

#include <stdexcept>
#include <string>

#include "host/services.h"

namespace zelray {

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// By the extension: ".exr" or ".png". Throws ImageError.
void write_image(const std::string &path, const miImg_image &image);
void write_exr(const std::string &path, const miImg_image &image);
void write_png(const std::string &path, const miImg_image &image);

// Read back (tests, tools): EXR with its alpha, PNG with alpha 1 and the
// sRGB encoding undone.
miImg_image read_exr(const std::string &path);
miImg_image read_png(const std::string &path);

// The 8-bit sRGB code of a linear value (clamped to 0..1).
unsigned char srgb_encode(float linear);

}  // namespace zelray
