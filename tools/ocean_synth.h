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
    int resolution = 512;  // samples per side, even
    double size = 256.0;   // metres per side of the periodic tile
    std::uint64_t seed = 1;
    double fps = 24.0;
    double loop_seconds = 0.0;  // > 0: frequencies quantised so the sea repeats after this time
};

// The unit complex Gaussian of wave vector (a, b) · 2π / size: a function of the
// seed and the integer wave vector only, so every resolution draws the same sea.
std::complex<double> wave_phase(std::uint64_t seed, std::int64_t a, std::int64_t b);

// Sine and cosine of r in [-π, π]: a quadrant, then minimax polynomials on [-π/4, π/4];
// within 2 float ulps of the library's, with no branches.
inline void sincos_of_reduced(float r, float &sine, float &cosine)
{
    // Adding and subtracting 1.5 × 2^23 rounds a float below 2^22 to an integer.
    constexpr float round_to_float_integer = 12582912.0f;
    const float k = (r * 0.63661977236758134f + round_to_float_integer) - round_to_float_integer;
    const float x = (r - k * 1.5707963705062866f) + k * 4.371139000186241e-08f;
    const float z = x * x;
    const float s = ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * x + x;
    const float c = ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z -
                    0.5f * z + 1.0f;
    const int q = int(k) & 3;
    sine = ((q & 1) ? c : s) * ((q & 2) ? -1.0f : 1.0f);
    cosine = ((q & 1) ? s : c) * (((q + 1) & 2) ? -1.0f : 1.0f);
}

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
    // The result stays valid until the next call.
    const std::vector<float> &frame(int frame_number);

    int resolution() const { return n_; }
    int loop_frames() const { return loop_frames_; }  // 0 without a loop

    // What rounding frequencies to whole cycles of the loop costs (loop mode only): the mean
    // relative frequency error and the share of the height variance left standing still, both
    // weighted by the spectrum's energy, and the shortest loop (in frames) whose mean error is
    // under 10 %.
    double loop_frequency_error() const { return loop_error_; }
    double loop_frozen_variance() const { return loop_frozen_; }
    std::int64_t shortest_good_loop_frames() const { return shortest_good_loop_; }

private:
    void turn_free(double seconds);
    void turn_loop(int frame_number);

    int n_;
    int half_;
    double fps_;
    int loop_frames_ = 0;
    double loop_error_ = 0.0, loop_frozen_ = 0.0;
    std::int64_t shortest_good_loop_ = 0;
    // h(k, t) = h0(k) e^{-iωt} + conj(h0(-k)) e^{iωt} = (a c + b s) + i (c' c + d s) with
    // (c, s) = (cos ωt, sin ωt): four real coefficients per stored wave vector.
    std::vector<float> re_cos_, re_sin_, im_cos_, im_sin_;
    std::vector<double> omega_;            // rad/s
    std::vector<std::int32_t> loop_step_;  // loop mode: whole cycles per loop, modulo its frames
    std::vector<std::int32_t> loop_at_;    // loop mode: phase index of the last frame made
    std::vector<float> loop_cos_, loop_sin_;
    std::int64_t last_loop_frame_ = 0;
    bool have_loop_frame_ = false;
    fftwf_complex *spectrum_ = nullptr;
    std::vector<float> heights_;  // the plan's output: planned once for this memory
    fftwf_plan plan_ = nullptr;
};

}  // namespace zel::tools
