/*
 * Moves images between memory and EXR or PNG files. Reading gives float pixels, with PNG codes
 * taken back through the sRGB curve and EXR values kept as stored. Writing a frame converts its
 * pixels to Rec.709 once if asked, then sends every path through the same steps: write a temporary
 * file, check that it is complete, let it take the final name. Several paths may be written at
 * once, with errors held back until all are done. Errors from the image libraries reach the caller
 * as ImageError; libpng's first jump back to the setjmp of the function that called it.
 */
#include "host/images.h"
#include "host/image_check.h"
#include "host/scheduler.h"
#include "host/whole_file.h"

#include <ImfChannelList.h>
#include <ImfStandardAttributes.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace zelray {

// NaN becomes 0 before the clamp, since lround has no defined result for it; infinities clamp to 0
// or 1. Linear 0.5 encodes to about 0.7354, times 255 is 187.5 and a little, so code 188.
unsigned char srgb_encode(float linear)
{
    double v = std::isnan(linear) ? 0.0 : std::min(1.0, std::max(0.0, (double)linear));
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return (unsigned char)std::lround(v * 255.0);
}

namespace {

// Inverse of srgb_encode up to rounding: code 188 gives about 0.503, not the 0.5 it may have come
// from, but encoding that again returns 188.
double srgb_decode(unsigned char code)
{
    const double v = code / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

void make_parent(const std::string &path)
{
    const auto parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has no parent to make. A failure is ignored here because opening the file
    // afterwards fails and reports it.
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
}

}  // namespace

const char *image_colour_name(ImageColour colour) { return colour == ImageColour::Rec709 ? "rec709" : "bands"; }

void write_exr(const std::string &path, const miImg_image &image, bool rec709)
{
    make_parent(path);
    try {
        Imf::Header header(image.width, image.height);
        // Without rec709 no chromaticities are written, and read_exr_chromaticities then returns
        // false for the file.
        if (rec709)
            Imf::addChromaticities(header,
                                   Imf::Chromaticities(Imath::V2f(0.64f, 0.33f), Imath::V2f(0.30f, 0.60f),
                                                       Imath::V2f(0.15f, 0.06f), Imath::V2f(0.3127f, 0.3290f)));
        const char *names[4] = {"R", "G", "B", "A"};
        for (const char *n : names)
            header.channels().insert(n, Imf::Channel(Imf::FLOAT));
        Imf::OutputFile file(path.c_str(), header);
        Imf::FrameBuffer fb;
        // Slice wants a mutable pointer even for writing, which only reads the pixels.
        char *base = reinterpret_cast<char *>(const_cast<miColor *>(image.pixels.data()));
        const std::size_t xs = sizeof(miColor), ys = sizeof(miColor) * (std::size_t)image.width;
        // Channel c is read c floats into each miColor, so its members must stay consecutive
        // floats in the order r, g, b, a.
        for (int c = 0; c < 4; ++c)
            fb.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xs, ys));
        file.setFrameBuffer(fb);
        // The offset table is completed when file is destroyed at the end of this block, where an
        // error cannot be thrown; the completeness check in write_whole_image catches a file left
        // without it.
        file.writePixels(image.height);
    } catch (const std::exception &e) {
        throw ImageError("cannot write '" + path + "': " + e.what());
    }
}

// Fills xy with the x, y pairs of red, green, blue and white, in that order. When it returns
// false, xy is left untouched.
bool read_exr_chromaticities(const std::string &path, float xy[8])
{
    try {
        Imf::InputFile file(path.c_str());
        if (!Imf::hasChromaticities(file.header()))
            return false;
        const Imf::Chromaticities c = Imf::chromaticities(file.header());
        const Imath::V2f v[4] = {c.red, c.green, c.blue, c.white};
        for (int i = 0; i < 4; ++i)
            xy[2 * i] = v[i].x, xy[2 * i + 1] = v[i].y;
        return true;
    } catch (const std::exception &e) {
        throw ImageError("cannot read '" + path + "': " + e.what());
    }
}

