#include "tools/ocean_synth.h"

#include <cmath>

#include "tools/file_io.h"

namespace zel::tools {

namespace {

constexpr double two_pi = 6.283185307179586476925;

std::uint64_t mix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double unit_open(std::uint64_t bits) { return (double(bits >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

} // namespace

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
    if (n_ < 4 || n_ > 8192 || n_ % 2) throw ToolError("resolution must be even, from 4 to 8192");
    if (!(grid.size > 0.0) || !std::isfinite(grid.size)) throw ToolError("tile size must be a positive number of metres");
    if (!(fps_ > 0.0) || !std::isfinite(fps_)) throw ToolError("frames per second must be positive");
    if (grid.loop_seconds < 0.0 || !std::isfinite(grid.loop_seconds)) throw ToolError("loop length must be 0 or more seconds");
    if (grid.loop_seconds > 0.0) {
        const double frames = grid.loop_seconds * fps_;
        loop_frames_ = static_cast<int>(std::lround(frames));
        if (loop_frames_ < 1 || std::fabs(frames - loop_frames_) > 1e-6 * std::max(1.0, frames))
            throw ToolError("a loop of " + std::to_string(grid.loop_seconds) + " s at " + std::to_string(fps_) +
                            " frames per second is not a whole number of frames");
    }

    const std::size_t stored = std::size_t(n_) * half_;
    spectrum_ = fftwf_alloc_complex(stored);
    heights_ = fftwf_alloc_real(std::size_t(n_) * n_);
    if (!spectrum_ || !heights_) throw ToolError("out of memory for the FFT");
    plan_ = fftwf_plan_dft_c2r_2d(n_, n_, spectrum_, heights_, fftw_flags);
    if (!plan_) throw ToolError("FFTW could not plan the transform");

    plus_.assign(stored, 0.0f);
    minus_.assign(stored, 0.0f);
    omega_.assign(stored, 0.0);
    cycles_.assign(stored, 0);
    const double dk = two_pi / grid.size;
    const double loop_omega = loop_frames_ ? two_pi / grid.loop_seconds : 0.0;
    for (int row = 0; row < n_; ++row) {
        const int b = row < n_ / 2 ? row : row - n_;
        for (int a = 0; a < half_; ++a) {
            // The Nyquist row and column have no partner of opposite sign on the grid;
            // leaving them out also keeps coarser grids a subset of finer ones.
            if (row == n_ / 2 || a == n_ / 2 || (a == 0 && b == 0)) continue;
            const std::size_t i = std::size_t(row) * half_ + a;
            const double kx = a * dk, ky = b * dk;
            const auto amplitude = [&](double qx, double qy) {
                return std::sqrt(directional_spectrum(sea, qx, qy) * dk * dk / 2.0);
            };
            plus_[i] = std::complex<float>(wave_phase(grid.seed, a, b) * amplitude(kx, ky));
            minus_[i] = std::complex<float>(std::conj(wave_phase(grid.seed, -a, -b) * amplitude(-kx, -ky)));
            const double w = wave_frequency(sea, std::hypot(kx, ky));
            omega_[i] = w;
            if (loop_frames_) cycles_[i] = std::llround(w / loop_omega);
        }
    }
}

OceanSynth::~OceanSynth()
{
    if (plan_) fftwf_destroy_plan(plan_);
    fftwf_free(spectrum_);
    fftwf_free(heights_);
}

std::vector<float> OceanSynth::frame(int frame_number)
{
    const std::size_t stored = std::size_t(n_) * half_;
    const double t = frame_number / fps_;
    for (std::size_t i = 0; i < stored; ++i) {
        double phase;
        if (loop_frames_) {
            // Exact integer arithmetic: frames f and f + loop_frames get the same phase bit for bit.
            const std::int64_t p = loop_frames_;
            const std::int64_t f = ((frame_number % p) + p) % p;
            phase = two_pi * double((cycles_[i] % p) * f % p) / double(p);
        } else {
            phase = omega_[i] * t;
        }
        // Reduced in double, evaluated in single precision: the samples are floats anyway.
        const float reduced = float(phase - two_pi * std::nearbyint(phase / two_pi));
        const std::complex<float> turn(std::cos(reduced), std::sin(reduced));
        // h0(k) e^{-iωt} runs along +k.
        const std::complex<float> h = plus_[i] * std::conj(turn) + minus_[i] * turn;
        spectrum_[i][0] = h.real();
        spectrum_[i][1] = h.imag();
    }
    fftwf_execute(plan_);
    return std::vector<float>(heights_, heights_ + std::size_t(n_) * n_);
}

} // namespace zel::tools
