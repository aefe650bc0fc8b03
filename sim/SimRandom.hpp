// The simulator's source of randomness: a seeded generator whose sequence
// is the same on every machine and standard library, so a run repeats
// exactly from its seed.
//
// 64-bit Mersenne Twister (fully specified by the C++ standard), with its
// own conversion to uniform and normal numbers (the standard
// distributions are not specified bit for bit).
#pragma once

#include <cstdint>
#include <random>

namespace sim {

class SimRandom {
public:
    explicit SimRandom(uint64_t seed) : _engine(seed) {}

    // Uniform in [0, 1), 53 random bits.
    double uniform();

    // Standard normal (mean 0, deviation 1), Box-Muller.
    double normal();

private:
    std::mt19937_64 _engine;
    double _spare = 0.0;
    bool _have_spare = false;
};

} // namespace sim