miImg_image read_exr(const std::string &path)
{
    try {
        Imf::InputFile file(path.c_str());
        const Imath::Box2i dw = file.header().dataWindow();
        miImg_image image;
        image.width = dw.max.x - dw.min.x + 1;
        image.height = dw.max.y - dw.min.y + 1;
        image.pixels.assign((std::size_t)image.width * image.height, miColor{0, 0, 0, 1});
        Imf::FrameBuffer fb;
        // OpenEXR addresses pixels by their absolute window coordinates, so the base is moved back
        // until the window's corner falls on element 0. With corner (10, 20) and width 100 the
        // shift is 10 + 20 * 100 = 2010 pixels. The arithmetic is signed because a corner may be
        // negative.
        char *base = reinterpret_cast<char *>(image.pixels.data()) -
                     ((std::ptrdiff_t)dw.min.x + (std::ptrdiff_t)dw.min.y * image.width) *
                         (std::ptrdiff_t)sizeof(miColor);
        const char *names[4] = {"R", "G", "B", "A"};
        // The last argument fills a channel the file lacks: black for a colour, opaque for alpha.
        for (int c = 0; c < 4; ++c)
            fb.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), sizeof(miColor),
                                           sizeof(miColor) * (std::size_t)image.width, 1, 1, c == 3 ? 1.0 : 0.0));
        file.setFrameBuffer(fb);
        file.readPixels(dw.min.y, dw.max.y);
        return image;
    } catch (const std::exception &e) {
        throw ImageError("cannot read '" + path + "': " + e.what());
    }
}

namespace {

// Closes the file on every way out, thrown errors included; libpng does not close a FILE handed to
// it.
struct PngFile {
    FILE *f = nullptr;
    ~PngFile()
    {
        if (f)
            std::fclose(f);
    }
};

// libpng requires that its error handler not return. The text is copied into the caller's string
// first, and the caller throws after the jump, so no C++ exception has to pass through libpng's C
// frames.
[[noreturn]] void png_fail(png_structp png, png_const_charp text)
{
    auto *message = static_cast<std::string *>(png_get_error_ptr(png));
    if (message)
        *message = text ? text : "png error";
    png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

}  // namespace

// Alpha is dropped, without being multiplied into the colours.
void write_png(const std::string &path, const miImg_image &image)
{
    std::vector<unsigned char> bytes((std::size_t)image.width * image.height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        bytes[3 * i] = srgb_encode(image.pixels[i].r);
        bytes[3 * i + 1] = srgb_encode(image.pixels[i].g);
        bytes[3 * i + 2] = srgb_encode(image.pixels[i].b);
    }
    write_png_codes(path, image.width, image.height, bytes);
}

void write_png_codes(const std::string &path, int width, int height, const std::vector<unsigned char> &bytes)
{
    // The row pointers below rely on exactly three bytes per pixel; a shorter buffer would be read
    // past its end.
    if (width < 1 || height < 1 || bytes.size() != (std::size_t)width * height * 3)
        throw ImageError("cannot write '" + path + "': the codes do not fill the image");
    make_parent(path);
    // Rows are ready before libpng starts, so nothing that owns memory
    // lives across its error jump.
    std::vector<png_bytep> rows((std::size_t)height);
    for (int y = 0; y < height; ++y)
        rows[y] = const_cast<unsigned char *>(bytes.data()) + (std::size_t)y * width * 3;
    PngFile file;
    file.f = std::fopen(path.c_str(), "wb");
    if (!file.f)
        throw ImageError("cannot write '" + path + "'");
    std::string message;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_fail, png_warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw ImageError("cannot write '" + path + "': out of memory");
    }
    // setjmp returns 0 the first time; a libpng error in the calls below comes back here with 1.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw ImageError("cannot write '" + path + "': " + message);
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // This only labels the file as sRGB; the codes are stored as given.
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // Fastest deflate, each row against its left neighbour: about a fifth of
    // the default's time for files a fifth larger, the same codes.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Pushes out what stdio still buffers so that a full disk is noticed here; the fclose in
    // PngFile ignores its result.
    if (std::fflush(file.f) != 0)
        throw ImageError("cannot write '" + path + "'");
}

