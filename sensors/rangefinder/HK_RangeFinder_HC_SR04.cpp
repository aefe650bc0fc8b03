/*
 * Measures distance by timing an ultrasonic echo: each update() first takes the echo of an earlier
 * ping, filters and publishes it, then starts the next ping when one is due.
 */
#include "sensors/rangefinder/HK_RangeFinder_HC_SR04.hpp"

#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"

#include <cmath>

namespace {
// Sound's round trip: 1 cm of range per 58 µs of echo.
constexpr float CM_PER_ECHO_US = 0.01724138f;
constexpr float GLITCH_M = 0.5f;
constexpr uint16_t TRIGGER_US = 10;
} // namespace

void HK_RangeFinder_HC_SR04::accept(float distance_m)
{
    // The outliers need not agree with each other; only an accepted reading clears the count.
    // After 2.0 m, five echoes at 3.0 m are held back and the sixth is accepted.
    if (std::fabs(distance_m - _last_accepted_m) > GLITCH_M && _glitch_count < GLITCHES_KEPT) {
        _glitch_count++;
        return;
    }
    _last_accepted_m = distance_m;
    _glitch_count = 0;
}

void HK_RangeFinder_HC_SR04::trigger(uint32_t now_ms)
{
    // _pinged lets the first ping go out at once, whatever the clock reads.
    if (_pinged && now_ms - _last_ping_ms < PING_INTERVAL_MS) {
        return;
    }
    const uint8_t trig = uint8_t(_params.stop_pin.get());
    hal.gpio->pinMode(trig, 1);
    hal.gpio->write(trig, 1);
    hal.scheduler->delay_microseconds(TRIGGER_US);
    hal.gpio->write(trig, 0);
    _last_ping_ms = now_ms;
    _pinged = true;
}

void HK_RangeFinder_HC_SR04::update()
{
    const int8_t echo = _params.pin.get();
    const int8_t trig = _params.stop_pin.get();
    if (echo < 0 || trig <= 0 || hal.gpio == nullptr || hal.scheduler == nullptr ||
        !_pwm.set_pin(echo, "HC_SR04")) {
        _state.distance_m = 0.0f;
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    const uint16_t echo_us = _pwm.get_pwm_us();
    if (echo_us != 0) {
        // An echo of 5800 µs is about 100 cm, so 1.0 m.
        accept(float(echo_us) * CM_PER_ECHO_US * 0.01f);
        _state.distance_m = _last_accepted_m;
        _state.last_reading_ms = now_ms;
        update_status();
    } else if (now_ms - _state.last_reading_ms > ECHO_TIMEOUT_MS) {
        _state.distance_m = 0.0f;
        set_status(RangeFinder::Status::NoData);
    } else {
        // Between echoes the last distance stands and its status is worked out again.
        update_status();
    }
    trigger(now_ms);
}
