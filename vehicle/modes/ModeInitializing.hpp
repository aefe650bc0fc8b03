#pragma once
// ModeInitializing (16, "INIT"): current from construction until the first
// successful mode change. No change can enter it again; arming is refused
// and update does nothing.

#include "vehicle/modes/Mode.hpp"

class ModeInitializing : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::INITIALISING; }
    const char *name4() const override { return "INIT"; }
    void update() override {}
    bool allows_arming() const override { return false; }
    bool has_manual_input() const override { return true; }
    bool attitude_stabilized() const override { return false; }

protected:
    bool _enter() override { return false; }
};
