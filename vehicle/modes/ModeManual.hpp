#pragma once
// ModeManual (0, "MANU"): the sticks straight to the mixer, with the
// steering expo (MANUAL_STR_EXPO) and, with MANUAL_OPTIONS bit 0, speed
// scaling of the steering. Needs neither position nor velocity.

#include "vehicle/modes/Mode.hpp"

class ModeManual : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::MANUAL; }
    const char *name4() const override { return "MANU"; }
    void update() override;
    bool has_manual_input() const override { return true; }
    bool attitude_stabilized() const override { return false; }
    bool requires_position() const override { return false; }
    bool requires_velocity() const override { return false; }

protected:
    // Leaves no sideways demand behind.
    void _exit() override;
};
