// The cloud scene, back-lit in physical units: a silver lining on the sun's
// side, a shaded side brighter than the sky beside it, lifted by the
// octaves and by the sky's light, and a soft edge; measured in radiance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <vector>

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

// One line of the cloud's parameters replaced.
std::function<std::string(std::string)> cloud_setting(const std::string &name, const std::string &value)
{
    return [=](std::string text) {
        return std::regex_replace(text, std::regex("\n" + name + " = [^\n]*"), "\n" + name + " = " + value);
    };
}

}  // namespace

class CloudScene : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ws = new demo::Workspace("cloud");
        ws->ktg("ocean -o out/data/sea --frames 1-1 --size 256 --res 512 --wind 9 --seed 7");
        ws->lwc("cumulus -o out/data/cumulus.lwc --res 128 128 96 --seed 5 --lwc-max 0.5");
        const std::string size = "--res " + std::to_string(W) + "x" + std::to_string(H) + " --spp 1";
        lit = new demo::Image(ws->render("cloud", size, "cloud.exr"));
        dark = new demo::Image(ws->render("cloud", size, "on_black.exr", true, plain_background(0.0)));
        bright = new demo::Image(ws->render("cloud", size, "on_grey.exr", true, plain_background(1.0)));
        single = new demo::Image(ws->render("cloud", size, "single.exr", true, cloud_setting("scatter_octaves", "1")));
        no_sky = new demo::Image(
            ws->render("cloud", size, "no_sky.exr", true, cloud_setting("ambient_color", "[0, 0, 0]")));
    }
    static void TearDownTestSuite()
    {
        for (demo::Image *i : {lit, dark, bright, single, no_sky})
            delete i;
        delete ws;
    }

    // The share of a background of 1 that a pixel lets through.
    static double transmitted(int x, int y) { return luminance(bright->at(x, y)) - luminance(dark->at(x, y)); }
    static bool opaque(int x, int y) { return transmitted(x, y) < 0.02; }

    // Mean luminance of an image over the cloud's opaque pixels.
    static double body(const demo::Image &image)
    {
        double sum = 0;
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (opaque(x, y))
                    sum += luminance(image.at(x, y)), ++n;
        return n ? sum / n : 0.0;
    }

    static demo::Workspace *ws;
    static demo::Image *lit, *dark, *bright, *single, *no_sky;
};

demo::Workspace *CloudScene::ws = nullptr;
demo::Image *CloudScene::lit = nullptr;
demo::Image *CloudScene::dark = nullptr;
demo::Image *CloudScene::bright = nullptr;
demo::Image *CloudScene::single = nullptr;
demo::Image *CloudScene::no_sky = nullptr;

TEST_F(CloudScene, ShadedSideIsBrighterThanTheSkyBesideIt)
{
    ASSERT_EQ(lit->width, W);
    ASSERT_EQ(bright->width, W);
    // Per row through the cloud's lower half (the sun and its glare stand
    // above): its opaque pixels against clear sky (the cloud lets through
    // nearly all) within 12 pixels left and right of it.
    int top = H, bottom = -1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (opaque(x, y))
                top = std::min(top, y), bottom = std::max(bottom, y);
    double cloud = 0, sky = 0;
    int nc = 0, ns = 0;
    for (int y = (top + bottom) / 2; y <= bottom; ++y) {
        int x0 = W, x1 = -1;
        for (int x = 0; x < W; ++x)
            if (opaque(x, y))
                x0 = std::min(x0, x), x1 = std::max(x1, x);
        if (x1 - x0 < 10)
            continue;
        for (int x = x0; x <= x1; ++x)
            if (opaque(x, y))
                cloud += luminance(lit->at(x, y)), ++nc;
        for (int x = std::max(0, x0 - 12); x < std::min(W, x1 + 13); ++x)
            if ((x < x0 || x > x1) && transmitted(x, y) > 0.98)
                sky += luminance(lit->at(x, y)), ++ns;
    }
    ASSERT_GT(nc, 100) << "no opaque cloud in the frame";
    ASSERT_GT(ns, 50) << "no sky beside the cloud";
    EXPECT_GT(cloud / nc, 1.15 * (sky / ns)) << "cloud " << cloud / nc << ", sky " << sky / ns;
}

TEST_F(CloudScene, SilverLiningOnTheSunsSide)
{
    ASSERT_EQ(dark->width, W);
    // On black, the cloud's own light: the thin rim that the sun shines
    // through outshines the shaded body, and it lies on the upper half, the
    // sun's side (the sun stands 20 degrees high behind the cloud).
    std::vector<double> body_values;
    double brightest = 0;
    int brightest_y = -1, top = H, bottom = -1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double t = transmitted(x, y);
            if (t > 0.98)
                continue;
            top = std::min(top, y), bottom = std::max(bottom, y);
            const double l = luminance(dark->at(x, y));
            if (opaque(x, y))
                body_values.push_back(l);
            if (t > 0.05 && l > brightest)
                brightest = l, brightest_y = y;
        }
    ASSERT_GT(body_values.size(), 200u);
    std::nth_element(body_values.begin(), body_values.begin() + body_values.size() / 2, body_values.end());
    const double median = body_values[body_values.size() / 2];
    EXPECT_GT(brightest, 3 * median) << "rim " << brightest << ", body " << median;
    EXPECT_LT(brightest_y, (top + bottom) / 2) << "the rim lies on the cloud's upper half";
}

TEST_F(CloudScene, OctavesAndTheSkyLiftTheShadedSide)
{
    ASSERT_EQ(single->width, W);
    ASSERT_EQ(no_sky->width, W);
    // Single scattering leaves the shaded side dark; the octaves fill it.
    const double octaves = body(*lit), once = body(*single);
    EXPECT_GT(octaves, 1.5 * once) << "octaves " << octaves << ", single " << once;
    // The sky's share of the body's light is sky-coloured: bluer than red.
    double red = 0, blue = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (opaque(x, y)) {
                red += lit->at(x, y).r - no_sky->at(x, y).r;
                blue += lit->at(x, y).b - no_sky->at(x, y).b;
            }
    EXPECT_GT(red, 0.0) << "the sky adds light";
    EXPECT_GT(blue, 1.25 * red) << "red " << red << ", blue " << blue;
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
