// Image files: OpenEXR (linear float RGBA) and PNG (8-bit, through a
// display view).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/display_view.h"
#include "host/services.h"

namespace zelray {

class Scheduler;

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a frame's images hold: the bands converted to linear Rec.709 (the
// EXR header says so) or the raw bands.
enum class ImageColour { Rec709, Bands };
const char *image_colour_name(ImageColour colour);

// A frame as the shaders left it (bands), by the extension: ".exr" scene-
// linear, ".png" through the view. Throws ImageError.
void write_frame_image(const std::string &path, const miImg_image &bands, ImageColour colour, const DisplayView &view);
// All the images of a frame (its bands, moved in when no longer needed),
// converted once. With `threads`, the images are written at the same time
// and their work spread over its threads (the files are the same as
// without). Each file is whole or absent; the first failure (in the order
// given) is thrown when all are done, after `written` was called (on this
// thread, in that order) with each image that was written.
void write_frame_images(const std::vector<std::string> &paths, miImg_image frame, ImageColour colour,
                        const DisplayView &view, Scheduler *threads = nullptr,
                        const std::function<void(const std::string &)> &written = {});

// By the extension: ".exr" or ".png" (values as they are: EXR without
// primaries, PNG clamped and sRGB-encoded). Throws ImageError.
void write_image(const std::string &path, const miImg_image &image);
// `rec709`: the header carries Rec.709 primaries and D65 white.
void write_exr(const std::string &path, const miImg_image &image, bool rec709 = false);
void write_png(const std::string &path, const miImg_image &image);
// 8-bit RGB codes, width x height x 3, top row first.
void write_png_codes(const std::string &path, int width, int height, const std::vector<unsigned char> &codes);
// Whether the file's header names primaries, and which (r, g, b, white xy).
bool read_exr_chromaticities(const std::string &path, float xy[8]);

// Read back (tests, tools): EXR with its alpha, PNG with alpha 1 and the
// sRGB encoding undone.
miImg_image read_exr(const std::string &path);
miImg_image read_png(const std::string &path);

// The 8-bit sRGB code of a linear value (clamped to 0..1).
unsigned char srgb_encode(float linear);

}  // namespace zelray
