// The bands-to-Rec.709 matrix, the display views, what the images carry,
// and the light of the built-in diffuse.
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "framework/constants.h"
#include "host/colour_space.h"
#include "host/display_view.h"
#include "host/images.h"
#include "zelray_fixture.h"

using namespace zeltest;
using zelray::Rgb;

namespace {

// Rec.709 luminance of linear light. The weights add up to 1, so white {1, 1, 1} has luminance
// exactly 1 up to rounding, which is what lets the tests below normalise by it.
double luminance(const Rgb &c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// Reads a PNG back as three bytes per pixel, left to right and top row first, so channel k of
// pixel i is at 3 * i + k. A file that cannot be opened records a test failure and gives an empty
// vector, which is why callers assert the size before they index.
std::vector<unsigned char> png_codes(const std::string &path, int *width = nullptr)
{
    // libpng's simplified reader needs a zeroed structure with its version field set before the
    // first call.
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&info, path.c_str())) {
        ADD_FAILURE() << info.message;
        return {};
    }
    // The begin call fills in the format found in the file, so the wanted one has to be set after
    // it and before PNG_IMAGE_SIZE, which works from format, width and height. A 3 x 1 image then
    // takes 9 bytes and a 4 x 4 one 48.
    info.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(info));
    // A row stride of 0 means tightly packed rows, which the flat indexing of the callers relies
    // on.
    if (!png_image_finish_read(&info, nullptr, bytes.data(), 0, nullptr))
        ADD_FAILURE() << info.message;
    if (width)
        *width = (int)info.width;
    return bytes;
}

// Builds an opaque image one pixel high. Colours are narrowed from double to float here, so
// comparisons with what went in need a tolerance unless the values are exact in binary. NaN
// survives the narrowing, and the filmic test depends on that.
miImg_image one_row(const std::vector<Rgb> &colours)
{
    miImg_image img;
    img.width = (int)colours.size();
    img.height = 1;
    for (const Rgb &c : colours)
        img.pixels.push_back(miColor{(float)c[0], (float)c[1], (float)c[2], 1});
    return img;
}

}  // namespace

TEST(ColourTables, ColourMatchingFunctionsSumAsPublished)
{
    // The 5 nm table's column sums (an equal-energy white has X = Y = Z);
    // a mistyped digit anywhere above the fourth decimal shows here.
    double s[3] = {0, 0, 0};
    for (const auto &r : zelray::kCie1931)
        s[0] += r.x, s[1] += r.y, s[2] += r.z;
    EXPECT_NEAR(s[0], 21.3714, 2e-3);
    EXPECT_NEAR(s[1], 21.3711, 2e-3);
    EXPECT_NEAR(s[2], 21.3715, 2e-3);
    // The sums cannot see a mislabelled or swapped row, so the wavelengths are checked apart: row
    // i must stand at 380 + 5i nm. Multiples of 5 are exact in a double, hence the exact
    // comparison.
    for (std::size_t i = 0; i < zelray::kCie1931.size(); ++i)
        EXPECT_EQ(zelray::kCie1931[i].nm, 380 + 5.0 * i);
}

TEST(ColourTables, Rec709FromXyzIsTheStandardMatrix)
{
    const zelray::Matrix3 m = zelray::xyz_to_rec709();
    const double expected[3][3] = {{3.2406, -1.5372, -0.4986}, {-0.9689, 1.8758, 0.0415}, {0.0557, -0.2040, 1.0570}};
    // Row i is the output channel and column j the XYZ input. The expected values are rounded to
    // four decimals, so the tolerance has to be wider than that rounding.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m[i][j], expected[i][j], 1e-3) << i << "," << j;
}

