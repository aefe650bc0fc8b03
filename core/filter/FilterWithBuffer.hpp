// Base of the filters that keep their last FILTER_SIZE samples: the buffer,
// the count of samples held and the interface every such filter offers.
//
// Value object owned by its user; not locked, used by one thread.
#pragma once

#include <cstdint>

template <class T, uint8_t FILTER_SIZE> class FilterWithBuffer {
public:
    static_assert(FILTER_SIZE > 0, "a buffered filter needs at least one sample");

    virtual ~FilterWithBuffer() = default;

    // Takes one sample and returns the filter's output.
    virtual T apply(T sample) = 0;
    // Empties the buffer.
    virtual void reset()
    {
        for (uint8_t i = 0; i < FILTER_SIZE; i++) {
            _samples[i] = T();
        }
        _sample_count = 0;
    }
    // The last output.
    virtual T get() const = 0;

protected:
    T _samples[FILTER_SIZE] = {};
    uint8_t _sample_count = 0; // 0 to FILTER_SIZE
};
