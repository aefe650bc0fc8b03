// First-order low-pass filter with a per-sample time step.
//
// Used where samples arrive at an irregular rate (controller inputs, sensor
// front ends): each apply() takes the time since the previous sample and
// recomputes the coefficient alpha = dt/(dt + 1/(2 pi cutoff)). A zero
// cutoff makes the filter a pass-through. T is float or a vector type with
// +, - and multiplication by a float; vectors are filtered per component.
//
// Value object owned by its user; not locked, used by one thread.
#pragma once

#include <cmath>

#include "core/control/HK_ControlSupport.hpp"
#include "core/filter/FilterSample.hpp"

template <class T> class LowPassFilter {
public:
    // A pass-through filter (cutoff 0); output zero until the first sample.
    LowPassFilter() : _cutoff_hz(0.0f), _output(), _alpha(1.0f), _initialised(false) {}

    // A filter with the given cutoff in Hz (0 = pass-through).
    explicit LowPassFilter(float cutoff_hz)
        : _cutoff_hz(cutoff_hz), _output(), _alpha(1.0f), _initialised(false)
    {
    }

    // Filters one sample taken dt_s seconds after the previous one and
    // returns the new output.
    // - A non-finite sample raises "invalid arguments" and is dropped: the
    //   previous output is returned and the state kept.
    // - A negative or non-finite cutoff or dt raises "invalid arguments";
    //   the sample becomes the output and is returned.
    // - An output that overflows to infinity restarts the filter from the
    //   sample.
    // - Cutoff 0: the sample is returned (pass-through).
    // - dt 0: the previous output is returned unchanged.
    // - The first sample after construction or reset() becomes the output.
    T apply(const T &sample, float dt_s)
    {
        if (!sample_is_finite(sample)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            return _output;
        }
        if (!std::isfinite(_cutoff_hz) || !std::isfinite(dt_s) || is_negative(_cutoff_hz) ||
            is_negative(dt_s)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            _output = sample;
            return _output;
        }
        if (is_zero(_cutoff_hz)) {
            _output = sample;
            return _output;
        }
        if (is_zero(dt_s)) {
            return _output;
        }
        const float rc_s = 1.0f / (2.0f * HK_PI * _cutoff_hz);
        _alpha = HK_CONSTRAIN_FLOAT(dt_s / (dt_s + rc_s), 0.0f, 1.0f);
        if (!_initialised) {
            _output = sample;
            _initialised = true;
        } else {
            _output += (sample - _output) * _alpha;
            if (!sample_is_finite(_output)) {
                _output = sample;
            }
        }
        return _output;
    }

    // Sets the cutoff in Hz; takes effect at the next apply().
    void set_cutoff_frequency(float cutoff_hz) { _cutoff_hz = cutoff_hz; }
    float get_cutoff_freq() const { return _cutoff_hz; }

    // The coefficient of the last filtering step (1 before the first).
    float get_alpha() const { return _alpha; }

    // Sets the output to `value` and marks the filter started, so the next
    // sample is blended with it.
    void reset(const T &value)
    {
        _output = value;
        _initialised = true;
    }

    // Forgets the output: the next sample becomes the output.
    void reset() { _initialised = false; }

    const T &get() const { return _output; }

private:
    float _cutoff_hz;
    T _output;
    float _alpha;
    bool _initialised;
};
