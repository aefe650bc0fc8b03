#pragma once
// HK_RangeFinder_PWM: a sensor that reports its distance as a pulse width
// on GPIO PIN (TYPE 5, 22), such as a lidar in PWM mode at 1 µs per mm:
// distance = mean width since the last update (µs) × 0.001 × SCALING m
// + OFFSET cm (SCALING defaults to 1.0 here). STOP_PIN, when set, powers
// the sensor: high to run; low while the estimated terrain height is above
// PWRRNG m (power saving, PWRRNG 0 off), when the status reads no data.
// No pulse for 200 ms: no data.
//
// Context: main thread (front-end update); the pulses are timed by the
// GPIO edge interrupts (HK_HAL::PWMSource).

#include "hal/PWMSource.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_PWM : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t TIMEOUT_MS = 200;

    // terrain_height_m: the front end's estimate (borrowed).
    HK_RangeFinder_PWM(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params,
                       const float &terrain_height_m);

    void update() override;

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::UNKNOWN; }

private:
    bool out_of_power_range() const;

    const float &_terrain_height_m;
    HK_HAL::PWMSource _pwm;
    int8_t _stop_pin = -1;
    bool _powered_off = true; // the sensor starts off until the first update
};
