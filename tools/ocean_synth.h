// Periodic FFT height fields of a random sea, frame by frame.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "tools/ocean_spectrum.h"

namespace zel::tools {

struct OceanGrid {
    int resolution = 512; // samples per side, even
    double size = 256.0;  // metres per side of the periodic tile
    std::uint64_t seed = 1;
    double fps = 24.0;
    double loop_seconds = 0.0; // > 0: frequencies quantised so the sea repeats after this time
};

// The unit complex Gaussian of wave vector (a, b) · 2π / size: a function of the
// seed and the integer wave vector only, so every resolution draws the same sea.
std::complex<double> wave_phase(std::uint64_t seed, std::int64_t a, std::int64_t b);

class OceanSynth {
public:
    // Throws ToolError for an odd or out-of-range resolution, a non-positive size
    // or fps, or a loop that does not span a whole number of frames.
    OceanSynth(const SeaState &sea, const OceanGrid &grid, unsigned fftw_flags = FFTW_ESTIMATE);
    ~OceanSynth();
    OceanSynth(const OceanSynth &) = delete;
    OceanSynth &operator=(const OceanSynth &) = delete;

    // Heights in metres at time frame / fps; sample (ix, iy) at iy * n + ix lies at
    // (ix, iy) * size / n on the tile.
    std::vector<float> frame(int frame_number);

    int resolution() const { return n_; }
    int loop_frames() const { return loop_frames_; } // 0 without a loop

private:
    int n_;
    int half_;
    double fps_;
    int loop_frames_ = 0;
    std::vector<std::complex<float>> plus_;  // h0(k)
    std::vector<std::complex<float>> minus_; // conj(h0(-k))
    std::vector<double> omega_;              // rad/s
    std::vector<std::int64_t> cycles_;       // loop mode: whole cycles per loop
    fftwf_complex *spectrum_ = nullptr;
    float *heights_ = nullptr;
    fftwf_plan plan_ = nullptr;
};

} // namespace zel::tools
