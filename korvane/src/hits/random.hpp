// Counter-based random streams: one independent stream per (seed, event), the
// same on every platform and compiler.
#pragma once

#include <cstdint>

namespace korvane {

// The 64-bit finaliser of the splitmix64 generator.
inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// splitmix64 over a state derived from the seed and a stream number.
struct SplitMix64 {
    std::uint64_t state;

    SplitMix64(std::uint64_t seed, std::uint64_t stream)
        : state(mix64(mix64(seed) ^ mix64(stream + 0x9e3779b97f4a7c15ULL))) {}

    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15ULL;
        return mix64(state);
    }

    // Uniform in [0, bound) for bound >= 1: multiply-shift with rejection of
    // the biased low products, exact for every bound.
    std::uint64_t below(std::uint64_t bound) {
        unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
        std::uint64_t low = static_cast<std::uint64_t>(product);
        if (low < bound) {
            const std::uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                product = static_cast<unsigned __int128>(next()) * bound;
                low = static_cast<std::uint64_t>(product);
            }
        }
        return static_cast<std::uint64_t>(product >> 64);
    }
};

}  // namespace korvane
