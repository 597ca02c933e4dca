// --resume trusts an image only when it is whole: every cut-short copy of a
// real EXR and PNG is refused, the whole ones are taken.
#include <gtest/gtest.h>

#include "farm_dirs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/image_check.h"
#include "host/images.h"

namespace fs = std::filesystem;

namespace {

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ImageCheck, OnlyWholeImagesCount)
{
    const fs::path dir = farmtest::fresh_dir();
    miImg_image image;
    image.width = 200;
    image.height = 90;   // several blocks of scanlines in the EXR
    unsigned noise = 1;  // grain, so that the PNG does not pack down to a few bytes
    const auto next = [&] { return float((noise = noise * 1664525u + 1013904223u) >> 8) / float(1 << 24); };
    for (int i = 0; i < image.width * image.height; ++i)
        image.pixels.push_back(miColor{next(), next(), next(), 1});
    for (const char *ext : {".exr", ".png"}) {
        const std::string whole = (dir / (std::string("whole") + ext)).string();
        zelray::write_image(whole, image);
        ASSERT_TRUE(zelray::image_is_complete(whole)) << whole;
        const std::string bytes = bytes_of(whole);
        ASSERT_GT(bytes.size(), 2000u);
        struct Cut {
            const char *name;
            std::string content;
        } cuts[] = {
            {"empty", ""},
            {"signature only", bytes.substr(0, 8)},
            {"header only", bytes.substr(0, 300)},
            {"half", bytes.substr(0, bytes.size() / 2)},
            {"one block short", bytes.substr(0, bytes.size() - 600)},
            {"64 bytes short", bytes.substr(0, bytes.size() - 64)},
            {"one byte short", bytes.substr(0, bytes.size() - 1)},
        };
        for (const auto &c : cuts) {
            const std::string path = (dir / (std::string("cut") + ext)).string();
            std::ofstream(path, std::ios::binary) << c.content;
            EXPECT_FALSE(zelray::image_is_complete(path)) << ext << ": " << c.name;
        }
        // The format is told apart from the name when the name is a temporary one.
        const std::string temp = whole + ".123.partial";
        fs::copy_file(whole, temp);
        EXPECT_FALSE(zelray::image_is_complete(temp));
        EXPECT_TRUE(zelray::image_is_complete(temp, ext));
    }
    EXPECT_FALSE(zelray::image_is_complete((dir / "absent.exr").string()));
    fs::create_directories(dir / "folder.png");
    EXPECT_FALSE(zelray::image_is_complete((dir / "folder.png").string()));
    fs::copy_file(dir / "whole.png", dir / "png-named.exr");
    EXPECT_FALSE(zelray::image_is_complete((dir / "png-named.exr").string()));
}

}  // namespace
