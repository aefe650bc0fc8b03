#include "core/filter/DerivativeFilter.hpp"

#include <cmath>

void DerivativeFilter::update(float sample, uint32_t timestamp)
{
    const uint8_t newest = uint8_t((_sample_index + SIZE - 1) % SIZE);
    if (_timestamps[newest] == timestamp) {
        return;
    }
    _samples[_sample_index] = sample;
    _timestamps[_sample_index] = timestamp;
    _sample_index = uint8_t((_sample_index + 1) % SIZE);
    if (_sample_count < SIZE) {
        _sample_count++;
    }
    _new_data = true;
}

float DerivativeFilter::slope()
{
    if (!_new_data) {
        return _last_slope;
    }
    float result = 0.0f;
    // Counting the samples (rather than comparing the last two timestamp
    // slots, which differ once six are held) keeps the slope at 0 until
    // all seven places of the differentiator are filled.
    if (_sample_count == SIZE) {
        // k places from the middle sample: k = -3 is the oldest.
        auto f = [this](int k) { return _samples[(_sample_index + 3 + k + SIZE) % SIZE]; };
        auto x = [this](int k) { return _timestamps[(_sample_index + 3 + k + SIZE) % SIZE]; };
        auto span = [&](int k) { return float(uint32_t(x(k) - x(-k))); };
        result = (10.0f * (f(1) - f(-1)) / span(1) + 16.0f * (f(2) - f(-2)) / span(2) +
                  6.0f * (f(3) - f(-3)) / span(3)) /
                 32.0f;
    }
    if (!std::isfinite(result)) {
        result = 0.0f;
    }
    _new_data = false;
    _last_slope = result;
    return result;
}

void DerivativeFilter::reset()
{
    for (uint8_t i = 0; i < SIZE; i++) {
        _samples[i] = 0.0f;
    }
    _sample_index = 0;
    _sample_count = 0;
}
