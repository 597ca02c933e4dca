// The atmosphere shader rendered end to end by zelray: sky over a ground
// plane, measured from the written image.
#include <fstream>
#include <sstream>

#include "host/images.h"
#include "zelray_fixture.h"

using namespace zeltest;

namespace {

struct Mean {
    double r = 0, g = 0, b = 0;
};

// Renders the sky scene with the sun travelling along `direction` and
// returns the mean colour of the top quarter of the image (all sky).
Mean sky_colour(const std::string &direction, const std::string &name)
{
    std::ifstream in(std::string(ZEL_SCENES_DIR) + "/sky.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string scene = text.str();
    const std::string noon = "direction = [0, -1, -0.3]";
    const auto at = scene.find(noon);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the sky scene has changed";
        return {};
    }
    scene.replace(at, noon.size(), "direction = " + direction);
    const std::string path = write_scene(name + ".toml", scene);
    const ProgramRun run =
        run_zelray({path, "--quiet", "-o", test_dir() + "/" + name + ".exr", "-o", test_dir() + "/" + name + ".png"});
    EXPECT_EQ(run.status, 0) << run.output;
    const miImg_image img = zelray::read_exr(test_dir() + "/" + name + ".exr");
    Mean m;
    const int rows = img.height / 4;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < img.width; ++x) {
            const miColor &c = img.pixels[(std::size_t)y * img.width + x];
            m.r += c.r, m.g += c.g, m.b += c.b;
        }
    const double n = (double)rows * img.width;
    m.r /= n, m.g /= n, m.b /= n;
    return m;
}

}  // namespace

TEST(AirRender, TheNoonSkyIsBlueAndALowSunMakesItWarmer)
{
    const Mean noon = sky_colour("[0, -1, -0.3]", "noon");
    // Low in the west, out of the picture (no sun disc in the measured part).
    const Mean low = sky_colour("[1, -0.05, 0]", "low");
    EXPECT_GT(noon.b, noon.r);
    EXPECT_GT(noon.b, noon.g);
    EXPECT_GT(noon.b, 0.01);  // not a black picture
    EXPECT_GT(low.r / low.b, noon.r / noon.b)
        << "low " << low.r << "," << low.g << "," << low.b << "  noon " << noon.r << "," << noon.g << "," << noon.b;
    // The low sun lights less sky.
    EXPECT_LT(low.b, noon.b);
}
