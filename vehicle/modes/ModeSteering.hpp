#pragma once
// ModeSteering (3, "STER"): the steering stick is a lateral acceleration
// (up to the speed squared over TURN_RADIUS), the throttle stick a speed;
// a skid-steering vehicle at rest turns on the spot. Without a speed
// measurement it gives zero throttle and steering.

#include "vehicle/modes/Mode.hpp"

class ModeSteering : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::STEERING; }
    const char *name4() const override { return "STER"; }
    void update() override;
    bool has_manual_input() const override { return true; }
    bool requires_position() const override { return false; }
    bool requires_velocity() const override { return true; }
    float get_desired_lat_accel() const override { return _desired_lat_accel; }

private:
    float _desired_lat_accel = 0.0f; // m/s², of the last update
};
