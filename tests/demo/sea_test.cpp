// The sea scenes: Fresnel, the glitter path, finiteness, the view from
// under the surface and the looping animation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "framework/constants.h"
#include "demo_fixture.h"

namespace {

const int W = 192, H = 108;

double luminance(const miColor &c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

std::string size_options(int spp = 1)
{
    return "--res " + std::to_string(W) + "x" + std::to_string(H) + " --spp " + std::to_string(spp);
}

}  // namespace

class SeaScene : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ws = new demo::Workspace("sea");
        ws->ktg("ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7");
        image = new demo::Image(ws->render("sea", size_options(), "sea.exr"));
    }
    static void TearDownTestSuite()
    {
        delete image;
        delete ws;
    }
    static demo::Workspace *ws;
    static demo::Image *image;

    // The camera at (0, 6, 0) aims at (0, 2.7, -40), vertical field 45
    // degrees: the row and column of a world direction.
    static void project(double dx, double dy, double dz, double *px, double *py)
    {
        const double pitch = std::atan2(2.7 - 6.0, 40.0);
        const double fy = std::sin(pitch), fz = -std::cos(pitch);
        const double uy = std::cos(pitch), uz = std::sin(pitch);
        const double depth = dy * fy + dz * fz;
        const double t = std::tan(22.5 * ZEL_PI / 180.0);
        *px = (dx / depth / (t * W / H) + 1) * 0.5 * W;
        *py = (1 - (dy * uy + dz * uz) / depth / t) * 0.5 * H;
    }
};

demo::Workspace *SeaScene::ws = nullptr;
demo::Image *SeaScene::image = nullptr;

TEST_F(SeaScene, EveryPixelIsFinite)
{
    ASSERT_EQ(image->width, W);
    int bad = 0;
    for (const auto &c : image->pixels)
        bad += !(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a));
    EXPECT_EQ(bad, 0);
}

TEST_F(SeaScene, SkyReflectedNearTheHorizonOutshinesTheSeaBelow)
{
    ASSERT_EQ(image->width, W);
    double hx, hy;
    project(0, -0.005, -1, &hx, &hy);
    const int horizon = (int)std::ceil(hy);
    // The left third, away from the glitter. Near the horizon the view meets
    // the sea at 85 degrees or more from the vertical, where water reflects
    // half the sky or more; at the bottom of the frame it meets it at about
    // 60 degrees, where it reflects under a tenth. The water body's own light
    // cannot make up a factor of two.
    const double near_horizon = luminance(image->mean(0, horizon + 1, W / 3, horizon + 5));
    const double below = luminance(image->mean(0, H - 6, W / 3, H));
    EXPECT_GT(near_horizon, 2.0 * below) << "near the horizon " << near_horizon << ", below " << below;
}

TEST_F(SeaScene, GlitterPathLiesBelowTheSun)
{
    ASSERT_EQ(image->width, W);
    // The sun stands opposite its direction of travel (-0.1710, -0.1736, 0.9698).
    double sx, sy;
    project(0.1710, 0.0, -0.9698, &sx, &sy);
    double hx, hy;
    project(0, -0.005, -1, &hx, &hy);
    std::vector<double> peaks;
    for (int y = (int)hy + 4; y < H; y += 4) {
        int best = 0;
        std::vector<double> row;
        for (int x = 0; x < W; ++x) {
            row.push_back(luminance(image->at(x, y)));
            if (row.back() > row[best])
                best = x;
        }
        const double peak = row[best];
        // Away from the glitter the sea shows sky and water body only.
        std::nth_element(row.begin(), row.begin() + W / 5, row.end());
        EXPECT_GT(peak, 3.0 * row[W / 5]) << "row " << y << " has no glitter";
        peaks.push_back(best + 0.5);
    }
    ASSERT_FALSE(peaks.empty());
    std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
    // With no glitter limit each row peaks on the facets nearest the mirror
    // slope, which the resolved waves move by up to a slope deviation (0.2
    // for a 9 m/s sea): some 6 degrees of azimuth, 7% of this frame's width.
    EXPECT_NEAR(peaks[peaks.size() / 2], sx, 0.07 * W) << "glitter column against the sun's azimuth";
}

// A near-level reflection passes wave after wave on its way to the sky;
// where its depth runs out it must still see the sky ahead, not the endless
// water under the last crest it met: one such ray leaves a pixel of a
// tenth of the sea around it. Glitter varies more than that from pixel to
// pixel, but stays far above the row's typical sea.
TEST_F(SeaScene, NoSeaPixelIsFarDarkerThanItsNeighbours)
{
    ASSERT_EQ(image->width, W);
    double hx, hy;
    project(0, -0.005, -1, &hx, &hy);
    std::vector<std::string> dark;
    for (int y = std::max(2, (int)std::ceil(hy) + 1); y < H - 2; ++y) {
        std::vector<double> row;
        for (int x = 0; x < W; ++x)
            row.push_back(luminance(image->at(x, y)));
        std::vector<double> sorted = row;
        std::nth_element(sorted.begin(), sorted.begin() + W / 2, sorted.end());
        const double row_median = sorted[W / 2];
        for (int x = 2; x < W - 2; ++x) {
            std::vector<double> around;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i)
                    if (i != 0 || j != 0)
                        around.push_back(luminance(image->at(x + i, y + j)));
            std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
            const double median = around[around.size() / 2];
            if (row[x] < 0.1 * median && row[x] < 0.5 * row_median)
                dark.push_back(std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(row[x]) +
                               " beside " + std::to_string(median));
        }
    }
    std::string list;
    for (const auto &d : dark)
        list += "\n  " + d;
    EXPECT_TRUE(dark.empty()) << dark.size() << " dark sea pixels:" << list;
}

TEST(UnderwaterScene, WindowIsBrighterAndRedIsAttenuatedMost)
{
    demo::Workspace ws("underwater");
    ws.ktg("ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7");
    // Measured in the bands: the claim is about the 0.701 um band itself.
    const demo::Image img = ws.render("underwater", size_options(), "underwater.exr", true, [](std::string s) {
        return s.replace(s.find("[output]"), 8, "[output]\ncolour = \"bands\"");
    });
    ASSERT_EQ(img.width, W);
    // The camera 4 m down looks 60 degrees up: the centre of the frame is
    // 30 degrees off the vertical, inside the 48.6 degree cone of the window;
    // the bottom rows look 23 degrees up, far outside it.
    const miColor window = img.mean(W / 2 - 8, H / 2 - 8, W / 2 + 8, H / 2 + 8);
    const miColor outside = img.mean(0, H - 8, W, H);
    EXPECT_GT(luminance(window), 3.0 * luminance(outside))
        << "window " << luminance(window) << ", outside " << luminance(outside);
    // Clear ocean water takes red away over a metre or two (K about 0.6/m at
    // 700 nm) and blue-green over tens of metres: after 4.6 m of slant path
    // red keeps a few per cent of what the sky gave it, green and blue most.
    EXPECT_LT(window.r, 0.3 * window.g) << window.r << " " << window.g << " " << window.b;
    EXPECT_LT(window.r, 0.3 * window.b) << window.r << " " << window.g << " " << window.b;
}
