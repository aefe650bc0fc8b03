/*
 * Collects values for one pin and returns their mean. _add_value() grows the sums, read_average()
 * turns them into _value and _value_ratiometric and clears them, and set_pin() discards everything
 * so that readings of two pins never mix.
 */
#include "board_port/AnalogSource.hpp"

namespace ChibiOS {

namespace {

constexpr float ADC_SCALE = 3.3f / 4096.0f;   // volts per count on the ADC pins
constexpr float OTHER_SCALE = 3.3f / 4095.0f; // any other pin
constexpr uint8_t SUM_LIMIT = 254;            // halve both sums at this count

} // namespace

float AnalogSource::pin_scale() const
{
    switch (_pin) {
    case 10:
    case 11:
    case 12:
    case 15:
        return ADC_SCALE;
    default:
        return OTHER_SCALE;
    }
}

float AnalogSource::read_average()
{
    _semaphore.take_blocking();
    // With nothing new since the last read, the previous average is returned again.
    if (_sum_count > 0) {
        _value = _sum_value / float(_sum_count);
        _value_ratiometric = _sum_ratiometric / float(_sum_count);
        _sum_value = 0.0f;
        _sum_ratiometric = 0.0f;
        _sum_count = 0;
    }
    const float v = _value;
    _semaphore.give();
    return v;
}

float AnalogSource::voltage_average_ratiometric()
{
    (void)read_average();
    // The read_average() call refreshes _value_ratiometric, and also uses up the sums for other
    // readers.
    return pin_scale() * _value_ratiometric;
}

bool AnalogSource::set_pin(uint8_t pin)
{
    if (pin == PIN_NONE) {
        return false;
    }
    if (pin == _pin) {
        return true;
    }
    switch (pin) {
    case 10:
    case 11:
    case 12:
    case 15:
    case PIN_RSSI:
        break;
    default:
        return false;
    }
    _semaphore.take_blocking();
    _pin = pin;
    _sum_value = 0.0f;
    _sum_ratiometric = 0.0f;
    _sum_count = 0;
    _latest_value = 0.0f;
    _value = 0.0f;
    _value_ratiometric = 0.0f;
    _semaphore.give();
    return true;
}

void AnalogSource::_add_value(float v, float vcc)
{
    _semaphore.take_blocking();
    _latest_value = v;
    _sum_value += v;
    // With v = 1000 and vcc = 4.0 this adds 1250; the 3 V limit also avoids dividing by zero.
    _sum_ratiometric += vcc < 3.0f ? v : v * 5.0f / vcc;
    _sum_count++;
    // Halving sums and count together keeps the mean and stops the uint8_t count from wrapping:
    // 254000 / 254 becomes 127000 / 127, still 1000.
    if (_sum_count == SUM_LIMIT) {
        _sum_value /= 2.0f;
        _sum_ratiometric /= 2.0f;
        _sum_count = SUM_LIMIT / 2;
    }
    _semaphore.give();
}

} // namespace ChibiOS
