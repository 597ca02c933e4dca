// Image files and frame-numbered names.
#include <png.h>

#include <cmath>
#include <limits>

#include "host/images.h"
#include "host/scene.h"
#include "zelray_fixture.h"

using namespace zeltest;

TEST(Images, ExrKeepsLinearFloatValuesExactly)
{
    miImg_image img;
    img.width = 3;
    img.height = 2;
    img.pixels = {{0, 0, 0, 0},
                  {1, 0.5f, 0.25f, 1},
                  {-0.125f, 3.5f, 1e-6f, 0.5f},
                  {65504, 1e7f, 0.1f, 1},
                  {0.3333333f, 0.7f, 2.2f, 0.01f},
                  {1e-30f, -2, 0.999999f, 1}};
    const std::string path = test_dir() + "/round.exr";
    zelray::write_image(path, img);
    const miImg_image back = zelray::read_exr(path);
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        EXPECT_EQ(back.pixels[i].r, img.pixels[i].r) << i;
        EXPECT_EQ(back.pixels[i].g, img.pixels[i].g) << i;
        EXPECT_EQ(back.pixels[i].b, img.pixels[i].b) << i;
        EXPECT_EQ(back.pixels[i].a, img.pixels[i].a) << i;
    }
}

TEST(Images, PngIsEightBitSrgbClampedAndTopRowFirst)
{
    // Codes of the sRGB transfer function at a few known points.
    struct Case {
        float linear;
        int code;
    } cases[] = {{0.0f, 0},    {1.0f, 255},      {0.5f, 188},
                 {0.18f, 118}, {0.0031308f, 10}, {0.01f, 25},
                 {2.0f, 255},  {-1.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0}};
    const int n = (int)(sizeof cases / sizeof cases[0]);
    miImg_image img;
    img.width = n;
    img.height = 2;
    for (int y = 0; y < 2; ++y)
        for (const auto &c : cases)
            img.pixels.push_back(y == 0 ? miColor{c.linear, c.linear, c.linear, 1} : miColor{0, 1, 0, 1});
    const std::string path = test_dir() + "/codes.png";
    zelray::write_image(path, img);

    // Raw 8-bit codes as stored in the file.
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&info, path.c_str())) << info.message;
    info.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(info));
    ASSERT_TRUE(png_image_finish_read(&info, nullptr, bytes.data(), 0, nullptr)) << info.message;
    ASSERT_EQ((int)info.width, n);
    ASSERT_EQ((int)info.height, 2);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bytes[3 * i], cases[i].code) << "linear " << cases[i].linear;
        EXPECT_EQ(bytes[3 * i + 1], cases[i].code) << "linear " << cases[i].linear;
    }
    // The second row is green: rows are not swapped.
    EXPECT_EQ(bytes[3 * n], 0);
    EXPECT_EQ(bytes[3 * n + 1], 255);
}

TEST(Images, WritingToAnUnwritablePlaceIsAnError)
{
    miImg_image img;
    img.width = img.height = 1;
    img.pixels = {{1, 1, 1, 1}};
    const std::string blocked = write_file("file", "x") + "/under_a_file.png";
    EXPECT_THROW(zelray::write_image(blocked, img), zelray::ImageError);
    EXPECT_THROW(zelray::write_image(test_dir() + "/x.tif", img), zelray::ImageError);
}
