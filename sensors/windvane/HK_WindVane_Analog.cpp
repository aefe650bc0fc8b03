/*
 * Turns a potentiometer's voltage into an apparent wind direction and learns the voltage range it
 * spans. The constructor takes an analog channel with no pin yet; update_direction() puts it on
 * the configured pin, stores the voltage and hands the front end an angle. calibrate() works on
 * that stored voltage, one step per call, so it depends on update_direction() having run.
 */
#include "sensors/windvane/HK_WindVane_Analog.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

#include <cmath>

namespace {
constexpr uint8_t NO_PIN = 255;
constexpr float DEG_TO_RAD = 0.017453292f;
} // namespace

HK_WindVane_Analog::HK_WindVane_Analog(HK_WindVane &frontend) : HK_WindVane_Backend(frontend)
{
    if (hal.analogin != nullptr) {
        _source = hal.analogin->channel(NO_PIN);
    }
}

void HK_WindVane_Analog::update_direction()
{
    const uint8_t pin = uint8_t(_frontend._dir_analog_pin.get());
    // A refused pin leaves the stored voltage and the front end's direction as they were.
    if (_source == nullptr || !_source->set_pin(pin)) {
        return;
    }
    _current_v = _source->voltage_latest();
    _have_reading = pin_read_before(pin);
    const float fraction =
        linear_interpolate(0.0f, 1.0f, _current_v, _frontend._dir_analog_volt_min.get(),
                           _frontend._dir_analog_volt_max.get());
    // With a dead zone of 20° and no offset, half the voltage range gives 0.5 * 340 = 170°.
    const float deg = fraction * (360.0f - _frontend._dir_analog_deadzone.get()) +
                      _frontend._dir_analog_bearing_offset.get();
    _frontend.set_raw_direction_rad(wrap_PI(deg * DEG_TO_RAD));
}

void HK_WindVane_Analog::calibrate()
{
    if (!_have_reading) {
        return; // pending until a cycle has read the pin
    }
    const uint32_t now = HK_HAL::millis();
    // Zero means no run is in progress. The first step seeds both extremes with the present
    // voltage, so the span grows from 0 V.
    if (_cal_start_ms == 0) {
        _cal_start_ms = now;
        _cal_min_v = _current_v;
        _cal_max_v = _current_v;
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "WindVane: Calibration started, rotate wind vane");
    }
    _cal_min_v = fminf(_cal_min_v, _current_v);
    _cal_max_v = fmaxf(_cal_max_v, _current_v);
    if (now - _cal_start_ms <= CAL_DURATION_MS) {
        return;
    }
    const float span_v = _cal_max_v - _cal_min_v;
    if (span_v >= CAL_MIN_SPAN_V) {
        _frontend._dir_analog_volt_max.set_and_save(_cal_max_v);
        _frontend._dir_analog_volt_min.set_and_save(_cal_min_v);
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "WindVane: Calibration complete (volt min:%.1f max:%1.f)",
                                     double(_cal_min_v), double(_cal_max_v));
    } else {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "WindVane: Calibration failed (volt diff %.1f below %.1f)",
                                     double(span_v), double(CAL_MIN_SPAN_V));
    }
    // The request is cleared after a failure too, so another attempt needs a new request.
    _frontend._calibration.set_and_save(0);
    _cal_start_ms = 0;
}
