// Image files and frame-numbered names.
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "host/exr_threads.h"
#include "host/image_check.h"
#include "host/images.h"
#include "host/scene.h"
#include "host/scheduler.h"
#include "zelray_fixture.h"

using namespace zeltest;

TEST(Images, ExrKeepsLinearFloatValuesExactly)
{
    miImg_image img;
    img.width = 3;
    img.height = 2;
    // 65504 is the largest finite half float and 1e7 lies beyond it, so storing halves would fail
    // here. Negative and tiny values show that nothing is clamped or rounded to zero.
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
        // Exact equality is meant: a float written and read as a float must not change at all.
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
        // Worked by hand: 0.0031308 is on the straight piece, 12.92 * 0.0031308 = 0.0404, times
        // 255 is 10.3, so 10. For 0.5 the curve gives 0.7354, times 255 is 187.5, rounded to 188.
        // Values out of range go to the nearest end, and NaN is to become 0.
        int code;
    } cases[] = {{0.0f, 0},    {1.0f, 255},      {0.5f, 188},
                 {0.18f, 118}, {0.0031308f, 10}, {0.01f, 25},
                 {2.0f, 255},  {-1.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0}};
    // The image has one column for each case, so a new case widens it by itself.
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
    // libpng's simplified reader refuses a structure whose version is not set, so this comes
    // before the first call.
    info.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&info, path.c_str())) << info.message;
    // Reading the header fills in the file's own format, so the wanted one is set after it, and
    // before PNG_IMAGE_SIZE, which depends on it.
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
    // The parent of this path is a plain file, so creating the image fails whatever rights the
    // test runs with.
    const std::string blocked = write_file("file", "x") + "/under_a_file.png";
    EXPECT_THROW(zelray::write_image(blocked, img), zelray::ImageError);
    // The directory can be written to here, so it is the extension that has to be refused.
    EXPECT_THROW(zelray::write_image(test_dir() + "/x.tif", img), zelray::ImageError);
}

namespace {

// A file that cannot be opened gives an empty string, which is why the reference bytes are checked
// for being non-empty before use.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Enough rows for several blocks of every writer, values of every sign.
miImg_image frame_fixture()
{
    miImg_image img;
    // 37 and 53 are prime, so rows dealt out in blocks of two or more leave a short last block.
    img.width = 37;
    img.height = 53;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.pixels.push_back(
                miColor{std::sin(0.3f * x) * 2.0f, 0.02f * y, x * y * 1e-3f - 0.1f, 1.0f - 0.01f * x});
    return img;
}

// Looks in dir itself and not below it.
std::vector<std::string> partials_in(const std::string &dir)
{
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".partial")
            left.push_back(e.path().string());
    return left;
}

}  // namespace

TEST(FrameImages, OnSeveralThreadsTheFilesAreThoseOfOne)
{
    const miImg_image bands = frame_fixture();
    const zelray::DisplayView view("filmic");
    const std::string dir = test_dir();
    // Without a scheduler or callback: these files are the reference for the threaded runs.
    zelray::write_frame_images({dir + "/one.exr", dir + "/one.png"}, bands, zelray::ImageColour::Rec709, view);
    const std::string exr = file_bytes(dir + "/one.exr"), png = file_bytes(dir + "/one.png");
    ASSERT_FALSE(exr.empty());
    ASSERT_FALSE(png.empty());
    for (int threads : {2, 3, 8}) {
        std::vector<std::string> written;
        const std::vector<std::string> paths = {dir + "/many.exr", dir + "/many.png", dir + "/copy.exr"};
        {
            // Declared before exr_threads, which uses it, and so destroyed after it. The block
            // ends both before the files are compared.
            zelray::Scheduler scheduler(threads);
            zelray::ExrThreads exr_threads(scheduler);
            zelray::write_frame_images(paths, bands, zelray::ImageColour::Rec709, view, &scheduler,
                                       [&](const std::string &p) { written.push_back(p); });
        }
        // The callback must name each path once and in the order given, however the work was
        // shared out. It appends without a lock, so its calls must not overlap.
        EXPECT_EQ(written, paths) << threads;
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps the binary content out of a failure
        // message.
        EXPECT_TRUE(file_bytes(paths[0]) == exr) << threads;
        EXPECT_TRUE(file_bytes(paths[1]) == png) << threads;
        EXPECT_TRUE(file_bytes(paths[2]) == exr) << threads;
    }
    // Once the threads are gone the writer works on its own again.
    zelray::write_frame_images({dir + "/after.exr"}, bands, zelray::ImageColour::Rec709, view);
    EXPECT_TRUE(file_bytes(dir + "/after.exr") == exr);
    EXPECT_TRUE(partials_in(dir).empty());
}

