/*
 * Turns a wave spectrum into a periodic tile of sea heights that moves from frame to frame. The
 * constructor draws a random amplitude for the waves of the grid and folds each wave and its
 * opposite into four real coefficients. frame weights these by the cosine and sine of each wave's
 * phase, fills the half spectrum and runs the planned inverse FFT. The phase comes from the true
 * frequency, or in loop mode from a whole number of steps. Calls share these buffers, so one
 * object makes one frame at a time.
 */
#include "tools/ocean_synth.h"

#include <cmath>

#include "framework/constants.h"
#include "tools/file_io.h"

namespace zel::tools {

namespace {

constexpr double two_pi = 2.0 * ZEL_PI;

std::uint64_t mix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds; the added half means the result is never 0.
// The smallest is 2^-54, whose logarithm is finite.
double unit_open(std::uint64_t bits) { return (double(bits >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

// Adding and subtracting 1.5 × 2^52 rounds a double of magnitude below 2^51 to an integer
// without a library call, so the loop vectorises.
constexpr double round_to_integer = 6755399441055744.0;

// A phase index and a step are each below the frame count, so up to 2^30 frames their sum in
// turn_loop fits std::int32_t.
constexpr std::int64_t max_loop_frames = std::int64_t(1) << 30;
constexpr double good_loop_error = 0.1;

}  // namespace

std::complex<double> wave_phase(std::uint64_t seed, std::int64_t a, std::int64_t b)
{
    const std::uint64_t h = mix(mix(mix(seed) ^ std::uint64_t(a)) ^ (std::uint64_t(b) * 0xd1b54a32d192ed03ULL));
    const double u1 = unit_open(h), u2 = unit_open(mix(h));
    // Box–Muller; E|ξ|² = 1.
    const double r = std::sqrt(-std::log(u1));
    return {r * std::cos(two_pi * u2), r * std::sin(two_pi * u2)};
}

OceanSynth::OceanSynth(const SeaState &sea, const OceanGrid &grid, unsigned fftw_flags)
    : n_(grid.resolution), half_(grid.resolution / 2 + 1), fps_(grid.fps)
{
    if (n_ < 4 || n_ > 8192 || n_ % 2)
        throw ToolError("resolution must be even, from 4 to 8192");
    if (!(grid.size > 0.0) || !std::isfinite(grid.size))
        throw ToolError("tile size must be a positive number of metres");
    if (!(fps_ > 0.0) || !std::isfinite(fps_))
        throw ToolError("frames per second must be positive");
    if (grid.loop_seconds < 0.0 || !std::isfinite(grid.loop_seconds))
        throw ToolError("loop length must be 0 or more seconds");
    if (grid.loop_seconds > 0.0) {
        const double frames = grid.loop_seconds * fps_;
        if (frames > double(max_loop_frames))
            throw ToolError("a loop of " + std::to_string(grid.loop_seconds) + " s is longer than " +
                            std::to_string(max_loop_frames) + " frames");
        // 10 s at 24 fps gives 240 frames; 10.01 s gives 240.24 and is refused. The limit above
        // has to be checked first, or the cast to int could overflow.
        loop_frames_ = static_cast<int>(std::lround(frames));
        if (loop_frames_ < 1 || std::fabs(frames - loop_frames_) > 1e-6 * std::max(1.0, frames))
            throw ToolError("a loop of " + std::to_string(grid.loop_seconds) + " s at " + std::to_string(fps_) +
                            " frames per second is not a whole number of frames");
    }

    const std::size_t stored = std::size_t(n_) * half_;
    spectrum_ = fftwf_alloc_complex(stored);
    heights_.resize(std::size_t(n_) * n_);
    if (!spectrum_)
        throw WorkError("out of memory for the FFT");
    plan_ = fftwf_plan_dft_c2r_2d(n_, n_, spectrum_, heights_.data(), fftw_flags);
    if (!plan_)
        throw WorkError("FFTW could not plan the transform");

    re_cos_.assign(stored, 0.0f);
    re_sin_.assign(stored, 0.0f);
    im_cos_.assign(stored, 0.0f);
    im_sin_.assign(stored, 0.0f);
    omega_.assign(stored, 0.0);
    std::vector<double> energy(stored, 0.0);
    const double dk = two_pi / grid.size;
    for (int row = 0; row < n_; ++row) {
        // FFT order: the upper half of the rows holds negative wave numbers, so with n = 8 row 5
        // is b = -3.
        const int b = row < n_ / 2 ? row : row - n_;
        for (int a = 0; a < half_; ++a) {
            // The Nyquist row and column have no partner of opposite sign on the grid;
            // leaving them out also keeps coarser grids a subset of finer ones.
            if (row == n_ / 2 || a == n_ / 2 || (a == 0 && b == 0))
                continue;
            const std::size_t i = std::size_t(row) * half_ + a;
            const double kx = a * dk, ky = b * dk;
            // Each wave vector carries its own wave and the conjugate of its opposite, so every
            // wave counts twice over the whole plane. Halving both energies brings the sum back to
            // the spectrum's variance.
            const double e_plus = directional_spectrum(sea, kx, ky) * dk * dk / 2.0;
            const double e_minus = directional_spectrum(sea, -kx, -ky) * dk * dk / 2.0;
            const std::complex<double> plus = wave_phase(grid.seed, a, b) * std::sqrt(e_plus);
            // Seeding with (-a, -b) repeats the draw that the opposite wave vector uses as its
            // own. Column 0 stores both of them and so keeps the conjugate symmetry that a real
            // result needs.
            const std::complex<double> minus = std::conj(wave_phase(grid.seed, -a, -b) * std::sqrt(e_minus));
            re_cos_[i] = float(plus.real() + minus.real());
            re_sin_[i] = float(plus.imag() - minus.imag());
            im_cos_[i] = float(plus.imag() + minus.imag());
            im_sin_[i] = float(minus.real() - plus.real());
            omega_[i] = wave_frequency(sea, std::hypot(kx, ky));
            energy[i] = e_plus + e_minus;
        }
    }
    if (!loop_frames_)
        return;

    // Nearest whole number of cycles in the loop. For 240 frames at 24 fps a wave of 1 rad/s makes
    // 1.59 cycles, is rounded to 2 and runs at 1.257 rad/s, an error of 26 %.
    const auto quantised = [&](std::int64_t frames, std::size_t i) {
        return std::llround(omega_[i] * double(frames) / (two_pi * fps_));
    };
    const auto error_of = [&](std::int64_t frames, double *frozen) {
        const double loop_omega = two_pi * fps_ / double(frames);
        double total = 0.0, error = 0.0, still = 0.0;
        for (std::size_t i = 0; i < stored; ++i) {
            if (!(omega_[i] > 0.0))
                continue;
            const std::int64_t cycles = quantised(frames, i);
            total += energy[i];
            error += energy[i] * std::fabs(double(cycles) * loop_omega - omega_[i]) / omega_[i];
            // In a 10 s loop this holds for waves slower than about 0.314 rad/s.
            if (cycles == 0)
                still += energy[i];
        }
        if (frozen)
            *frozen = total > 0.0 ? still / total : 0.0;
        return total > 0.0 ? error / total : 0.0;
    };
    loop_error_ = error_of(loop_frames_, &loop_frozen_);
    // The error falls roughly as 1 / length: double, then halve the bracket.
    std::int64_t good = 1;
    while (good < max_loop_frames && error_of(good, nullptr) >= good_loop_error)
        good *= 2;
    if (error_of(good, nullptr) < good_loop_error) {
        std::int64_t bad = good / 2;
        // Throughout the loop good passes and bad fails, so it ends on a passing length whose next
        // shorter one fails. From 512 and 256 the first trial is 384.
        while (good - bad > 1) {
            const std::int64_t mid = (good + bad) / 2;
            (error_of(mid, nullptr) < good_loop_error ? good : bad) = mid;
        }
        shortest_good_loop_ = good;
    }

    loop_step_.assign(stored, 0);
    loop_at_.assign(stored, 0);
    const std::int64_t p = loop_frames_;
    // Dropping multiples of p only removes whole turns between frames: with p = 240, 250 cycles
    // become a step of 10. It also keeps the step below p, so turn_loop can wrap with one
    // subtraction.
    for (std::size_t i = 0; i < stored; ++i)
        loop_step_[i] = std::int32_t(((quantised(p, i) % p) + p) % p);
    loop_cos_.resize(std::size_t(p));
    loop_sin_.resize(std::size_t(p));
    for (std::int64_t j = 0; j < p; ++j) {
        loop_cos_[std::size_t(j)] = float(std::cos(two_pi * double(j) / double(p)));
        loop_sin_[std::size_t(j)] = float(std::sin(two_pi * double(j) / double(p)));
    }
}

OceanSynth::~OceanSynth()
{
    if (plan_)
        fftwf_destroy_plan(plan_);
    fftwf_free(spectrum_);
}

// Eight lanes where the processor has them; without fused multiply-adds (ISO C++ mode does not
// contract) every version gives the same bits.
__attribute__((target_clones("avx2", "default"))) void OceanSynth::turn_free(double seconds)
{
    const std::size_t stored = std::size_t(n_) * half_;
    const double *__restrict omega = omega_.data();
    const float *__restrict rc = re_cos_.data(), *__restrict rs = re_sin_.data();
    const float *__restrict ic = im_cos_.data(), *__restrict is = im_sin_.data();
    float *__restrict out = &spectrum_[0][0];
    for (std::size_t i = 0; i < stored; ++i) {
        // Reduced to [-π, π] in double, evaluated in single precision: the samples are floats anyway.
        const double phase = omega[i] * seconds;
        // Nearest whole number of turns: a phase of 20 gives 3.18, hence 3, and leaves 1.15 rad.
        // If the compiler cancelled the two constants, as fast-math modes may, the remainder would
        // be near 0 and the waves would stop.
        const double turns = (phase * (1.0 / two_pi) + round_to_integer) - round_to_integer;
        float s, c;
        sincos_of_reduced(float(phase - turns * two_pi), s, c);
        out[2 * i] = rc[i] * c + rs[i] * s;
        out[2 * i + 1] = ic[i] * c + is[i] * s;
    }
}

void OceanSynth::turn_loop(int frame_number)
{
    // Phases are whole steps of 2π / P, kept as integers: frames f and f + P get the same bits,
    // and the next frame only adds each wave's step.
    const std::size_t stored = std::size_t(n_) * half_;
    const std::int32_t p = loop_frames_;
    // Brings negative frames into range too: frame -1 of 240 becomes 239.
    const std::int64_t f = ((std::int64_t(frame_number) % p) + p) % p;
    if (have_loop_frame_ && f == (last_loop_frame_ + 1) % p) {
        for (std::size_t i = 0; i < stored; ++i) {
            const std::int32_t at = loop_at_[i] + loop_step_[i];
            loop_at_[i] = at >= p ? at - p : at;
        }
    } else {
        // A jump or a repeated frame starts from the frame number: with p = 240, step 10 at frame
        // 30 gives 300, hence index 60, a quarter turn. The product can approach 2^60, so it needs
        // 64 bits.
        for (std::size_t i = 0; i < stored; ++i)
            loop_at_[i] = std::int32_t(std::int64_t(loop_step_[i]) * f % p);
    }
    last_loop_frame_ = f;
    have_loop_frame_ = true;
    for (std::size_t i = 0; i < stored; ++i) {
        const float c = loop_cos_[std::size_t(loop_at_[i])], s = loop_sin_[std::size_t(loop_at_[i])];
        spectrum_[i][0] = re_cos_[i] * c + re_sin_[i] * s;
        spectrum_[i][1] = im_cos_[i] * c + im_sin_[i] * s;
    }
}

const std::vector<float> &OceanSynth::frame(int frame_number)
{
    if (loop_frames_)
        turn_loop(frame_number);
    else
        turn_free(frame_number / fps_);
    // FFTW's multidimensional c2r transforms overwrite their input, so spectrum_ must be refilled
    // completely before each run.
    fftwf_execute(plan_);
    return heights_;
}

}  // namespace zel::tools
