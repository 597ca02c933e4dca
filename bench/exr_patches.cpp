// Mean red, green and blue of rectangles of an OpenEXR image, for comparing
// renders of one scene by different renderers.
// Usage: exr_patches IMAGE X0,Y0,X1,Y1 [X0,Y0,X1,Y1 ...]   (pixels, X1 and Y1 excluded)
#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include <cstdio>
#include <exception>
#include <string>

// Reads the whole image into memory once, then checks, averages and prints each patch in argument
// order, so lines for earlier patches are already out when a later one is rejected. Returns 2 for
// bad arguments and 1 when an exception is caught.
int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGE X0,Y0,X1,Y1 ...\n", argv[0]);
        return 2;
    }
    try {
        Imf::RgbaInputFile file(argv[1]);
        const Imath::Box2i window = file.dataWindow();
        const int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
        Imf::Array2D<Imf::Rgba> pixels(height, width);
        // OpenEXR addresses pixels by data-window coordinates, so the base is shifted back to put
        // the window's corner at pixels[0][0]: with min (10,20) and width 100 it moves back 2010
        // elements.
        file.setFrameBuffer(&pixels[0][0] - window.min.x - window.min.y * width, 1, width);
        file.readPixels(window.min.y, window.max.y);
        for (int a = 2; a < argc; ++a) {
            int x0, y0, x1, y1;
            // Patch coordinates count from the data window's corner. Rejecting empty rectangles
            // keeps n below at least 1.
            if (std::sscanf(argv[a], "%d,%d,%d,%d", &x0, &y0, &x1, &y1) != 4 || x0 < 0 || y0 < 0 || x1 > width ||
                y1 > height || x0 >= x1 || y0 >= y1) {
                std::fprintf(stderr, "%s: patch %s is not inside the %dx%d image\n", argv[0], argv[a], width, height);
                return 2;
            }
            double sum[3] = {0, 0, 0};
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    sum[0] += pixels[y][x].r;
                    sum[1] += pixels[y][x].g;
                    sum[2] += pixels[y][x].b;
                }
            // The cast makes the product a double, beyond int overflow; 0,0,4,2 gives 8.
            const double n = (double)(x1 - x0) * (y1 - y0);
            std::printf("%s %.5f %.5f %.5f\n", argv[a], sum[0] / n, sum[1] / n, sum[2] / n);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
