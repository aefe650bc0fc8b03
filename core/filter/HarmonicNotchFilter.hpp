// A bank of notch filters at harmonics of one or more tracked frequencies,
// for removing motor and propeller vibration from gyro data.
//
// The owner sizes the bank once at start-up with allocate_filters() (one
// notch per tracked source, selected harmonic and composite notch), sets
// the design with init() and then calls update() with the tracked
// frequencies every loop; apply() runs a sample through the notches in
// use. Harmonics at or above 0.48 of the sample rate are skipped. A double
// or triple composite notch places extra notches at ±spread around each
// harmonic to widen the stop band. When more tracked frequencies appear
// than the bank was sized for, it grows once (expand_filter_count).
//
// Owns its notch array (heap, zero-filled); not copyable. Not locked: the
// inertial front end runs it in the sensor's bus thread under the
// sensor's lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "core/control/HK_ControlSupport.hpp"
#include "core/filter/NotchFilter.hpp"

template <class T> class HarmonicNotchFilter {
public:
    // Harmonics considered: bit i of the mask selects harmonic i + 1.
    static constexpr uint8_t MAX_HARMONICS = 16;
    // Composite notches per harmonic: 1 single, 2 double, 3 triple.
    static constexpr uint8_t MAX_COMPOSITE = 3;

    HarmonicNotchFilter() = default;
    HarmonicNotchFilter(const HarmonicNotchFilter &) = delete;
    HarmonicNotchFilter &operator=(const HarmonicNotchFilter &) = delete;
    ~HarmonicNotchFilter() { HK_ControlSupport::release(_filters); }

    // Sizes the bank for num_notches tracked sources, the harmonics of the
    // bitmask and `composite` notches per harmonic (at most 3). No array
    // when the product is zero. On allocation failure the bank has no
    // filters (pass-through) and "Failed to allocate %u bytes for notch
    // filter" is sent with the requested size. Init only.
    void allocate_filters(uint8_t num_notches, uint32_t harmonics, uint8_t composite)
    {
        HK_ControlSupport::release(_filters);
        _filters = nullptr;
        _num_filters = 0;
        _num_enabled_filters = 0;
        _composite_notches = composite < MAX_COMPOSITE ? composite : MAX_COMPOSITE;
        _harmonics = harmonics;
        _num_harmonics = count_bits(harmonics);
        const uint32_t count = uint32_t(num_notches) * _composite_notches * _num_harmonics;
        if (count == 0) {
            return;
        }
        const size_t bytes = sizeof(NotchFilter<T>) * count;
        _filters = static_cast<NotchFilter<T> *>(HK_ControlSupport::alloc_zeroed(bytes));
        if (_filters == nullptr) {
            HK_ControlSupport::send_text_error("Failed to allocate %u bytes for notch filter",
                                               uint32_t(bytes));
            return;
        }
        construct(0, count);
        _num_filters = uint16_t(count);
    }

    // Grows the bank to `total` notches, keeping the existing ones. Once a
    // growth has failed none is tried again (the old bank stays in use).
    void expand_filter_count(uint16_t total)
    {
        if (_alloc_has_failed || total <= _num_filters) {
            return;
        }
        NotchFilter<T> *grown = static_cast<NotchFilter<T> *>(
            HK_ControlSupport::alloc_zeroed(sizeof(NotchFilter<T>) * total));
        if (grown == nullptr) {
            _alloc_has_failed = true;
            return;
        }
        if (_filters != nullptr) {
            memcpy(static_cast<void *>(grown), static_cast<const void *>(_filters),
                   sizeof(NotchFilter<T>) * _num_filters);
        }
        HK_ControlSupport::release(_filters);
        _filters = grown;
        construct(_num_filters, total);
        _num_filters = total;
    }

    // Sets the design: sample rate, base centre (held within 0.52·bandwidth
    // and 0.48·sample rate), bandwidth and attenuation, then places the
    // notches for centre_hz. Nothing without an array or with a zero or NaN
    // sample rate. A negative or infinite sample rate, or a bandwidth that
    // is not positive and finite, or a non-finite attenuation, raises
    // "invalid arguments" and leaves the bank as it was.
    void init(float sample_hz, float centre_hz, float bandwidth_hz, float attenuation_db)
    {
        if (_filters == nullptr || is_zero(sample_hz) || std::isnan(sample_hz)) {
            return;
        }
        if (!std::isfinite(sample_hz) || is_negative(sample_hz) || !std::isfinite(bandwidth_hz) ||
            !is_positive(bandwidth_hz) || !std::isfinite(attenuation_db)) {
            HK_INTERNAL_ERROR(invalid_arguments);
            return;
        }
        _sample_freq_hz = sample_hz;
        const float nyquist_limit = 0.48f * sample_hz;
        centre_hz = HK_CONSTRAIN_FLOAT(centre_hz, 0.52f * bandwidth_hz, nyquist_limit);
        _notch_spread = bandwidth_hz / (32.0f * centre_hz);
        NotchFilter<T>::calculate_A_and_Q(centre_hz, bandwidth_hz / _composite_notches,
                                          attenuation_db, _A, _Q);
        _initialised = true;
        update(centre_hz);
    }

    // Places the notches for one tracked frequency: each selected harmonic
    // below 0.48·sample rate gets its notch (or composite notches). Nothing
    // before init().
    void update(float centre_hz)
    {
        if (!_initialised) {
            return;
        }
        const float limit = 0.48f * _sample_freq_hz;
        centre_hz = HK_CONSTRAIN_FLOAT(centre_hz, 0.0f, limit);
        _num_enabled_filters = 0;
        for (uint8_t h = 1; h <= MAX_HARMONICS && _num_enabled_filters < _num_filters; h++) {
            if ((_harmonics & (1UL << (h - 1))) != 0) {
                place_composite(h * centre_hz, limit);
            }
        }
    }

    // Places the notches for several tracked frequencies (one per motor,
    // say), harmonic by harmonic across the sources. Grows the bank when it
    // is too small for them. Nothing before init().
    void update(uint8_t num_centres, const float centres_hz[])
    {
        if (!_initialised) {
            return;
        }
        const uint32_t needed = uint32_t(num_centres) * _num_harmonics * _composite_notches;
        if (needed > _num_filters && needed <= UINT16_MAX) {
            expand_filter_count(uint16_t(needed));
        }
        const float limit = 0.48f * _sample_freq_hz;
        _num_enabled_filters = 0;
        const uint16_t steps = uint16_t(MAX_HARMONICS) * num_centres;
        for (uint16_t k = 0; k < steps && _num_enabled_filters < _num_filters; k++) {
            const uint8_t h = uint8_t(k / num_centres + 1);
            if ((_harmonics & (1UL << (h - 1))) == 0) {
                continue;
            }
            const float f = HK_CONSTRAIN_FLOAT(h * centres_hz[k % num_centres], 0.0f, limit);
            place_composite(f, limit);
        }
    }

    // Runs the sample through the notches in use; pass-through before
    // init().
    T apply(const T &sample)
    {
        if (!_initialised) {
            return sample;
        }
        T output = sample;
        for (uint16_t i = 0; i < _num_enabled_filters; i++) {
            output = _filters[i].apply(output);
        }
        return output;
    }

    // Marks every allocated notch for reset.
    void reset()
    {
        if (!_initialised) {
            return;
        }
        for (uint16_t i = 0; i < _num_filters; i++) {
            _filters[i].reset();
        }
    }

    uint16_t num_filters() const { return _num_filters; }
    uint16_t num_enabled_filters() const { return _num_enabled_filters; }
    uint8_t num_harmonics() const { return _num_harmonics; }
    bool initialised() const { return _initialised; }
    float notch_spread() const { return _notch_spread; }
    float A() const { return _A; }
    float Q() const { return _Q; }
    // The notch at `index` (below num_filters()), for inspection.
    const NotchFilter<T> &filter(uint16_t index) const { return _filters[index]; }

private:
    static uint8_t count_bits(uint32_t mask)
    {
        uint8_t n = 0;
        for (; mask != 0; mask &= mask - 1) {
            n++;
        }
        return n;
    }

    void construct(uint32_t from, uint32_t to)
    {
        for (uint32_t i = from; i < to; i++) {
            new (&_filters[i]) NotchFilter<T>();
        }
    }

    // The composite rule for one harmonic frequency f: a centre notch for
    // single and triple, two notches at f(1 ± spread) for double and
    // triple, each only below the limit and while notches remain.
    void place_composite(float f, float limit)
    {
        if (_composite_notches == 1 || _composite_notches == 3) {
            if (f < limit) {
                set_next(f);
            }
        }
        if (_composite_notches == 2 || _composite_notches == 3) {
            const float low = f * (1.0f - _notch_spread);
            const float high = f * (1.0f + _notch_spread);
            if (low < limit) {
                set_next(low);
            }
            if (high < limit) {
                set_next(high);
            }
        }
    }

    void set_next(float freq_hz)
    {
        if (_num_enabled_filters < _num_filters) {
            _filters[_num_enabled_filters].init_with_A_and_Q(_sample_freq_hz, freq_hz, _A, _Q);
            _num_enabled_filters++;
        }
    }

    NotchFilter<T> *_filters = nullptr;
    float _sample_freq_hz = 0.0f;
    float _notch_spread = 0.0f;
    float _A = 0.0f;
    float _Q = 0.0f;
    uint32_t _harmonics = 0;
    uint8_t _composite_notches = 0;
    uint16_t _num_filters = 0;
    uint8_t _num_harmonics = 0;
    uint16_t _num_enabled_filters = 0;
    bool _initialised = false;
    bool _alloc_has_failed = false;
};
