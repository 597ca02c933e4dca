// The sky scenes: colour of the clear sky and the sun disc, measured in
// radiance (the scenes' exposure shaders are taken out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "demo_fixture.h"

namespace {

const int W = 192, H = 108;

// Pixel of a world direction for the sky scenes' camera (at (0, 2, 0)
// aimed at (0, 3.2, -10), vertical field of view 55 degrees).
void project(double dx, double dy, double dz, double pitch_target_y, double *px, double *py)
{
    const double pitch = std::atan2(pitch_target_y - 2.0, 10.0);
    // Camera frame: forward f, up u, right r.
    const double fx = 0, fy = std::sin(pitch), fz = -std::cos(pitch);
    const double ux = 0, uy = std::cos(pitch), uz = std::sin(pitch);
    const double rx = 1, ry = 0, rz = 0;
    const double depth = dx * fx + dy * fy + dz * fz;
    const double t = std::tan(55.0 * M_PI / 360.0);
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
    project(0, std::sin(10 * M_PI / 180), -std::cos(10 * M_PI / 180), 3.2, &hx, &hy);
    const int sky_rows = (int)hy;
    ASSERT_GT(sky_rows, H / 4);
    const miColor n = noon.mean(0, 0, W, sky_rows), l = low.mean(0, 0, W, sky_rows);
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

TEST(SkyScenes, SunDiscIsTheBrightestAndClampedToSunMax)
{
    demo::Workspace ws("sun_disc");
    const std::string opts = "--res " + std::to_string(W) + "x" + std::to_string(H) + " --spp 1";
    struct Case {
        const char *scene;
        double elevation, target_y;
    } cases[] = {{"sky-low", 10, 3.2}, {"sky-horizon", 2, 2.9}};
    const double sun_max = 40;  // as the scenes set it
    for (const auto &c : cases) {
        const demo::Image img = ws.render(c.scene, opts, std::string(c.scene) + ".exr");
        ASSERT_EQ(img.width, W) << c.scene;
        int bx = 0, by = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (max3(img.at(x, y)) > max3(img.at(bx, by)))
                    bx = x, by = y;
        const double e = c.elevation * M_PI / 180;
        double sx, sy;
        project(0, std::sin(e), -std::cos(e), c.target_y, &sx, &sy);
        // sun_size 2 draws a disc whose 1 - cos(radius) is 10 * 2^2 times
        // the sun's own 1.0759e-5: a radius of 1.68 degrees.
        const double radius_px = 1.68 * H / 55.0;
        EXPECT_LE(std::hypot(bx + 0.5 - sx, by + 0.5 - sy), radius_px + 1.0)
            << c.scene << ": brightest pixel at " << bx << "," << by << ", sun at " << sx << "," << sy;

        // The disc sits on the aureole: what it adds over the sky just
        // outside it, on either side, is the clamped disc colour.
        const miColor &peak = img.at(bx, by);
        const int off = (int)std::ceil(radius_px * 1.5);
        const double beside = 0.5 * (max3(img.at(std::max(bx - off, 0), by)) + max3(img.at(std::min(bx + off, W - 1), by)));
        const double added = max3(peak) - beside;
        EXPECT_GT(added, 0.8 * sun_max) << c.scene;
        EXPECT_LT(added, 1.2 * sun_max) << c.scene << ": the disc is not clamped";
    }
}
