// The sky scenes: colour of the clear sky and the sun disc, measured in
// radiance (the scenes' exposure shaders are taken out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "framework/constants.h"
#include "demo_fixture.h"

namespace {

const int W = 192, H = 108;

// Pixel of a world direction for the sky scenes' camera (at (0, 2, 0)
// aimed at (0, target_y, -10), vertical field of view 60 degrees).
void project(double dx, double dy, double dz, double pitch_target_y, double *px, double *py)
{
    const double pitch = std::atan2(pitch_target_y - 2.0, 10.0);
    // Camera frame: forward f, up u, right r.
    const double fx = 0, fy = std::sin(pitch), fz = -std::cos(pitch);
    const double ux = 0, uy = std::cos(pitch), uz = std::sin(pitch);
    const double rx = 1, ry = 0, rz = 0;
    const double depth = dx * fx + dy * fy + dz * fz;
    const double t = std::tan(60.0 * ZEL_PI / 360.0);
    const double sx = (dx * rx + dy * ry + dz * rz) / depth / (t * W / H);
    const double sy = (dx * ux + dy * uy + dz * uz) / depth / t;
    *px = (sx + 1) * 0.5 * W;
    *py = (1 - sy) * 0.5 * H;
}

double max3(const miColor &c) { return std::max({c.r, c.g, c.b}); }

}  // namespace

TEST(SkyScenes, ClearSkyIsBlueAtNoonAndWarmerWithALowSun)
{
    demo::Workspace ws("sky");
    const std::string opts = "--res " + std::to_string(W) + "x" + std::to_string(H) + " --spp 1";
    const demo::Image noon = ws.render("sky-noon", opts, "noon.exr");
    const demo::Image low = ws.render("sky-low", opts, "low.exr");
    ASSERT_EQ(noon.width, W);
    ASSERT_EQ(low.width, W);

    // Everything above 10 degrees over the horizon.
    double hx, hy;
    project(0, std::sin(10 * ZEL_PI / 180), -std::cos(10 * ZEL_PI / 180), 5.0, &hx, &hy);
    const int noon_rows = (int)hy;
    project(0, std::sin(10 * ZEL_PI / 180), -std::cos(10 * ZEL_PI / 180), 3.4, &hx, &hy);
    const int low_rows = (int)hy;
    ASSERT_GT(noon_rows, H / 4);
    ASSERT_GT(low_rows, H / 4);
    const miColor n = noon.mean(0, 0, W, noon_rows), l = low.mean(0, 0, W, low_rows);
    // Molecular scattering goes as wavelength^-4.1: blue over red about
    // (0.701/0.473)^4.1 = 5 in the scattering, so a high sun gives b > g > r.
    EXPECT_GT(n.b, n.g) << n.r << " " << n.g << " " << n.b;
    EXPECT_GT(n.g, n.r) << n.r << " " << n.g << " " << n.b;
    // Light of a 10 degree sun crosses about 5.6 air masses of haze whose
    // extinction falls with wavelength: its blue is cut more than its red,
    // and the sky it lights is redder by more than a quarter.
    const double noon_rb = n.r / n.b, low_rb = l.r / l.b;
    EXPECT_GT(low_rb, 1.25 * noon_rb) << "noon r/b " << noon_rb << ", low sun r/b " << low_rb;
}

