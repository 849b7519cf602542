// splitmix64: a small generator whose sequence is the same on every platform
// and standard library, so that a seed replays the same random faults of the
// simulated storage and the same data of simctl's load.  Header only: the
// storage uses it without linking the rest of the machine library.
#pragma once

#include <cstdint>

namespace simmachine {

inline constexpr uint64_t kSplitMix64Gamma = 0x9E3779B97F4A7C15ULL;

// The value that follows state x; also a sound 64-bit mix of x on its own.
constexpr uint64_t SplitMix64(uint64_t x) {
    uint64_t z = x + kSplitMix64Gamma;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Steps *state and returns the value of that step.
constexpr uint64_t SplitMix64Next(uint64_t* state) {
    const uint64_t value = SplitMix64(*state);
    *state += kSplitMix64Gamma;
    return value;
}

} // namespace simmachine
