// Second-order (biquad Butterworth) low-pass filter at a fixed sample rate.
//
// For samples at a steady rate (IMU, barometer): the coefficients are
// computed once by set_cutoff_frequency() and each apply() is five
// multiply-adds in direct form II. The cutoff is held at or below 0.4 of
// the sample rate, where the bilinear transform is still well behaved.
// T is float or a vector type with +, - and multiplication by a float.
//
// Value object owned by its user; not locked, used by one thread.
#pragma once

#include <cmath>

#include "core/control/HK_ControlSupport.hpp"
#include "core/filter/FilterSample.hpp"

template <class T> class LowPassFilter2p {
public:
    // The coefficients of one design, shared by the float and vector forms.
    struct Params {
        float cutoff_freq;
        float sample_freq;
        float a1;
        float a2;
        float b0;
        float b1;
        float b2;
    };

    // A pass-through filter until set_cutoff_frequency() is called.
    LowPassFilter2p() : _params(), _delay_1(), _delay_2(), _output(), _initialised(false) {}

    LowPassFilter2p(float sample_hz, float cutoff_hz) : LowPassFilter2p()
    {
        set_cutoff_frequency(sample_hz, cutoff_hz);
    }

    // Designs the filter for samples at sample_hz with the given cutoff,
    // which is lowered to 0.4·sample_hz when above it. A cutoff below
    // FLT_EPSILON leaves the filter a pass-through. A negative or
    // non-finite rate or cutoff, or a sample rate at or below a positive
    // cutoff, raises "invalid arguments"; the bad rate or cutoff then makes
    // the filter a pass-through, the low rate is still met by the clamp.
    // Takes effect at the next apply(). A started filter keeps its state
    // in the new design's scale: the delay line is multiplied by the ratio
    // of the two designs' DC scales (1 / (1 + a1 + a2)), so a constant
    // input stays constant across a change, a redesign with the same
    // parameters changes nothing, and a filter in mid-response carries on
    // from where it was. A filter that was a pass-through starts from its
    // last output.
    void set_cutoff_frequency(float sample_hz, float cutoff_hz)
    {
        if (!std::isfinite(sample_hz) || !std::isfinite(cutoff_hz) || is_negative(sample_hz) ||
            is_negative(cutoff_hz)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            _params.sample_freq = 0.0f;
            _params.cutoff_freq = 0.0f;
            return;
        }
        if (is_positive(cutoff_hz) && sample_hz <= cutoff_hz) {
            HK_INTERNAL_ERROR(invalid_arguments);
        }
        const bool was_filtering =
            _params.cutoff_freq >= FLT_EPSILON && _params.sample_freq >= FLT_EPSILON;
        const float old_dc_den = 1.0f + _params.a1 + _params.a2;
        _params.sample_freq = sample_hz;
        _params.cutoff_freq = fminf(cutoff_hz, 0.4f * sample_hz);
        if (_params.cutoff_freq < FLT_EPSILON) {
            return;
        }
        const float fr = sample_hz / _params.cutoff_freq;
        const float ohm = tanf(HK_PI / fr);
        const float ohm_sq = ohm * ohm;
        const float root2 = 1.4142135f;
        const float c = 1.0f + root2 * ohm + ohm_sq;
        _params.b0 = ohm_sq / c;
        _params.b1 = 2.0f * _params.b0;
        _params.b2 = _params.b0;
        _params.a1 = 2.0f * (ohm_sq - 1.0f) / c;
        _params.a2 = (1.0f - root2 * ohm + ohm_sq) / c;
        if (_initialised) {
            // The delay line of the old design would read as a different
            // (often far larger) value through the new coefficients.
            const float new_dc_den = 1.0f + _params.a1 + _params.a2;
            if (was_filtering) {
                const float scale = old_dc_den / new_dc_den;
                _delay_1 = _delay_1 * scale;
                _delay_2 = _delay_2 * scale;
            } else {
                _delay_1 = _output / new_dc_den;
                _delay_2 = _delay_1;
            }
        }
    }

    // Filters one sample and returns the output. Pass-through while the
    // cutoff or sample rate is below FLT_EPSILON. The first sample after
    // construction or reset() starts the delay line in the steady state of
    // that sample, so a constant input gives a constant output at once.
    // A non-finite sample raises "invalid arguments" and is dropped (the
    // last output is returned, the state kept); a state that overflows to
    // infinity restarts the filter from the sample.
    T apply(const T &sample)
    {
        if (!sample_is_finite(sample)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            return _output;
        }
        if (_params.cutoff_freq < FLT_EPSILON || _params.sample_freq < FLT_EPSILON) {
            _output = sample;
            return sample;
        }
        if (!_initialised) {
            start(sample);
        }
        const T delay_0 = sample - _delay_1 * _params.a1 - _delay_2 * _params.a2;
        const T output = delay_0 * _params.b0 + _delay_1 * _params.b1 + _delay_2 * _params.b2;
        if (!sample_is_finite(output) || !sample_is_finite(delay_0)) {
            start(sample);
            _output = sample;
            return sample;
        }
        _delay_2 = _delay_1;
        _delay_1 = delay_0;
        _output = output;
        return output;
    }

    // Restarts the filter from the next sample (the delay line is refilled).
    void reset() { _initialised = false; }

    float get_cutoff_freq() const { return _params.cutoff_freq; }
    float get_sample_freq() const { return _params.sample_freq; }
    const Params &get_params() const { return _params; }

private:
    // The delay line in the steady state of a constant `sample`.
    void start(const T &sample)
    {
        _delay_1 = sample / (1.0f + _params.a1 + _params.a2);
        _delay_2 = _delay_1;
        _initialised = true;
    }

    Params _params;
    T _delay_1;
    T _delay_2;
    T _output; // the last output (or pass-through sample)
    bool _initialised;
};
