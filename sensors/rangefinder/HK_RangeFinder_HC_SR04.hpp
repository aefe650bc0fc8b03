#pragma once
// HK_RangeFinder_HC_SR04: the HC-SR04 ultrasonic module (TYPE 30): a
// trigger pulse of 10 µs on STOP_PIN at most every 67 ms starts a ping,
// and the echo on PIN lasts 58 µs per cm of range. A reading more than
// 0.5 m from the last accepted one is a glitch: five in a row keep the
// last accepted distance, the sixth is taken. Without an echo for 1000 ms
// the distance is 0 and the status no data (an unplugged module must not
// read as a target at 0 m and pass the pre-arm check).
//
// Context: main thread (front-end update; the trigger's 10 µs is a busy
// wait); echoes are timed by the GPIO edge interrupts (HK_HAL::PWMSource).

#include "hal/PWMSource.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_HC_SR04 : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t ECHO_TIMEOUT_MS = 1000;
    static constexpr uint32_t PING_INTERVAL_MS = 67;
    static constexpr uint8_t GLITCHES_KEPT = 5;

    using HK_RangeFinder_Backend::HK_RangeFinder_Backend;

    void update() override;

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::ULTRASOUND; }

private:
    void trigger(uint32_t now_ms);
    // Applies one echo's distance through the glitch filter.
    void accept(float distance_m);

    HK_HAL::PWMSource _pwm;
    float _last_accepted_m = 0.0f;
    uint8_t _glitch_count = 0;
    uint32_t _last_ping_ms = 0;
    bool _pinged = false;
};
