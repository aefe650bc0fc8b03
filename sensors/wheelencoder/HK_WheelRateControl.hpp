#pragma once
// HK_WheelRateControl: turns a desired wheel speed (percent of
// WRC_RATE_MAX) into a throttle (percent) for each wheel with one PID per
// wheel over the wheel encoder's measured rate. The motor mixer calls it
// when WRC_ENABLE is set and the wheel's encoder is enabled. A gap of more
// than 200 ms between calls restarts the controller (integrator, filters,
// limit flags).
//
// Context: main thread.

#include "core/control/QV_PID.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"

class HK_WheelRateControl {
public:
    // wheel_encoder is borrowed and must outlive the controller.
    explicit HK_WheelRateControl(const HK_WheelEncoder &wheel_encoder);
    HK_WheelRateControl(const HK_WheelRateControl &) = delete;
    HK_WheelRateControl &operator=(const HK_WheelRateControl &) = delete;

    bool enabled(uint8_t instance) const;
    // Throttle in percent (not constrained) for wheel instance to turn at
    // desired_rate_pct of WRC_RATE_MAX; dt in s. 0 when not enabled.
    float get_rate_controlled_throttle(uint8_t instance, float desired_rate_pct, float dt);
    QV_PID &get_pid(uint8_t instance) { return instance == 0 ? _rate_pid0 : _rate_pid1; }
    bool limit_upper(uint8_t instance) const { return instance < 2 && _limit[instance].upper; }
    bool limit_lower(uint8_t instance) const { return instance < 2 && _limit[instance].lower; }
    void set_notch_sample_rate(float sample_rate) { (void)sample_rate; }

    static const HK_Param::GroupInfo var_info[];

    HK_Int8 _enabled;   // WRC_ENABLE: 0 off
    HK_Float _rate_max; // WRC_RATE_MAX: rad/s, default 12
    QV_PID _rate_pid0{2.0f, 2.0f, 0.01f, 8.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.02f};
    QV_PID _rate_pid1{2.0f, 2.0f, 0.01f, 8.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.02f};

private:
    const HK_WheelEncoder &_wheel_encoder;
    struct Limits {
        bool lower;
        bool upper;
    } _limit[2] = {};
    uint32_t _last_update_ms = 0;
};
