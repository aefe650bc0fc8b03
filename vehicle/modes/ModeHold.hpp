#pragma once
// ModeHold (4, "HOLD"): zero throttle and steering; a balance bot keeps
// balancing and holds zero speed by leaning against its drift. Needs
// neither position nor velocity.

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

private:
    // The throttle Hold asks of the pitch loop: 0, or on a balance bot the
    // speed loop's throttle for zero speed (0 without a speed estimate).
    float balancebot_hold_throttle();
};