TEST(BandMatrix, WhiteIsExactAndTheFitIsAsDocumented)
{
    const zelray::BandFit fit = zelray::fit_bands_to_rec709();
    // 10 exponents x 8 air masses.
    EXPECT_EQ(fit.samples.size(), 80u);
    // A row's sum is that channel's answer to equal bands {1, 1, 1}. Holding it to 1e-12 means
    // white is a constraint of the fit and not merely a result of small residuals; greys therefore
    // stay grey, which the output tests further down count on.
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(fit.matrix[row][0] + fit.matrix[row][1] + fit.matrix[row][2], 1.0, 1e-12) << row;
    const Rgb white = zelray::times(fit.matrix, {1, 1, 1});
    for (double c : white)
        EXPECT_NEAR(c, 1.0, 1e-12);
    // A flat spectrum is D65 white by the adaptation, before any fitting.
    const Rgb flat = zelray::spectrum_to_rec709([](double) { return 1.0; });
    for (double c : flat)
        EXPECT_NEAR(c, 1.0, 1e-9);
    // These two pin the quality of the fit. A change to the samples, the band limits or the colour
    // tables moves them even while white stays exact.
    EXPECT_NEAR(fit.rms_error, 0.108, 0.002);
    EXPECT_NEAR(fit.max_error, 0.379, 0.002);
    // The same address twice shows that the matrix is one shared object handed out by reference,
    // not a new copy for each call. The exact comparison below also requires it to equal a
    // separate run of the fit bit for bit.
    EXPECT_EQ(&zelray::bands_to_rec709(), &zelray::bands_to_rec709());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(zelray::bands_to_rec709()[i][j], fit.matrix[i][j]);
}

TEST(BandMatrix, SpectraComeOutNearTheirColoursWhereBandsAsRgbDoNot)
{
    // Case: a spectrum, the largest error allowed after the matrix (target
    // luminance 1), and the least the bands read as RGB must miss by (the
    // fault the matrix mends).
    struct Case {
        const char *what;
        // The spectrum is um^-exponent dimmed by the given number of air masses, with um in
        // micrometres. Exponent 0 leaves a flat source that is shaped by the dimming alone, and
        // 5.76 air masses is 1 / sin(10 degrees).
        double exponent, air_masses;
        double fitted_within, raw_misses_by;
    } cases[] = {
        {"thin molecular light (blue sky)", 4.1, 0, 0.1, 0.5},
        {"skylight through two air masses", 4.1, 2, 0.1, 0.3},
        {"haze light, x = 1.3", 1.3, 1, 0.05, 0.05},
        {"sunlight 10 degrees high", 0, 5.76, 0.05, 0.1},
    };
    for (const auto &c : cases) {
        const auto s = [&c](double um) {
            // The optical depth of one air mass is 1.07e-6 * 8000 = 0.00856 at 1 um and grows as
            // um^-4.1. At 0.55 um that is about 0.1, so two air masses let through about 82
            // percent there, and less towards the blue.
            return std::pow(um, -c.exponent) * std::exp(-c.air_masses * 1.07e-6 * 8000 * std::pow(um, -4.1));
        };
        Rgb target = zelray::spectrum_to_rec709(s), bands = zelray::band_averages(s);
        // Taken before the loop, because the loop overwrites target. Both triples are divided by
        // the target's luminance, which keeps their relative scale, so the matrix can be applied
        // afterwards and still be compared with the target directly.
        const double y = luminance(target);
        for (int k = 0; k < 3; ++k)
            target[k] /= y, bands[k] /= y;
        const Rgb fitted = zelray::times(zelray::bands_to_rec709(), bands);
        double fit_error = 0, raw_error = 0;
        for (int k = 0; k < 3; ++k) {
            fit_error += std::pow(fitted[k] - target[k], 2);
            // The raw bands are scaled to luminance 1 by their own sum, so their miss is one of
            // hue and not of brightness. The fitted colour gets no such help above and has to
            // match in brightness as well.
            raw_error += std::pow(bands[k] / luminance(bands) - target[k], 2);
        }
        EXPECT_LT(std::sqrt(fit_error), c.fitted_within) << c.what;
        EXPECT_GT(std::sqrt(raw_error), c.raw_misses_by) << c.what;
    }
    // The issue's numbers for thin molecular light: bands 0.207 : 0.614 : 1,
    // CIE about 0.19 : 0.41 : 1.
    const auto rayleigh = [](double um) { return std::pow(um, -4.1); };
    const Rgb b = zelray::band_averages(rayleigh), t = zelray::spectrum_to_rec709(rayleigh);
    // Ratios to the blue channel drop the overall scale, so these checks need no normalising. The
    // last one allows 0.03 instead of 0.01 because the matrix is a fit and only approximates the
    // integrated colour.
    EXPECT_NEAR(b[0] / b[2], 0.207, 0.002);
    EXPECT_NEAR(b[1] / b[2], 0.614, 0.002);
    EXPECT_NEAR(t[1] / t[2], 0.411, 0.01);
    const Rgb f = zelray::times(zelray::bands_to_rec709(), b);
    EXPECT_NEAR(f[1] / f[2], 0.41, 0.03);
}

