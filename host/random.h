// Random numbers for the pixel samples: a hash of the seed, the frame and the
// pixel, so that what a pixel gets never depends on the thread that takes it.
#pragma once

#include <cstdint>

namespace zelray {

inline std::uint64_t mix(std::uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1), advancing `state`.
inline double unit_random(std::uint64_t &state)
{
    state = mix(state);
    return (double)(state >> 11) * (1.0 / 9007199254740992.0);
}

// The state pixel (x, y) of `frame` starts from.
inline std::uint64_t pixel_random_state(unsigned seed, int frame, int x, int y)
{
    return mix(mix(mix((std::uint64_t)seed) ^ (std::uint64_t)(std::uint32_t)frame) ^
               ((std::uint64_t)(std::uint32_t)y << 32 | (std::uint32_t)x));
}

}  // namespace zelray
