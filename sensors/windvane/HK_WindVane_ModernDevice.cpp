/*
 * Converts a hot-wire sensor's averaged voltage into wind speed, with a correction for air
 * temperature. update_speed() reads the temperature first, then the wind pin, and keeps the wind
 * voltage; calibrate() later saves that same voltage as the zero-wind offset that update_speed()
 * subtracts.
 */
#include "sensors/windvane/HK_WindVane_ModernDevice.hpp"

#include "hal/AnalogIn.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

#include <cfloat>
#include <cmath>

namespace {
constexpr uint8_t NO_PIN = 255;
// The temperature pin: 0.4 V at 0 °C, 19.5 mV per °C, used within 10..40.
constexpr float TEMP_V_AT_0C = 0.4f;
constexpr float TEMP_V_PER_C = 0.0195f;
constexpr float TEMP_MIN_C = 10.0f;
constexpr float TEMP_MAX_C = 40.0f;
constexpr float TEMP_DEFAULT_C = 28.0f;
} // namespace

HK_WindVane_ModernDevice::HK_WindVane_ModernDevice(HK_WindVane &frontend)
    : HK_WindVane_Backend(frontend)
{
    if (hal.analogin != nullptr) {
        _speed_source = hal.analogin->channel(NO_PIN);
        _temp_source = hal.analogin->channel(NO_PIN);
    }
}

// A voltage below the zero counts as calm. The base must not be negative, as powf with a
// fractional exponent would return NaN.
float HK_WindVane_ModernDevice::speed_of(float d_v, float temperature_c)
{
    if (d_v <= -FLT_EPSILON) {
        d_v = 0.0f;
    }
    // The maker's fit of the rev. P sensor.
    return 24.254896f * powf(fmaxf(d_v, 0.0f) / powf(temperature_c, 0.115157f), 3.009364f);
}

void HK_WindVane_ModernDevice::update_speed()
{
    if (_speed_source == nullptr || _temp_source == nullptr) {
        return;
    }
    float temperature_c = TEMP_DEFAULT_C;
    const float temp_pin = _frontend._speed_sensor_temp_pin.get();
    // A pin setting of zero or below means no temperature sensor, and the default temperature
    // stands.
    if (temp_pin >= FLT_EPSILON) {
        if (!_temp_source->set_pin(uint8_t(temp_pin))) {
            return;
        }
        temperature_c = (_temp_source->voltage_average() - TEMP_V_AT_0C) / TEMP_V_PER_C;
        // For example, 0.985 V gives 0.585 / 0.0195 = 30 °C. The clamp also keeps the base of the
        // temperature power positive.
        temperature_c = fminf(fmaxf(temperature_c, TEMP_MIN_C), TEMP_MAX_C);
    }
    const uint8_t pin = uint8_t(_frontend._speed_sensor_speed_pin.get());
    if (!_speed_source->set_pin(pin)) {
        return;
    }
    _current_v = _speed_source->voltage_average();
    // Reached only once the source has accepted the pin, as pin_read_before() requires.
    _have_reading = pin_read_before(pin);
    _frontend.set_raw_speed_m_s(
        speed_of(_current_v - _frontend._speed_sensor_voltage_offset.get(), temperature_c));
}

void HK_WindVane_ModernDevice::calibrate()
{
    if (!_have_reading) {
        return; // pending until a cycle has read the pin
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "WindVane: rev P. zero wind voltage offset set to %.1f",
                                 double(_current_v));
    _frontend._speed_sensor_voltage_offset.set_and_save(_current_v);
    _frontend._calibration.set_and_save(0);
}