TEST(DisplayViews, FilmicCurveRisesForeverAndNeverReachesWhite)
{
    double last = 0;
    // Steps of 5 percent cover ten decades in about 470 samples. Since last starts at 0, the first
    // sample must already be above black, and the strict comparison rules out any flat stretch
    // between neighbouring samples.
    for (double x = 1e-4; x < 1e6; x *= 1.05) {
        const double y = zelray::filmic_curve(x);
        EXPECT_GT(y, last) << x;
        EXPECT_LT(y, 1.0) << x;
        // The curve may darken but not brighten: its output stays at or below the light that goes
        // in.
        EXPECT_LE(y, x) << x;
        last = y;
    }
    struct Case {
        double x, y;
    } cases[] = {{0.0, 0.0}, {0.18, 0.1647}, {1, 0.5743}, {4, 0.8779}, {28, 0.9878}, {64, 0.99557}};
    for (const auto &c : cases)
        EXPECT_NEAR(zelray::filmic_curve(c.x), c.y, 5e-4) << c.x;
    EXPECT_NEAR(zelray::filmic_curve(1e-3) / 1e-3, 1.0, 1e-3);  // slope 1 at black
    // Input below black and NaN both have to give exactly 0. A NaN let through would fail this
    // comparison, as it equals nothing.
    EXPECT_EQ(zelray::filmic_curve(-1), 0.0);
    EXPECT_EQ(zelray::filmic_curve(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(DisplayViews, GamutMappingKeepsLuminanceAndLeavesInGamutColours)
{
    struct Case {
        Rgb in;
        bool changes;
    } cases[] = {
        {{0.2, 0.5, 0.9}, false},  {{1.5, 0.3, -0.1}, true}, {{-0.05, 0.4, 1.2}, true},
        {{2.0, -0.5, -0.2}, true}, {{0, 0, 0}, false},
    };
    // Three rules hold for each case: no negative channel, the same luminance, and no more change
    // than needed. {1.5, 0.3, -0.1} has luminance 0.526 and must come out with that luminance and
    // its lowest channel at 0, so it stops at the gamut's edge instead of going on towards grey.
    // {-1, 0.1, 0.1} below has luminance -0.134, which no colour without negative channels can
    // match.
    for (const auto &c : cases) {
        const Rgb out = zelray::gamut_map(c.in);
        for (double v : out)
            EXPECT_GE(v, 0.0);
        EXPECT_NEAR(luminance(out), luminance(c.in), 1e-12);
        // Colours already inside must come back bit for bit, so this comparison has no tolerance.
        if (!c.changes)
            EXPECT_EQ(out, c.in);
        else
            EXPECT_NEAR(std::min({out[0], out[1], out[2]}), 0.0, 1e-12);
    }
    // No luminance to keep: black.
    EXPECT_EQ(zelray::gamut_map({-1, 0.1, 0.1}), (Rgb{0, 0, 0}));
}

TEST(DisplayViews, FilmicKeepsGradientsWhereStandardClipsThem)
{
    // A ramp from display white to 20 times it, in a reddish colour.
    std::vector<Rgb> ramp;
    for (int i = 0; i < 200; ++i) {
        // Runs from 1 at i = 0 to exactly 20 at i = 199, in steps of about 0.095. Red is at or
        // above display white all along the ramp.
        const double v = 1.0 + 19.0 * i / 199.0;
        ramp.push_back({v, 0.6 * v, 0.3 * v});
    }
    const miImg_image img = one_row(ramp);
    // A config named in the environment of whoever runs the tests could otherwise take part in
    // choosing views.
    unsetenv("OCIO");
    const auto filmic = zelray::DisplayView("filmic").encode(img);
    const auto standard = zelray::DisplayView("standard").encode(img);
    int filmic_top = 0, standard_top = 0;
    for (int i = 0; i < 200; ++i) {
        if (i > 0) {
            // Not strictly greater, because eight-bit codes can repeat between neighbouring steps
            // of the ramp.
            for (int k = 0; k < 3; ++k)
                EXPECT_GE(filmic[3 * i + k], filmic[3 * (i - 1) + k]) << i;  // brighter stays brighter
        }
        standard_top += standard[3 * i] == 255;
        // Counts the pixels whose whole triple equals the last one's. The last pixel matches
        // itself, so the count is at least 1; a large count would mean that the top of the ramp
        // had gone flat.
        filmic_top += filmic[3 * i] == filmic[3 * 199] && filmic[3 * i + 1] == filmic[3 * 199 + 1] &&
                      filmic[3 * i + 2] == filmic[3 * 199 + 2];
        EXPECT_LT(filmic[3 * i + 1], 255) << "green reached white at " << ramp[i][0];
    }
    EXPECT_EQ(standard_top, 200);  // one flat value
    EXPECT_LE(filmic_top, 20);     // the ramp still shows at its top (near 20 times white a code spans a few steps)
    // The brightest turn towards white: at 20 times white the blue of this
    // colour (three tenths of its red) shows nearly as bright as its red.
    EXPECT_GT(filmic[3 * 199 + 2], 220);
    EXPECT_LT(filmic[2], 160);  // while at white it keeps its hue
    // One stop of exposure is twice the light.
    const auto doubled = zelray::DisplayView("filmic", 1).encode(one_row({{0.05, 0.1, 0.2}, {0.5, 0.4, 0.3}}));
    // Each value is twice its partner above. Doubling is exact in floating point, even after the
    // narrowing to float, so the codes can be required to be identical.
    const auto brighter = zelray::DisplayView("filmic", 0).encode(one_row({{0.1, 0.2, 0.4}, {1.0, 0.8, 0.6}}));
    EXPECT_EQ(doubled, brighter);
    // Mid grey is mid grey; standard is the plain sRGB code.
    EXPECT_EQ(zelray::DisplayView("standard").encode(one_row({{0.18, 0.18, 0.18}}))[0], 118);
    // The curve takes 0.18 to 0.1647, and the sRGB encoding of that is 0.4426, or code 113.
    EXPECT_NEAR(zelray::DisplayView("filmic").encode(one_row({{0.18, 0.18, 0.18}}))[0], 113, 1);
    // Not a number, below black: black; out of gamut: pulled in, not clipped.
    const auto odd = zelray::DisplayView("filmic").encode(
        one_row({{std::numeric_limits<double>::quiet_NaN(), -1, -1}, {0.3, 0.1, -0.2}}));
    EXPECT_EQ(std::vector<unsigned char>(odd.begin(), odd.begin() + 3), (std::vector<unsigned char>{0, 0, 0}));
    // Codes 3 to 5 belong to the second pixel, {0.3, 0.1, -0.2}. Its negative blue lands on 0
    // while red stays above green, so the order of the channels survives the mapping.
    EXPECT_EQ(odd[5], 0);
    EXPECT_GT(odd[3], odd[4]);
}

TEST(DisplayViews, UnknownViewsAndExposuresAreRefused)
{
    unsetenv("OCIO");
    EXPECT_EQ(zelray::DisplayView("").name(), "filmic");
    // Caught by hand instead of with EXPECT_THROW so that the message can be read: it has to name
    // the views that could have been asked for.
    try {
        zelray::DisplayView v("Filmic Log");
        ADD_FAILURE() << "accepted an unknown view";
    } catch (const zelray::ViewError &e) {
        EXPECT_NE(std::string(e.what()).find("filmic and standard"), std::string::npos) << e.what();
    }
    EXPECT_THROW(zelray::DisplayView("filmic", 101), zelray::ViewError);
    EXPECT_THROW(zelray::DisplayView("filmic", std::numeric_limits<double>::quiet_NaN()), zelray::ViewError);
    // A config given by path must be readable even when the view asked for is a built-in one.
    EXPECT_THROW(zelray::DisplayView("filmic", 0, test_dir() + "/absent.ocio"), zelray::ViewError);
}

TEST(DisplayViews, AColourConfigOffersItsViews)
{
    // A config of its own: linear scene data, a display with a raw view and
    // one that halves the light.
    const std::string config = write_file("config.ocio", R"(ocio_profile_version: 2
roles:
  default: linear
  scene_linear: linear
displays:
  screen:
    - !<View> {name: Raw, colorspace: linear}
    - !<View> {name: Half, colorspace: half}
active_displays: [screen]
active_views: [Raw, Half]
colorspaces:
  - !<ColorSpace>
    name: linear
    isdata: false
  - !<ColorSpace>
    name: half
    isdata: false
    from_scene_reference: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]}
)");
    const miImg_image img = one_row({{0.24, 0.4, 0.8}, {3, 0, 0.8}});
    struct Case {
        const char *view;
        double exposure;
        std::vector<unsigned char> codes;
    } cases[] = {
        {"", 0, {61, 102, 204, 255, 0, 204}},  // the config's default view: Raw
        {"Raw", 0, {61, 102, 204, 255, 0, 204}},
        {"Half", 0, {31, 51, 102, 255, 0, 102}},
        {"Half", 1, {61, 102, 204, 255, 0, 204}},
    };
    for (const auto &c : cases) {
        const zelray::DisplayView v(c.view, c.exposure, config);
        // An empty name in the table stands for the config's default view, so the name reported
        // must be the resolved one and not the empty string.
        EXPECT_EQ(v.name(), *c.view ? c.view : "Raw");
        EXPECT_EQ(v.encode(img), c.codes) << c.view << " " << c.exposure;
    }
    // The built-in views stay available; a name neither offers lists both.
    EXPECT_EQ(zelray::DisplayView("standard", 0, config).encode(img), zelray::DisplayView("standard").encode(img));
    try {
        zelray::DisplayView v("Film", 0, config);
        ADD_FAILURE() << "accepted an unknown view";
    } catch (const zelray::ViewError &e) {
        EXPECT_NE(std::string(e.what()).find("Raw, Half"), std::string::npos) << e.what();
    }
    // Through $OCIO, as compositing packages find their config.
    setenv("OCIO", config.c_str(), 1);
    // Entry 2 is Half without exposure. No config path is passed here, so matching its codes shows
    // that the variable was followed.
    EXPECT_EQ(zelray::DisplayView("Half").encode(img), cases[2].codes);
    EXPECT_EQ(zelray::DisplayView("").name(), "Raw");
    EXPECT_EQ(zelray::DisplayView().name(), "filmic");  // the built-in one asks no config
    // The environment outlives the test, so a config left set would reach tests that run later in
    // the same process.
    unsetenv("OCIO");
}

TEST(FrameImages, ExrIsRec709WithPrimariesOrTheRawBands)
{
    const zelray::Matrix3 &m = zelray::bands_to_rec709();
    miImg_image bands = one_row({{1, 1, 1}, {0, 0, 1}, {0.5, 0.25, 0.125}});
    // One pixel is half transparent to show that alpha is stored as it is, untouched by the colour
    // matrix.
    bands.pixels[1].a = 0.5f;
    const zelray::DisplayView view("standard");
    struct Case {
        zelray::ImageColour colour;
        // Tells both whether the matrix should have been applied and whether the file should state
        // its primaries. The two go together: raw bands are not Rec.709 and must not be labelled
        // as such.
        bool primaries;
    } cases[] = {{zelray::ImageColour::Rec709, true}, {zelray::ImageColour::Bands, false}};
    for (const auto &c : cases) {
        const std::string path = test_dir() + "/" + zelray::image_colour_name(c.colour) + ".exr";
        zelray::write_frame_image(path, bands, c.colour, view);
        const miImg_image back = zelray::read_exr(path);
        ASSERT_EQ(back.width, 3);
        for (int i = 0; i < 3; ++i) {
            const miColor &in = bands.pixels[i];
            const Rgb want = c.primaries ? zelray::times(m, {in.r, in.g, in.b}) : Rgb{in.r, in.g, in.b};
            // The view is passed to the writer for EXRs too but must leave no trace in them: a
            // band value of 0.5 reads back as 0.5 and not as its sRGB code.
            EXPECT_NEAR(back.pixels[i].r, want[0], 1e-6) << i;
            EXPECT_NEAR(back.pixels[i].g, want[1], 1e-6) << i;
            EXPECT_NEAR(back.pixels[i].b, want[2], 1e-6) << i;
            EXPECT_EQ(back.pixels[i].a, in.a) << i;
        }
        // A pure blue band is outside Rec.709: its negative red stays.
        if (c.primaries) {
            EXPECT_LT(back.pixels[1].r, 0.0f);
        }
        float xy[8];
        // The return value says whether the header holds chromaticities. It is asserted because xy
        // is not initialised and is read just below when they are expected.
        ASSERT_EQ(zelray::read_exr_chromaticities(path, xy), c.primaries);
        if (c.primaries) {
            // The order is red, green, blue, white, each as x then y; the last pair is the D65
            // white point.
            const float expected[8] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
            for (int i = 0; i < 8; ++i)
                EXPECT_FLOAT_EQ(xy[i], expected[i]) << i;
        }
    }
    // The PNG goes through the view: white bands are display white.
    const std::string png = test_dir() + "/frame.png";
    zelray::write_frame_image(png, bands, zelray::ImageColour::Rec709, view);
    const auto codes = png_codes(png);
    ASSERT_EQ(codes.size(), 9u);
    EXPECT_EQ(codes[0], 255);
    EXPECT_EQ(codes[1], 255);
    EXPECT_EQ(codes[2], 255);
    // The file name's extension chooses the format, and one that is not supported has to throw.
    EXPECT_THROW(zelray::write_frame_image(test_dir() + "/frame.tif", bands, zelray::ImageColour::Rec709, view),
                 zelray::ImageError);
}

namespace {

// Looks down on a grey diffuse plane lit by one sun; no air.
std::string diffuse_scene(double elevation_deg, double albedo, const std::string &output)
{
    // The sun's direction is the way its light travels, so it points down: 90 degrees gives
    // straight down, and lower elevations lean towards -z. Sine and cosine make it unit length.
    const double e = elevation_deg * ZEL_PI / 180;
    return "[options]\nresolution = [4, 4]\nlibrary = \"@LIBRARY@\"\ndeclarations = \"@MI@\"\n"
           "[camera]\nposition = [0, 5, 0.001]\ntarget = [0, 0, 0]\nfov = 10\n"
           "[light.sun]\ndirection = [0, " +
           std::to_string(-std::sin(e)) + ", " + std::to_string(-std::cos(e)) +
           "]\ncolor = [1, 1, 1]\n"
           "[shader.ground]\nuse = \"zelray_diffuse\"\ncolor = [" +
           std::to_string(albedo) + ", " + std::to_string(albedo) + ", " + std::to_string(albedo) +
           "]\n"
           "[object.ground]\ntype = \"plane\"\nsize = [100, 100]\nmaterial = \"ground\"\n"
           "[output]\n" +
           output + "\n";
}

}  // namespace

TEST(BuiltinDiffuse, ReflectsAlbedoOverPiOfFifteenTimesTheLight)
{
    struct Case {
        double elevation, albedo;
    } cases[] = {{90, 0.5}, {65, 0.18}, {30, 0.8}, {10, 0.3}};
    for (const auto &c : cases) {
        const Rendered r = render(write_scene("diffuse.toml", diffuse_scene(c.elevation, c.albedo, "")));
        ASSERT_EQ(r.frames.size(), 1u);
        // Lambert's law: albedo / pi times the light falling on the plane, which shrinks with the
        // sine of the sun's elevation. Albedo 0.5 under a sun at 90 degrees gives 0.5 * 15 / pi =
        // 2.39.
        const double expected = c.albedo * ZEL_LIGHT_SCALE * std::sin(c.elevation * ZEL_PI / 180) / ZEL_PI;
        for (const miColor &p : r.frames[0].pixels) {
            // The frame sees less than a unit of ground around the centre of a 100 unit plane, so
            // each pixel must show the same value. The scene text keeps six decimals, which moves
            // the sine at 10 degrees by at most about 3 parts in a million, inside this relative
            // tolerance.
            EXPECT_NEAR(p.r, expected, 1e-5 * expected) << c.elevation;
            EXPECT_NEAR(p.b, expected, 1e-5 * expected) << c.elevation;
        }
    }
}

TEST(OutputSettings, SceneAndCommandLineChooseColourViewAndExposure)
{
    // Grey 0.18 x 15 sin(30) / pi = 0.43 bands of radiance on every pixel.
    const double radiance = 0.18 * ZEL_LIGHT_SCALE * 0.5 / ZEL_PI;
    struct Case {
        const char *output;
        std::vector<std::string> extra;
        int status;
        const char *message;  // part of the output
        double linear;        // expected EXR value (0: not checked)
        // The standard view encodes 0.43 as 175, and one stop down, 0.215, as 128. The linear
        // value stays the same in those cases because exposure acts on the PNG and not on the EXR.
        // With both given, --exposure on the command line wins over the scene.
        int code;             // expected PNG code (-1: not checked)
    } cases[] = {
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]\nview = \"standard\"", {}, 0, "", radiance, 175},
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]\nview = \"standard\"\nexposure = -1", {}, 0, "", radiance, 128},
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]\nview = \"standard\"\nexposure = -1",
         {"--exposure", "0"},
         0,
         "",
         radiance,
         175},
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]\ncolour = \"bands\"\nview = \"standard\"",
         {},
         0,
         "",
         radiance,
         175},
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]", {"--view", "standard"}, 0, "", radiance, 175},
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]", {}, 0, "", radiance, 157},  // filmic
        {"images = [\"@DIR@/o.png\"]\ncolour = \"xyz\"", {}, 2, ":21: colour must be \"rec709\"", 0, -1},
        {"images = [\"@DIR@/o.png\"]\nview = \"vivid\"", {}, 2, ":21: unknown view 'vivid'", 0, -1},
        {"images = [\"@DIR@/o.png\"]\nexposure = \"bright\"", {}, 2, ":21: exposure must be a number", 0, -1},
        {"images = [\"@DIR@/o.png\"]\nexposure = 1000", {}, 2, ":21: exposure must be a number of stops", 0, -1},
        {"images = [\"@DIR@/o.png\"]", {"--view", "vivid"}, 2, "--view: unknown view 'vivid'", 0, -1},
        {"images = [\"@DIR@/o.png\"]", {"--exposure", "x"}, 2, "exposure", 0, -1},
    };
    unsetenv("OCIO");
    for (const auto &c : cases) {
        // Results of an earlier case must go first, or the check that a refused run writes no PNG
        // would find an old file, and a run that wrote nothing could pass on old pixels. Removing
        // a file that is not there is no error.
        std::filesystem::remove(test_dir() + "/o.png");
        std::filesystem::remove(test_dir() + "/o.exr");
        const std::string path = write_scene("scene.toml", diffuse_scene(30, 0.18, c.output));
        std::vector<std::string> args = {path, "--quiet"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun run = run_zelray(args);
        EXPECT_EQ(run.status, c.status) << c.output << ": " << run.output;
        // An empty message is found in any text, so the successful cases pass here whatever the
        // program prints.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.output << ": " << run.output;
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(test_dir() + "/o.png")) << c.output;
            continue;
        }
        if (c.linear > 0) {
            // Grey bands are the same grey in Rec.709.
            const miImg_image exr = zelray::read_exr(test_dir() + "/o.exr");
            // Pixel 5 is the second pixel of the second row in the 4 x 4 frame. Code 15 of the
            // PNG, checked below, is the red of that same pixel, at 3 * 5.
            EXPECT_NEAR(exr.pixels[5].g, c.linear, 1e-5) << c.output;
            EXPECT_NEAR(exr.pixels[5].r, c.linear, 1e-5) << c.output;
        }
        const auto codes = png_codes(test_dir() + "/o.png");
        ASSERT_EQ(codes.size(), 48u) << c.output;
        EXPECT_NEAR(codes[15], c.code, 1) << c.output;
    }
}