TEST(FrameImages, AFailedImageLeavesTheOthersWholeAndIsReportedFirst)
{
    const miImg_image bands = frame_fixture();
    const zelray::DisplayView view("standard");
    const std::string dir = test_dir();
    const std::string blocked = write_file("plain", "x") + "/under_a_file.png";
    // Two of the four must fail, with a good one between them. The names differ only in their
    // ending, so the quote after .png in the text expected below tells the first failure from the
    // second.
    const std::vector<std::string> paths = {dir + "/good.exr", blocked, dir + "/good.png", blocked + ".exr"};
    for (int threads : {1, 4}) {
        std::vector<std::string> written;
        zelray::Scheduler scheduler(threads);
        zelray::ExrThreads exr_threads(scheduler);
        try {
            zelray::write_frame_images(paths, bands, zelray::ImageColour::Bands, view, &scheduler,
                                       [&](const std::string &p) { written.push_back(p); });
            // Reached only if nothing was thrown.
            ADD_FAILURE() << "no error with " << threads << " threads";
        } catch (const zelray::ImageError &e) {
            // The first failure in the order given, not the first to fail.
            EXPECT_NE(std::string(e.what()).find("under_a_file.png'"), std::string::npos) << e.what();
        }
        // Only finished images are announced, and the good one listed after a failure is still
        // written.
        EXPECT_EQ(written, (std::vector<std::string>{paths[0], paths[2]})) << threads;
        EXPECT_TRUE(zelray::image_is_complete(paths[0])) << threads;
        EXPECT_TRUE(zelray::image_is_complete(paths[2])) << threads;
        EXPECT_TRUE(partials_in(dir).empty()) << threads;
        // Removed so that the next round cannot pass on the files of this one.
        std::filesystem::remove(paths[0]);
        std::filesystem::remove(paths[2]);
    }
}

TEST(FrameImages, OneFileNamedTwiceIsWrittenWhole)
{
    const miImg_image bands = frame_fixture();
    const zelray::DisplayView view("standard");
    const std::string dir = test_dir();
    // The path through sub/.. resolves only if sub exists.
    std::filesystem::create_directories(dir + "/sub");
    zelray::write_frame_images({dir + "/alone.exr"}, bands, zelray::ImageColour::Rec709, view);
    const std::string once = file_bytes(dir + "/alone.exr");
    zelray::Scheduler scheduler(4);
    zelray::ExrThreads exr_threads(scheduler);
    // Three spellings of one file. The strings differ, so comparing them as text would not show
    // that they share a target.
    const std::vector<std::string> paths = {dir + "/twice.exr", dir + "/sub/../twice.exr", dir + "/./twice.exr"};
    std::vector<std::string> written;
    zelray::write_frame_images(paths, bands, zelray::ImageColour::Rec709, view, &scheduler,
                               [&](const std::string &p) { written.push_back(p); });
    // Each spelling is reported as it was given, although there is one file behind them.
    EXPECT_EQ(written, paths);
    // Writers that got in each other's way would leave bytes that differ from the image written
    // alone.
    EXPECT_TRUE(file_bytes(dir + "/twice.exr") == once);
    EXPECT_TRUE(partials_in(dir).empty());
}
