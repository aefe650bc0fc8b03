/*
 * Reduces whichever signal strength source the type parameter selects to one 0..1 value.
 * read_receiver_rssi() picks the reader; the voltage and pulse readers pass their raw value
 * through scale_and_constrain() with the limits from the parameters, while the telemetry radio's
 * value is passed on as it comes. Parameters are read on each call, so a changed type, pin or
 * limit counts from the next reading. Only the PWM reader keeps state between calls.
 */
#include "io/rssi/HK_RSSI.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "hal/HK_HAL_System.hpp"

HK_RSSI *HK_RSSI::_singleton = nullptr;

// The extra element is the closing entry with an empty name and type HK_PARAM_NONE.
const HK_Param::GroupInfo HK_RSSI::Params::var_info[HK_RSSI::Params::NUM_PARAMS + 1] = {
    {"TYPE", offsetof(Params, type), {0.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"ANA_PIN", offsetof(Params, analog_pin), {-1.0f}, 0, 1, HK_PARAM_INT8},
    {"PIN_LOW", offsetof(Params, pin_low_v), {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"PIN_HIGH", offsetof(Params, pin_high_v), {5.0f}, 0, 3, HK_PARAM_FLOAT},
    {"CHANNEL", offsetof(Params, channel), {0.0f}, 0, 4, HK_PARAM_INT8},
    {"CHAN_LOW", offsetof(Params, chan_low_us), {1000.0f}, 0, 5, HK_PARAM_INT16},
    {"CHAN_HIGH", offsetof(Params, chan_high_us), {2000.0f}, 0, 6, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

namespace HK {
HK_RSSI *rssi()
{
    return HK_RSSI::get_singleton();
}
} // namespace HK

HK_RSSI::HK_RSSI(Sources &sources) : _sources(sources)
{
    HK_Param::setup_object_defaults(&_params, Params::var_info);
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many RSSI sensors");
    }
    _singleton = this;
}

HK_RSSI::~HK_RSSI()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_RSSI::init() {}

float HK_RSSI::scale_and_constrain(float value, float low, float high)
{
    const float range = fabsf(high - low);
    // Equal ends would divide by zero below, so they read as no signal.
    if (range < FLT_EPSILON) {
        return 0.0f;
    }
    float lower = low;
    if (high < low) {
        // Inverted: constrain to the range, then measure from the high end.
        if (value > low) {
            value = low;
        } else if (value < high) {
            value = high;
        }
        // With low 5 and high 0, a value of 1 becomes 0 + |1 - 5| = 4, and 4 / 5 gives 0.8.
        // Without the clamp above, a value of 6 would fold back to 1 and read 0.2 instead of 0.
        value = high + fabsf(value - low);
        lower = high;
    }
    float r = (value - lower) / range;
    if (r < 0.0f) {
        r = 0.0f;
    } else if (r > 1.0f) {
        r = 1.0f;
    }
    return r;
}

float HK_RSSI::read_pin_rssi()
{
    const int8_t pin = _params.analog_pin.get();
    // The sign is tested before the cast, which would turn the default of -1 into pin 255. The pin
    // is set again on each read, so the source follows the parameter.
    if (pin < 0 || !_sources.analog_set_pin(uint8_t(pin))) {
        return 0.0f;
    }
    return scale_and_constrain(_sources.analog_voltage_average(), _params.pin_low_v.get(),
                               _params.pin_high_v.get());
}

float HK_RSSI::read_channel_rssi()
{
    uint16_t pulse_us = 0;
    const int8_t ch = _params.channel.get();
    if (ch <= 0 || !_sources.channel_pulse_us(uint8_t(ch), pulse_us)) {
        return 0.0f;
    }
    return scale_and_constrain(float(pulse_us), float(_params.chan_low_us.get()),
                               float(_params.chan_high_us.get()));
}

float HK_RSSI::read_pwm_pin_rssi()
{
    if (!_sources.pwm_set_pin(_params.analog_pin.get())) {
        return 0.0f;
    }
    const uint32_t now_ms = _sources.millis();
    const uint16_t width_us = _sources.pwm_width_us();
    // A width of 0 means no new pulse since the previous read, which is normal when reads come
    // faster than pulses. The last value is then kept until it is more than PWM_TIMEOUT_MS old.
    if (width_us != 0) {
        _pwm_rssi = scale_and_constrain(float(width_us), float(_params.chan_low_us.get()),
                                        float(_params.chan_high_us.get()));
        _pwm_last_ms = now_ms;
        return _pwm_rssi;
    }
    // A signal that stops is a signal lost, not one frozen at its last value.
    if (now_ms - _pwm_last_ms > PWM_TIMEOUT_MS) {
        _pwm_rssi = 0.0f;
    }
    return _pwm_rssi;
}

float HK_RSSI::read_receiver_rssi()
{
    switch (_params.type.get()) {
    case TYPE_ANALOG_PIN:
        return read_pin_rssi();
    case TYPE_RC_CHANNEL:
        return read_channel_rssi();
    case TYPE_RECEIVER: {
        const int16_t r = _sources.receiver_rssi();
        // The 0..255 report becomes 0..1: 51 gives 0.2, 255 gives 1, and -1, meaning no report,
        // gives 0.
        return r < 0 ? 0.0f : float(r > 255 ? 255 : r) * (1.0f / 255.0f);
    }
    case TYPE_PWM_PIN:
        return read_pwm_pin_rssi();
    case TYPE_TELEMETRY_RADIO:
        return _sources.telemetry_radio_rssi();
    default:
        return 0.0f;
    }
}

int16_t HK_RSSI::read_receiver_link_quality()
{
    return _params.type.get() == TYPE_RECEIVER ? _sources.receiver_link_quality() : int16_t(-1);
}
