// The cloud scene: self-shadowing and the soft edge, measured in radiance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "demo_fixture.h"

namespace {

const int W = 192, H = 108;

double luminance(const miColor &c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// The scene with a flat grey background instead of the air and the sea, so
// that what the cloud lets through can be told from what it adds.
std::function<std::string(std::string)> plain_background(double level)
{
    return [level](std::string text) {
        text = std::regex_replace(text, std::regex("\nvolume = \"air\""), "\n");
        text = std::regex_replace(text, std::regex("\\[object\\.sea\\][\\s\\S]*?(?=\\n\\[|$)"), "");
        const std::string env = std::to_string(level);
        return std::regex_replace(text, std::regex("\\[options\\]\n"),
                                  "[options]\nenvironment = [" + env + ", " + env + ", " + env + "]\n");
    };
}

}  // namespace

class CloudScene : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ws = new demo::Workspace("cloud");
        ws->ktg("ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7");
        ws->lwc("cumulus -o out/data/cumulus.lwc --res 128 128 96 --seed 5");
        const std::string size = "--res " + std::to_string(W) + "x" + std::to_string(H) + " --spp 1";
        lit = new demo::Image(ws->render("cloud", size, "cloud.exr"));
        dark = new demo::Image(ws->render("cloud", size, "on_black.exr", true, plain_background(0.0)));
        bright = new demo::Image(ws->render("cloud", size, "on_grey.exr", true, plain_background(1.0)));
    }
    static void TearDownTestSuite()
    {
        delete lit;
        delete dark;
        delete bright;
        delete ws;
    }

    // The share of a background of 1 that a pixel lets through.
    static double transmitted(int x, int y) { return luminance(bright->at(x, y)) - luminance(dark->at(x, y)); }

    static demo::Workspace *ws;
    static demo::Image *lit, *dark, *bright;
};

demo::Workspace *CloudScene::ws = nullptr;
demo::Image *CloudScene::lit = nullptr;
demo::Image *CloudScene::dark = nullptr;
demo::Image *CloudScene::bright = nullptr;

TEST_F(CloudScene, SunlitSideIsBrighterThanTheFarSide)
{
    ASSERT_EQ(lit->width, W);
    ASSERT_EQ(bright->width, W);
    // The cloud: pixels that let through less than half the background.
    int x0 = W, x1 = -1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (transmitted(x, y) < 0.5)
                x0 = std::min(x0, x), x1 = std::max(x1, x);
    ASSERT_GT(x1 - x0, W / 8) << "no cloud in the frame";
    // Mean radiance of the opaque cloud in its left and right thirds. The
    // sun stands to the left at 12 degrees: the right third sees it only
    // through hundreds of metres of cloud (optical depths of tens).
    const int third = (x1 - x0 + 1) / 3;
    auto mean_over = [&](int from, int to) {
        double sum = 0;
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = from; x < to; ++x)
                if (transmitted(x, y) < 0.1)
                    sum += luminance(lit->at(x, y)), ++n;
        return n ? sum / n : 0.0;
    };
    const double left = mean_over(x0, x0 + third), right = mean_over(x1 + 1 - third, x1 + 1);
    EXPECT_GT(left, 1.5 * right) << "left " << left << ", right " << right;
}

TEST_F(CloudScene, ThinEdgeKeepsSomeOfTheBackground)
{
    ASSERT_EQ(bright->width, W);
    int core = 0, edge = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double t = transmitted(x, y);
            EXPECT_GT(t, -1e-3) << "more than nothing taken away at " << x << "," << y;
            EXPECT_LT(t, 1.0 + 1e-3) << "background amplified at " << x << "," << y;
            core += t < 0.02;
            edge += t > 0.1 && t < 0.9;
        }
    EXPECT_GT(core, 100) << "the cloud has no opaque core";
    // A soft edge: a band of pixels that neither hides nor shows the
    // background fully (a hard-edged box would give none).
    EXPECT_GT(edge, 20) << "no pixel is partly transparent";
}