TEST(SkyScenes, SunDiscHasTheSunsSizeAndIsClampedToSunMax)
{
    // A camera of 3 degrees aimed at the sun; the bands as the air left
    // them, where sun_max applies.
    demo::Workspace ws("sun_disc");
    const int N = 96;
    const double fov = 3.0, px_per_degree = N / fov;
    struct Case {
        const char *scene;
        double elevation;
    } cases[] = {{"sky-low", 10}, {"sky-horizon", 2}};
    const double sun_max = 20;  // as the scenes set it
    for (const auto &c : cases) {
        const double e = c.elevation * ZEL_PI / 180;
        const demo::Image img =
            ws.render(c.scene, "--res 96x96 --spp 1", std::string(c.scene) + ".exr", true, [&](std::string s) {
                const std::size_t cam = s.find("[camera]\n"), end = s.find("\n[", cam + 1);
                char camera[256];
                std::snprintf(camera, sizeof camera,
                              "[camera]\nposition = [0, 2, 0]\ntarget = [0, %.6f, %.6f]\nfov = %g\nvolume = \"air\"\n",
                              2 + 10 * std::sin(e), -10 * std::cos(e), fov);
                s.replace(cam, end + 1 - cam, camera);
                return s.replace(s.find("[output]"), 8, "[output]\ncolour = \"bands\"");
            });
        ASSERT_EQ(img.width, N) << c.scene;
        int bx = 0, by = 0;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                if (max3(img.at(x, y)) > max3(img.at(bx, by)))
                    bx = x, by = y;
        // The sun's own radius, 0.2665 degrees, at the centre of the view.
        const double radius_px = 0.2665 * px_per_degree;
        EXPECT_LE(std::hypot(bx + 0.5 - N / 2.0, by + 0.5 - N / 2.0), radius_px + 1.0)
            << c.scene << ": brightest pixel at " << bx << "," << by;
        // The disc sits on the aureole: what it adds over the sky just
        // outside it is the clamped disc colour, and it is as wide as the sun.
        const int off = (int)std::ceil(radius_px * 1.5);
        const double beside = 0.5 * (max3(img.at(N / 2 - off, N / 2)) + max3(img.at(N / 2 + off, N / 2)));
        const double added = max3(img.at(N / 2, N / 2)) - beside;
        EXPECT_GT(added, 0.8 * sun_max) << c.scene;
        EXPECT_LT(added, 1.2 * sun_max) << c.scene << ": the disc is not clamped";
        int across = 0;
        for (int x = 0; x < N; ++x)
            across += max3(img.at(x, N / 2)) > beside + 0.5 * added;
        EXPECT_NEAR(across, 2 * radius_px, 2.0) << c.scene << ": the disc is not the sun's size";
    }
}

TEST(SkyScenes, OutputScalerSceneIsTheLowSkyThroughItsSquareRoot)
{
    // The scaler's demo maps sky-low's radiance v to sqrt(v) / 2 and nothing
    // else: the same pixels, the glow round the sun pressed toward the sky.
    // The scaler works on the bands, before they become Rec.709: compare bands.
    demo::Workspace ws("sky-scaled");
    const std::string opts = "--res 96x54 --spp 1";
    const auto bands = [](std::string text) {
        const size_t at = text.find("[output]\n");
        return at == std::string::npos ? text : text.insert(at + 9, "colour = \"bands\"\n");
    };
    const demo::Image low = ws.render("sky-low", opts, "low.exr", true, bands);
    const demo::Image scaled = ws.render("output-scaler", opts, "scaled.exr", false, bands);
    ASSERT_EQ(scaled.width, low.width);
    ASSERT_EQ(scaled.pixels.size(), low.pixels.size());
    double worst = 0;
    for (size_t i = 0; i < low.pixels.size(); ++i) {
        const miColor &v = low.pixels[i], &s = scaled.pixels[i];
        const float in[3] = {v.r, v.g, v.b}, out[3] = {s.r, s.g, s.b};
        for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::fabs(out[k] - std::sqrt(std::max(in[k], 0.0f)) / 2.0) /
                                        std::max(1e-3, std::sqrt(std::max(in[k], 0.0f)) / 2.0));
        ASSERT_EQ(s.a, v.a) << i;
    }
    EXPECT_LT(worst, 1e-5);
    // Glow beside the sun over the sky high above it: the ratio is its root.
    const miColor glow = low.mean(40, 22, 56, 28), zenith = low.mean(0, 0, 96, 4);
    const miColor glow_s = scaled.mean(40, 22, 56, 28), zenith_s = scaled.mean(0, 0, 96, 4);
    ASSERT_GT(glow.g, 1.5 * zenith.g) << glow.g << " " << zenith.g;
    EXPECT_LT(glow_s.g / zenith_s.g, 0.8 * glow.g / zenith.g);
}
