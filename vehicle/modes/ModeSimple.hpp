#pragma once
// ModeSimple (7, "SMPL"): the stick's direction is a heading, relative to
// the heading at arming (SIMPLE_TYPE 0) or a compass heading, and its
// deflection a speed. Centred sticks, or a lost radio, keep the last
// heading at zero speed.

#include "vehicle/modes/Mode.hpp"

class ModeSimple : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::SIMPLE; }
    const char *name4() const override { return "SMPL"; }
    void update() override;
    // At arming: the initial and desired heading become the current yaw.
    void init_heading();
    float desired_heading_cd() const { return _desired_heading_cd; }

private:
    float _initial_heading_cd = 0.0f;
};
