// Timestamped derivative filter over the last seven samples, for rates
// such as climb rate from barometric altitude.
//
// The slope is a smoothing differentiator: a weighted mean of the central
// differences across the seven samples (weights 10, 16 and 6 for the
// pairs 1, 2 and 3 places either side of the middle), each divided by its
// own time span, so uneven sample spacing is handled. Samples and
// timestamps are floats and 32-bit counters of any unit; the slope is in
// sample units per timestamp unit.
//
// Value object owned by its user; not locked, used by one thread.
#pragma once

#include <cstdint>

class DerivativeFilter {
public:
    static constexpr uint8_t SIZE = 7;

    DerivativeFilter() = default;

    // Stores a sample taken at `timestamp`. A timestamp equal to the
    // newest stored one is ignored (so is a first sample at timestamp 0,
    // which equals the empty buffer's).
    void update(float sample, uint32_t timestamp);

    // The slope over the stored samples; 0 until seven are held, and 0 for
    // a NaN or infinite result. Without new samples the last slope is
    // returned.
    float slope();

    // Clears the samples and the write position, so the slope is 0 again
    // until seven new samples are held; timestamps, the new-data flag and
    // the last slope are kept.
    void reset();

private:
    float _samples[SIZE] = {};
    uint32_t _timestamps[SIZE] = {};
    uint8_t _sample_index = 0; // the next slot, which holds the oldest sample
    uint8_t _sample_count = 0; // samples stored since construction or reset, at most SIZE
    bool _new_data = false;
    float _last_slope = 0.0f;
};
