/*
 * Turns scene-linear colours into 8-bit display codes by one of two routes, chosen once at
 * construction. With an OpenColorIO processor in ocio_, display() hands it the exposed colour;
 * otherwise the colour runs through gamut_map, then filmic if filmic_ is set, then srgb_transfer.
 * Both encode overloads end in display(), pixel by pixel, so single colours and whole images
 * agree.
 */
#include "host/display_view.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace OCIO = OCIO_NAMESPACE;

namespace zelray {

namespace {

// NaN becomes 0 and infinities are held at 1e30 either way, because inf - inf in gamut_map or inf
// / inf in filmic_curve would bring NaN back.
double finite(double v)
{
    if (std::isnan(v))
        return 0;
    return std::min(std::max(v, -1e30), 1e30);
}

}  // namespace

Rgb gamut_map(const Rgb &c)
{
    const double lo = std::min({c[0], c[1], c[2]});
    if (lo >= 0)
        return c;
    const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    if (y <= 0)
        return {0, 0, 0};
    // Chosen so that the lowest channel lands on 0: y + t * (lo - y) = y - y. The luminance
    // weights add up to 1, so moving along the line to grey leaves y unchanged.
    const double t = y / (y - lo);
    Rgb out;
    for (int k = 0; k < 3; ++k)
        out[k] = std::max(0.0, y + t * (c[k] - y));
    return out;
}

double filmic_curve(double x)
{
    // x / (1 + x^p)^(1/p): the shoulder of p = 1.25 reaches the last 8-bit
    // code only at 64 times display white, six stops of highlight, so
    // glitter, sun and bright cloud keep their gradients instead of
    // clipping to one flat value.
    if (!(x > 0))
        return 0;
    const double p = 1.25;
    return x / std::pow(1.0 + std::pow(x, p), 1.0 / p);
}

Rgb filmic(const Rgb &c)
{
    const double n = std::max({c[0], c[1], c[2]});
    if (!(n > 0))
        return {0, 0, 0};
    const double f = filmic_curve(n);
    // Past 0.75 of the display range the colour turns towards white, as
    // film does, fully only where the curve meets 1.
    const double t = std::max(0.0, (f - 0.75) / 0.25), w = t * t;
    Rgb out;
    // Scaling every channel by f / n keeps their ratios, and the largest ends at f whatever w is.
    // Red (4, 0, 0) has f = 0.878, t = 0.512 and w = 0.262, giving about (0.878, 0.23, 0.23).
    for (int k = 0; k < 3; ++k)
        out[k] = (1 - w) * c[k] * (f / n) + w * f;
    return out;
}

double srgb_transfer(double v)
{
    v = std::min(1.0, std::max(0.0, v));
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// Defined here so that the header needs no OpenColorIO types. unique_ptr needs the complete type
// to delete it, hence the destructor and moves defined below.
struct DisplayView::Ocio {
    OCIO::ConstConfigRcPtr config;
    OCIO::ConstCPUProcessorRcPtr cpu;
};

DisplayView::DisplayView(const std::string &name, double exposure_stops, const std::string &config)
    : gain_(std::pow(2.0, exposure_stops))
{
    // Written as a negated <= so that NaN is refused too.
    if (!(std::fabs(exposure_stops) <= 100))
        throw ViewError("exposure must be a number of stops from -100 to 100");
    std::string path = config;
    if (path.empty())
        if (const char *env = std::getenv("OCIO"))
            path = env;
    if (!path.empty()) {
        try {
            OCIO::ConstConfigRcPtr cfg = OCIO::Config::CreateFromFile(path.c_str());
            const char *display = cfg->getDefaultDisplay();
            std::string want = name.empty() ? cfg->getDefaultView(display) : name;
            std::string offered;
            bool found = false;
            for (int i = 0; i < cfg->getNumViews(display); ++i) {
                const std::string v = cfg->getView(display, i);
                offered += (offered.empty() ? "" : ", ") + v;
                found = found || v == want;
            }
            // A view the config offers wins even when it is called filmic or standard; those two
            // names fall through to the built-in code only when the config lacks them.
            if (found) {
                auto t = OCIO::DisplayViewTransform::Create();
                t->setSrc(OCIO::ROLE_SCENE_LINEAR);
                t->setDisplay(display);
                t->setView(want.c_str());
                ocio_ = std::make_unique<Ocio>();
                ocio_->config = cfg;
                ocio_->cpu = cfg->getProcessor(t)->getDefaultCPUProcessor();
                name_ = want;
                return;
            }
            if (want != "filmic" && want != "standard")
                throw ViewError("unknown view '" + want +
                                "': the built-in views are filmic and standard; the config '" + path + "' offers " +
                                (offered.empty() ? "none" : offered) + " for its display '" + display + "'");
        } catch (const OCIO::Exception &e) {
            throw ViewError("cannot use the colour config '" + path + "': " + e.what());
        }
    }
    name_ = name.empty() ? "filmic" : name;
    if (name_ != "filmic" && name_ != "standard")
        throw ViewError("unknown view '" + name_ +
                        "': the views are filmic and standard (set $OCIO to a colour config for more)");
    filmic_ = name_ == "filmic";
}

DisplayView::DisplayView() : name_("filmic") {}

DisplayView::~DisplayView() = default;
DisplayView::DisplayView(DisplayView &&) noexcept = default;
DisplayView &DisplayView::operator=(DisplayView &&) noexcept = default;

Rgb DisplayView::display(const Rgb &linear) const
{
    Rgb c;
    for (int k = 0; k < 3; ++k)
        c[k] = finite(linear[k]) * gain_;
    if (ocio_) {
        float px[3] = {(float)c[0], (float)c[1], (float)c[2]};
        ocio_->cpu->applyRGB(px);
        return {std::min(1.0, std::max(0.0, (double)px[0])), std::min(1.0, std::max(0.0, (double)px[1])),
                std::min(1.0, std::max(0.0, (double)px[2]))};
    }
    // Must come before the roll-off, which scales by the largest channel and would carry negative
    // channels through.
    c = gamut_map(c);
    if (filmic_)
        c = filmic(c);
    return {srgb_transfer(c[0]), srgb_transfer(c[1]), srgb_transfer(c[2])};
}

std::vector<unsigned char> DisplayView::encode(const miImg_image &linear) const
{
    std::vector<unsigned char> bytes(linear.pixels.size() * 3);
    encode(linear.pixels.data(), linear.pixels.size(), bytes.data());
    return bytes;
}

void DisplayView::encode(const miColor *linear, std::size_t count, unsigned char *codes) const
{
    for (std::size_t i = 0; i < count; ++i) {
        const miColor &p = linear[i];
        const Rgb d = display({p.r, p.g, p.b});
        // display() stays within 0..1, so the rounded product fits a byte: 0.5 gives 127.5, stored
        // as 128.
        for (int k = 0; k < 3; ++k)
            codes[3 * i + k] = (unsigned char)std::lround(d[k] * 255.0);
    }
}

}  // namespace zelray
