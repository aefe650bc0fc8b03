#pragma once
// HK_NotchTarget: one harmonic notch of the inertial front end as the
// vehicle's frequency tracking sees it: its settings, the centre
// frequency (or per-motor frequencies) to apply, and its inactive flag (an
// inactive notch's filters are reset instead of applied).
//
// Context: main thread.

#include "core/filter/HarmonicNotchFilterParams.hpp"

#include <cstdint>

class HK_NotchTarget {
public:
    virtual const HarmonicNotchFilterParams &params() const = 0;
    // One centre frequency for every harmonic, Hz.
    virtual void update_freq_hz(float freq_hz) = 0;
    // One centre frequency per motor, Hz; count of them.
    virtual void update_frequencies_hz(uint8_t num_freqs, const float *freqs_hz) = 0;
    virtual void set_inactive(bool inactive) = 0;

protected:
    ~HK_NotchTarget() = default;
};
