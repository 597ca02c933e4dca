// How a scene-linear Rec.709 image is shown in an 8-bit PNG.
//
// Built-in views: "filmic" (exposure, out-of-gamut colours pulled in at
// constant luminance, a highlight roll-off that keeps rising to far above
// display white and turns the brightest colours gradually to white, then
// the sRGB transfer function) and "standard" (exposure, the same gamut
// step, clipped at display white, sRGB). Where $OCIO names an OpenColorIO
// config, the views of its default display are offered as well, and its
// default view is the default.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/colour_space.h"

namespace zelray {

struct ViewError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

class DisplayView {
public:
    // `name` empty: the config's default view with $OCIO set, else "filmic".
    // `config` empty: $OCIO, when set. Throws ViewError for a view nobody
    // offers (the message lists those that exist) or a config that cannot
    // be read.
    explicit DisplayView(const std::string &name, double exposure_stops = 0, const std::string &config = "");
    // The built-in filmic view at exposure 0, whatever $OCIO says.
    DisplayView();
    ~DisplayView();
    DisplayView(DisplayView &&) noexcept;
    DisplayView &operator=(DisplayView &&) noexcept;

    const std::string &name() const { return name_; }
    // 8-bit display codes, RGB, top row first.
    std::vector<unsigned char> encode(const miImg_image &linear) const;
    // The codes of `count` pixels into codes[0 .. 3 count).
    void encode(const miColor *linear, std::size_t count, unsigned char *codes) const;
    // The display-encoded value (0..1) of one scene-linear colour.
    Rgb display(const Rgb &linear) const;

private:
    struct Ocio;
    std::string name_;
    double gain_ = 1;
    bool filmic_ = true;
    std::unique_ptr<Ocio> ocio_;
};

// The built-in pieces.
// Negative channels pulled to zero along the line to the grey of the same
// luminance; a colour of no luminance becomes black.
Rgb gamut_map(const Rgb &c);
// Display-linear from scene-linear: slope 1 at black, rising forever
// towards 1 (0.18 -> 0.165, 1 -> 0.574, 4 -> 0.878, 64 -> 0.9956).
double filmic_curve(double x);
// The filmic view before encoding: hue kept through the roll-off, then
// mixed towards white as the display value nears 1.
Rgb filmic(const Rgb &c);
double srgb_transfer(double linear);

}  // namespace zelray
