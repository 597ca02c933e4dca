// What the demo pictures must show, measured on the linear Rec.709 EXR of
// small renders that keep each demo scene's air, water and exposure but use
// the test's own camera, a light of colour (1, 1, 1) and grey albedos, so no
// check can be met by recolouring a scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "framework/constants.h"
#include "demo_fixture.h"

namespace {

double luminance(const miColor &c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
double max3(const miColor &c) { return std::max({c.r, c.g, c.b}); }

// Replaces the body of a table ("[camera]") up to the next table.
std::string set_table(std::string body, const std::string &header, const std::string &content)
{
    const std::size_t at = body.find(header + "\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << header << " in the scene";
        return body;
    }
    const std::size_t start = at + header.size() + 1;
    std::size_t end = body.find("\n[", start);
    end = end == std::string::npos ? body.size() : end + 1;
    return body.replace(start, end - start, content + "\n");
}

// Sets (or adds) one key of a table.
std::string set_key(std::string body, const std::string &header, const std::string &key, const std::string &value)
{
    const std::size_t at = body.find(header + "\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << header << " in the scene";
        return body;
    }
    const std::size_t start = at + header.size() + 1;
    std::size_t end = body.find("\n[", start);
    end = end == std::string::npos ? body.size() : end;
    const std::regex line("(^|\n)" + key + " *=[^\n]*");
    std::smatch m;
    std::string table = body.substr(start, end - start);
    if (std::regex_search(table, m, line))
        table.replace(m.position(0), m.length(0), m[1].str() + key + " = " + value);
    else
        table = key + " = " + value + "\n" + table;
    return body.replace(start, end - start, table);
}

std::string vec(double x, double y, double z)
{
    return "[" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "]";
}

// A camera at `from` looking along `dir`.
std::string camera(double fx, double fy, double fz, double dx, double dy, double dz, double fov,
                   const char *up = "[0, 1, 0]", const char *extra = "")
{
    return "position = " + vec(fx, fy, fz) + "\ntarget = " + vec(fx + 10 * dx, fy + 10 * dy, fz + 10 * dz) +
           "\nup = " + up + "\nfov = " + std::to_string(fov) + "\nvolume = \"air\"\n" + extra;
}

// The light's direction of travel as the scene gives it, the colour set to 1.
std::string white_light(std::string body) { return set_key(body, "[light.sun]", "color", "[1, 1, 1]"); }

struct Measure {
    std::string what;  // the measured quantity
    double value, lo, hi;
};

struct PictureCase {
    const char *name;
    const char *scene;
    const char *data;  // zel-ktg arguments, or ""
    const char *size;  // --res
    std::function<std::string(std::string)> edit;
    // The linear EXR and the PNG through the scene's own view.
    std::function<std::vector<Measure>(const demo::Image &, const demo::Image &)> measure;
};

void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.name; }

const double kDeg = ZEL_PI / 180;

// The sun of the horizon scene, 2 degrees high, straight ahead (-z).
const double kSunsetEl = 2 * kDeg;

// The noon scene's sun travels (0.3830, -0.9063, 0.1786): 65 degrees high.
const double kNoonTravel[3] = {0.3830, -0.9063, 0.1786};

std::vector<PictureCase> cases()
{
    std::vector<PictureCase> c;
    c.push_back({"SunsetDiscIsRed", "sky-horizon", "", "64x64",
                 [](std::string s) {
                     // 2 degrees of view across the disc of 0.53 degrees.
                     s = set_table(s, "[camera]", camera(0, 2, 0, 0, std::sin(kSunsetEl), -std::cos(kSunsetEl), 2));
                     return set_key(white_light(s), "[shader.field]", "color", "[0.18, 0.18, 0.18]");
                 },
                 [](const demo::Image &img, const demo::Image &) {
                     const miColor d = img.mean(30, 30, 34, 34);
                     return std::vector<Measure>{{"disc G/R", d.g / d.r, 0, 0.5}, {"disc B/R", d.b / d.r, -1, 0.1}};
                 }});
    c.push_back({"SunsetSkyOverheadIsBlue", "sky-horizon", "", "32x32",
                 [](std::string s) {
                     s = set_table(s, "[camera]", camera(0, 2, 0, 0, 1, 0, 10, "[0, 0, -1]"));
                     return white_light(s);
                 },
                 [](const demo::Image &img, const demo::Image &) {
                     const miColor z = img.mean(0, 0, 32, 32);
                     return std::vector<Measure>{{"zenith B - R", z.b - z.r, 1e-6, 1e9}};
                 }});
    c.push_back({"NoonSkyOppositeTheSunHasSkyBlueGreen", "sky-noon", "", "32x32",
                 [](std::string s) {
                     // 30 degrees up, at the azimuth the sunlight travels to.
                     const double h = std::hypot(kNoonTravel[0], kNoonTravel[2]);
                     const double c30 = std::cos(30 * kDeg), s30 = std::sin(30 * kDeg);
                     s = set_table(s, "[camera]",
                                   camera(0, 2, 0, c30 * kNoonTravel[0] / h, s30, c30 * kNoonTravel[2] / h, 4));
                     return white_light(s);
                 },
                 [](const demo::Image &img, const demo::Image &) {
                     const miColor z = img.mean(8, 8, 24, 24);
                     return std::vector<Measure>{{"G/B", z.g / z.b, 0.4, 0.75}};
                 }});
    c.push_back({"GroundUnderTheHighSunIsLitAsTheShadersLight", "sky-noon", "", "32x32",
                 [](std::string s) {
                     s = set_table(s, "[camera]", camera(0, 2, 0, 0, -0.866, -0.5, 10));
                     return set_key(white_light(s), "[shader.field]", "color", "[0.18, 0.18, 0.18]");
                 },
                 [](const demo::Image &img, const demo::Image &) {
                     const double expected = 0.18 * ZEL_LIGHT_SCALE * std::sin(65 * kDeg) / ZEL_PI;
                     const double y = luminance(img.mean(0, 0, 32, 32));
                     return std::vector<Measure>{{"ground / (albedo 15 sin65 / pi)", y / expected, 0.5, 2.0}};
                 }});
    c.push_back({"SeaHighlightsAreNotOneFlatValue", "sea",
                 "ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7", "160x90",
                 [](std::string s) {
                     // Level, towards the sun's azimuth: the horizon is the middle row.
                     s = set_table(s, "[camera]", camera(0, 6, 0, 0.1736, 0, -0.9848, 40));
                     return white_light(s);
                 },
                 [](const demo::Image &img, const demo::Image &png) {
                     // Sea pixels: below the horizon, in both images.
                     const auto sea_of = [](const demo::Image &i) {
                         std::vector<double> sea;
                         for (int y = i.height / 2 + 2; y < i.height; ++y)
                             for (int x = 0; x < i.width; ++x)
                                 sea.push_back(max3(i.at(x, y)));
                         return sea;
                     };
                     const auto share_at_top = [](const std::vector<double> &sea) {
                         const double top = *std::max_element(sea.begin(), sea.end());
                         return (double)std::count(sea.begin(), sea.end(), top) / (double)sea.size();
                     };
                     std::vector<double> sea = sea_of(img), shown = sea_of(png);
                     const double top = *std::max_element(sea.begin(), sea.end());
                     // The glitter must be there for its peak to count.
                     std::nth_element(sea.begin(), sea.begin() + sea.size() / 2, sea.end());
                     return std::vector<Measure>{{"share of sea pixels at the brightest value",
                                                  share_at_top(sea_of(img)), 0, 0.01},
                                                 {"share of sea pixels at the brightest PNG code",
                                                  share_at_top(shown), 0, 0.01},
                                                 {"brightest / median sea", top / sea[sea.size() / 2], 5, 1e9}};
                 }});
    return c;
}

}  // namespace

class Pictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Pictures, MeasuredOnTheLinearImage)
{
    const PictureCase &c = GetParam();
    demo::Workspace ws(std::string("picture_") + c.name);
    if (*c.data)
        ws.ktg(c.data);
    const demo::Image img = ws.render(c.scene, std::string("--spp 1 -o picture.png --res ") + c.size, "picture.exr",
                                      true, c.edit);
    ASSERT_GT(img.width, 0);
    demo::Image png;
    try {
        const miImg_image raw = zelray::read_png(ws.root() + "/picture.png");
        png.width = raw.width, png.height = raw.height, png.pixels = raw.pixels;
    } catch (const std::exception &e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(png.width, img.width);
    for (const Measure &m : c.measure(img, png)) {
        EXPECT_GE(m.value, m.lo) << c.name << ": " << m.what;
        EXPECT_LE(m.value, m.hi) << c.name << ": " << m.what;
        std::printf("  %s: %s = %.4g\n", c.name, m.what.c_str(), m.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Pictures, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<PictureCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(LoopingSea, FrameAfterTheLastRepeatsTheFirstAndTheMiddleFrameMoves)
{
    // Frames 1 and 241 of the 240-frame loop show the same instant; frame 121
    // is half a loop on. "Noise": the same frame sampled with another seed.
    demo::Workspace ws("picture_loop");
    const std::string data = " --fps 12 --loop 20 --size 128 --res 256 --wind 5 --seed 11";
    // One run, as the demo makes its loop (the data of separate runs may
    // differ in the last bits).
    ws.ktg("ocean -o out/data/loop --frames 1-241" + data);
    const auto seed = [](int n) {
        return [n](std::string s) { return set_key(white_light(s), "[options]", "seed", std::to_string(n)); };
    };
    // One sample at the pixel centre: the same scene gives the same image
    // whatever the frame number. Four samples for the motion against noise.
    const std::string centre = "--res 96x54 --spp 1 --frames ", sampled = "--res 96x54 --spp 4 --frames ";
    const demo::Image first = ws.render("sea-loop", centre + "1", "first.exr", true, seed(1));
    const demo::Image again = ws.render("sea-loop", centre + "241", "again.exr", true, seed(1));
    const demo::Image start = ws.render("sea-loop", sampled + "1", "start.exr", true, seed(1));
    const demo::Image middle = ws.render("sea-loop", sampled + "121", "middle.exr", true, seed(1));
    const demo::Image resampled = ws.render("sea-loop", sampled + "1", "resampled.exr", true, seed(2));
    for (const demo::Image *i : {&first, &again, &start, &middle, &resampled})
        ASSERT_EQ(i->width, 96);
    int differ_again = 0;
    double moved = 0, noise = 0;
    for (size_t i = 0; i < first.pixels.size(); ++i) {
        const miColor &a = first.pixels[i], &b = again.pixels[i];
        differ_again += a.r != b.r || a.g != b.g || a.b != b.b;
        moved += std::fabs(luminance(middle.pixels[i]) - luminance(start.pixels[i]));
        noise += std::fabs(luminance(resampled.pixels[i]) - luminance(start.pixels[i]));
    }
    EXPECT_EQ(differ_again, 0) << "the loop does not close";
    EXPECT_GT(noise, 0.0) << "another seed should sample the pixels elsewhere";
    EXPECT_GT(moved, 3 * noise) << "the sea does not move: moved " << moved << ", noise " << noise;
    std::printf("  loop: differing pixels %d, middle-frame change %.4g, sampling noise %.4g (ratio %.3g)\n",
                differ_again, moved, noise, moved / noise);
}