TEST(OutputSettings, AColourConfigThatCannotBeReadStopsOnlyPngImages)
{
    // $OCIO names a file that is not there: EXRs do not need it, PNGs do.
    struct Case {
        const char *output;
        int status;
        const char *message;
    } cases[] = {
        {"images = [\"@DIR@/o.exr\"]", 0, ""},
        {"images = [\"@DIR@/o.exr\", \"@DIR@/o.png\"]", 2, "cannot use the colour config"},
    };
    // Has to be set before the runs below, which are meant to meet the missing file through the
    // environment and not through a setting in the scene.
    setenv("OCIO", (test_dir() + "/absent.ocio").c_str(), 1);
    for (const auto &c : cases) {
        const std::string path = write_scene("scene.toml", diffuse_scene(30, 0.18, c.output));
        const ProgramRun run = run_zelray({path, "--quiet"});
        EXPECT_EQ(run.status, c.status) << c.output << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    unsetenv("OCIO");
    // The EXR comes from the first case, which must succeed despite the missing config. The second
    // case is the one that asks for a PNG, and it has to stop before writing it.
    EXPECT_TRUE(std::filesystem::exists(test_dir() + "/o.exr"));
    EXPECT_FALSE(std::filesystem::exists(test_dir() + "/o.png"));
}