miImg_image read_png(const std::string &path)
{
    PngFile file;
    file.f = std::fopen(path.c_str(), "rb");
    if (!file.f)
        throw ImageError("cannot read '" + path + "'");
    std::string message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_fail, png_warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw ImageError("cannot read '" + path + "': out of memory");
    }
    // The pointers are set before setjmp and never changed after it, so they still hold defined
    // values after a jump and the error branch can delete the vectors, whatever size they had
    // reached.
    std::vector<unsigned char> *bytes = new std::vector<unsigned char>;
    std::vector<png_bytep> *rows = new std::vector<png_bytep>;
    png_uint_32 w = 0, h = 0;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        delete bytes;
        delete rows;
        throw ImageError("cannot read '" + path + "': " + message);
    }
    png_init_io(png, file.f);
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    // png_error does not return: it goes through png_fail to the branch above, which frees
    // everything and throws.
    if (w == 0 || h == 0 || w > 65536 || h > 65536)
        png_error(png, "unsupported size");
    // Together these bring the accepted PNG kinds to 8-bit RGB: 16-bit samples are cut to 8, alpha
    // is discarded, palettes and greys are widened. png_read_update_info must follow, so that the
    // row size checked next reflects them.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_palette_to_rgb(png);
    png_set_gray_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    // Rows are laid w * 3 bytes apart, so a longer row would run into the next one and, at the
    // last, past the buffer.
    if (png_get_rowbytes(png, info) != (std::size_t)w * 3)
        png_error(png, "unexpected pixel layout");
    bytes->resize((std::size_t)w * h * 3);
    rows->resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
        (*rows)[y] = bytes->data() + (std::size_t)y * w * 3;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    // Created after the last libpng call, so no jump can skip its destructor.
    miImg_image image;
    image.width = (int)w;
    image.height = (int)h;
    image.pixels.resize((std::size_t)w * h);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = miColor{(float)srgb_decode((*bytes)[3 * i]), (float)srgb_decode((*bytes)[3 * i + 1]),
                                  (float)srgb_decode((*bytes)[3 * i + 2]), 1.0f};
    delete bytes;
    delete rows;
    return image;
}

namespace {

// Whole images or none: written beside the final name, checked, renamed.
template <class Write>
void write_whole_image(const std::string &path, Write write)
{
    // Taken from the final name and passed on, as the temporary name need not end the same way.
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext != ".exr" && ext != ".png")
        throw ImageError("'" + path + "': an image must end in .exr or .png");
    try {
        zel::write_whole_file(path, [&](const std::string &temp) {
            write(temp, ext == ".exr");
            if (!image_is_complete(temp, ext))
                throw ImageError("the file came out short");
        });
    } catch (const zel::WriteError &e) {
        throw ImageError(e.what());
    }
}

// fn(first, end) over runs of rows covering [0, height), on the threads
// when there are any.
template <class Fn>
void by_rows(Scheduler *threads, int height, Fn fn)
{
    constexpr int kRows = 16;
    if (threads == nullptr || threads->threads() < 2 || height <= kRows) {
        fn(0, height);
        return;
    }
    // Rounds up so that a short last run is kept: 40 rows give 3 tasks, covering 0-16, 16-32 and
    // 32-40.
    threads->parallel_tasks((height + kRows - 1) / kRows,
                            [&](int t, int) { fn(t * kRows, std::min(height, (t + 1) * kRows)); });
}

