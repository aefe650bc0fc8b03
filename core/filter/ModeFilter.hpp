// Sorting filter over the last FILTER_SIZE samples that returns one
// element of the sorted buffer (the median with the default element), for
// rejecting spikes in rangefinder and similar readings.
//
// Once the buffer is full each new sample displaces either the highest or
// the lowest stored sample, alternating between the two, so that a run of
// outliers on one side cannot take over the buffer.
//
// Value object owned by its user; not locked, used by one thread.
#pragma once

#include <cstdint>

#include "core/filter/FilterWithBuffer.hpp"

template <class T, uint8_t FILTER_SIZE> class ModeFilter : public FilterWithBuffer<T, FILTER_SIZE> {
public:
    // return_element: the index in the sorted full buffer that is output;
    // an index past the end becomes the middle one.
    explicit ModeFilter(uint8_t return_element)
        : _return_element(return_element < FILTER_SIZE ? return_element : FILTER_SIZE / 2)
    {
    }

    // Inserts the sample in sorted position, dropping the highest or the
    // lowest sample (alternately, highest first) once the buffer is full,
    // and returns the element at the middle of the samples held while
    // filling, at the return element once full.
    T apply(T sample) override
    {
        isort(sample, _drop_high_sample);
        _drop_high_sample = !_drop_high_sample;
        return _output;
    }

    T get() const override { return _output; }

    // The sorted buffer, for inspection (sample_count() elements valid).
    const T *samples() const { return this->_samples; }
    uint8_t sample_count() const { return this->_sample_count; }

private:
    void isort(T sample, bool drop_high)
    {
        T *s = this->_samples;
        uint8_t &count = this->_sample_count;
        if (count < FILTER_SIZE) {
            // Not full: larger samples move up one place.
            uint8_t i = count;
            while (i > 0 && s[i - 1] > sample) {
                s[i] = s[i - 1];
                i--;
            }
            s[i] = sample;
            count++;
            _output = s[count / 2];
            return;
        }
        if (drop_high) {
            // Insert from the top; the highest sample falls off.
            uint8_t i = FILTER_SIZE - 1;
            while (i > 0 && s[i - 1] > sample) {
                s[i] = s[i - 1];
                i--;
            }
            s[i] = sample;
        } else {
            // Insert from the bottom; the lowest sample falls off.
            uint8_t i = 0;
            while (i < FILTER_SIZE - 1 && s[i + 1] < sample) {
                s[i] = s[i + 1];
                i++;
            }
            s[i] = sample;
        }
        _output = s[_return_element];
    }

    uint8_t _return_element;
    bool _drop_high_sample = true;
    T _output = T();
};
