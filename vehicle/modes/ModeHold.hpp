#pragma once
// ModeHold (4, "HOLD"): zero throttle and steering (a balance bot keeps
// balancing); needs neither position nor velocity.

#include "vehicle/modes/Mode.hpp"

class ModeHold : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::HOLD; }
    const char *name4() const override { return "HOLD"; }
    void update() override;
    bool attitude_stabilized() const override { return false; }
    bool requires_position() const override { return false; }
    bool requires_velocity() const override { return false; }
};