// Compares resolved paths, so "a/../b.png" and "b.png" count as one file when a is a plain
// directory. A path that cannot be resolved gives false, which makes the caller write one image
// after another.
bool distinct_files(const std::vector<std::string> &paths)
{
    std::vector<std::string> files;
    for (const auto &p : paths) {
        std::error_code ec;
        const auto a = std::filesystem::absolute(p, ec);
        const auto f = ec ? a : std::filesystem::weakly_canonical(a, ec);
        if (ec)
            return false;
        files.push_back(f.string());
    }
    std::sort(files.begin(), files.end());
    return std::adjacent_find(files.begin(), files.end()) == files.end();
}

}  // namespace

void write_frame_image(const std::string &path, const miImg_image &bands, ImageColour colour, const DisplayView &view)
{
    // The callee takes its frame by value and converts it in place, so bands is copied and stays
    // as it was.
    write_frame_images({path}, bands, colour, view);
}

void write_frame_images(const std::vector<std::string> &paths, miImg_image frame, ImageColour colour,
                        const DisplayView &view, Scheduler *threads,
                        const std::function<void(const std::string &)> &written)
{
    const bool rec709 = colour == ImageColour::Rec709;
    const std::size_t width = (std::size_t)frame.width;
    // In place: a second buffer of the frame's size costs more in fresh
    // pages than the conversion.
    if (rec709)
        by_rows(threads, frame.height, [&](int y0, int y1) {
            // Runs share no rows, so the threads can convert in place without locking.
            miColor *rows = frame.pixels.data() + y0 * width;
            to_rec709(rows, rows, (y1 - y0) * width);
        });
    // From here on the pixels are only read, which lets several writers share them.
    const miImg_image &linear = frame;
    const auto write_one = [&](const std::string &path) {
        write_whole_image(path, [&](const std::string &temp, bool exr) {
            if (exr) {
                write_exr(temp, linear, rec709);
                return;
            }
            // Made per PNG, so an EXR needs no code buffer.
            std::vector<unsigned char> codes(linear.pixels.size() * 3);
            by_rows(threads, linear.height, [&](int y0, int y1) {
                view.encode(linear.pixels.data() + y0 * width, (y1 - y0) * width, codes.data() + 3 * y0 * width);
            });
            write_png_codes(temp, linear.width, linear.height, codes);
        });
    };
    // One slot per path, sized before any thread starts, so the writers never touch the same
    // element. Catching everything matters because an exception leaving a thread's function would
    // end the program.
    std::vector<std::exception_ptr> errors(paths.size());
    const auto attempt = [&](std::size_t i) {
        try {
            write_one(paths[i]);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    // The first image on this thread, images 1 .. others.size() on threads
    // of their own (compressing one file spreads no further than its
    // blocks), unless two names are one file: their temporary names would
    // be one too.
    std::vector<std::thread> others;
    if (threads != nullptr && threads->threads() > 1 && distinct_files(paths)) {
        try {
            for (std::size_t i = 1; i < paths.size(); ++i)
                others.emplace_back(attempt, i);
        } catch (const std::system_error &) {
            // No thread to be had: the rest here, one after another.
        }
    }
    // Takes image 0 and whatever got no thread. With 4 paths and only 2 threads started, those
    // hold images 1 and 2, and this loop writes 0 and 3; with none started it writes them all.
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (i == 0 || i > others.size())
            attempt(i);
    // The threads use this function's locals by reference, so they must finish before errors is
    // read or anything is thrown.
    for (auto &t : others)
        t.join();
    // Called on the calling thread in path order, and before the rethrow, so finished images are
    // reported even when another failed. Of several errors the caller sees the first in path
    // order.
    if (written)
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (!errors[i])
                written(paths[i]);
    for (const auto &e : errors)
        if (e)
            std::rethrow_exception(e);
}

// A PNG written here goes through srgb_encode's fixed curve, while write_frame_images encodes with
// the DisplayView it is given.
void write_image(const std::string &path, const miImg_image &image)
{
    write_whole_image(path, [&](const std::string &temp, bool exr) {
        if (exr)
            write_exr(temp, image);
        else
            write_png(temp, image);
    });
}

}  // namespace zelray
