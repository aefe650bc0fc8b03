// Notch (band-stop) biquad filter, for removing one vibration frequency
// from gyro data.
//
// The attenuation A and quality Q come from calculate_A_and_Q(); a tracked
// centre frequency is re-initialised every loop, and to keep the filter
// from ringing a re-initialisation moves the centre by at most 5 % per
// call. The filter runs in direct form I, so coefficients can change
// between samples without disturbing the stored history. T is float or a
// vector type with +, - and multiplication by a float.
//
// Value object owned by its user (usually a HarmonicNotchFilter bank); not
// locked. An all-zero object is a valid, uninitialised (pass-through)
// filter, which the bank relies on when it allocates zero-filled arrays.
#pragma once

#include <cmath>

#include "core/control/HK_ControlSupport.hpp"
#include "core/filter/FilterSample.hpp"

template <class T> class NotchFilter {
public:
    NotchFilter()
        : _initialised(false), _need_reset(false), _b0(0.0f), _b1(0.0f), _b2(0.0f), _a1(0.0f),
          _a2(0.0f), _centre_freq_hz(0.0f), _sample_freq_hz(0.0f), _ntchsig1(), _ntchsig2(),
          _signal1(), _signal2()
    {
    }

    // Attenuation A (linear, 10^(-attenuation_db/40)) and quality Q for a
    // notch of the given centre and bandwidth. Q is 0 (which leaves a notch
    // a pass-through) when the centre is not above half the bandwidth. A
    // zero, negative or non-finite bandwidth (which would give an infinite
    // or negative Q), or a non-finite centre or attenuation, raises
    // "invalid arguments" and gives A 1 and Q 0.
    static void calculate_A_and_Q(float centre_freq_hz, float bandwidth_hz, float attenuation_db,
                                  float &A, float &Q)
    {
        if (!std::isfinite(centre_freq_hz) || !std::isfinite(bandwidth_hz) ||
            !std::isfinite(attenuation_db) || !is_positive(bandwidth_hz)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            A = 1.0f;
            Q = 0.0f;
            return;
        }
        A = powf(10.0f, -attenuation_db / 40.0f);
        if (centre_freq_hz > 0.5f * bandwidth_hz) {
            const float octaves =
                log2f(centre_freq_hz / (centre_freq_hz - bandwidth_hz * 0.5f)) * 2.0f;
            const float two_pow = powf(2.0f, octaves);
            Q = sqrtf(two_pow) / (two_pow - 1.0f);
            if (!std::isfinite(Q)) {
                HK_INTERNAL_ERROR(invalid_arguments);
                Q = 0.0f;
            }
        } else {
            Q = 0.0f;
        }
    }

    // Designs the notch for samples at sample_hz around centre_hz. Once
    // initialised, a call with the same centre and rate changes nothing,
    // and unless a reset is pending the centre moves at most 5 % from the
    // stored one. A centre below FLT_EPSILON or at or above half the rate,
    // or Q not positive, leaves the filter a pass-through; a centre at or
    // above half a positive rate, or a non-finite argument, also raises
    // "invalid arguments".
    void init_with_A_and_Q(float sample_hz, float centre_hz, float A, float Q)
    {
        if (!std::isfinite(sample_hz) || !std::isfinite(centre_hz) || !std::isfinite(A) ||
            !std::isfinite(Q)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            _initialised = false;
            return;
        }
        if (_initialised) {
            if (is_equal(centre_hz, _centre_freq_hz) && is_equal(sample_hz, _sample_freq_hz)) {
                return;
            }
            if (!_need_reset && !is_zero(_centre_freq_hz)) {
                centre_hz = HK_CONSTRAIN_FLOAT(centre_hz, _centre_freq_hz * 0.95f,
                                               _centre_freq_hz * 1.0526316f);
            }
        }
        if (is_positive(centre_hz) && centre_hz >= 0.5f * sample_hz) {
            HK_INTERNAL_ERROR(invalid_arguments);
        }
        if (centre_hz >= FLT_EPSILON && centre_hz < 0.5f * sample_hz && Q > 0.0f) {
            const float omega = 2.0f * HK_PI * centre_hz / sample_hz;
            const float alpha = sinf(omega) / (2.0f * Q);
            const float n = 1.0f / (1.0f + alpha);
            const float A_sq = A * A;
            _b0 = (1.0f + alpha * A_sq) * n;
            _b1 = -2.0f * cosf(omega) * n;
            _b2 = (1.0f - alpha * A_sq) * n;
            _a1 = _b1;
            _a2 = (1.0f - alpha) * n;
            _centre_freq_hz = centre_hz;
            _sample_freq_hz = sample_hz;
            _initialised = true;
        } else {
            _initialised = false;
        }
    }

    // Filters one sample. While uninitialised or with a reset pending the
    // history is filled with the sample, the reset is cleared and the
    // sample is returned. A non-finite sample raises "invalid arguments"
    // and is dropped (the last output is returned, the history kept); an
    // output that overflows to infinity restarts the history from the
    // sample.
    T apply(const T &sample)
    {
        if (!sample_is_finite(sample)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            return _signal1;
        }
        if (!_initialised || _need_reset) {
            restart(sample);
            return sample;
        }
        const T output =
            sample * _b0 + _ntchsig1 * _b1 + _ntchsig2 * _b2 - _signal1 * _a1 - _signal2 * _a2;
        if (!sample_is_finite(output)) {
            restart(sample);
            return sample;
        }
        _ntchsig2 = _ntchsig1;
        _ntchsig1 = sample;
        _signal2 = _signal1;
        _signal1 = output;
        return output;
    }

    // Refills the history from the next sample and lets the next
    // init_with_A_and_Q() jump straight to its centre.
    void reset() { _need_reset = true; }

    bool initialised() const { return _initialised; }
    float centre_freq_hz() const { return _centre_freq_hz; }
    float sample_freq_hz() const { return _sample_freq_hz; }

private:
    // Fills the history with `sample` and clears a pending reset.
    void restart(const T &sample)
    {
        _ntchsig1 = sample;
        _ntchsig2 = sample;
        _signal1 = sample;
        _signal2 = sample;
        _need_reset = false;
    }

    bool _initialised;
    bool _need_reset;
    float _b0, _b1, _b2, _a1, _a2;
    float _centre_freq_hz;
    float _sample_freq_hz;
    T _ntchsig1, _ntchsig2; // the two previous inputs
    T _signal1, _signal2;   // the two previous outputs
};
