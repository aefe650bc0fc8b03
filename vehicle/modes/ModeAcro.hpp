#pragma once
// ModeAcro (1, "ACRO"): the steering stick is a turn rate (up to
// ACRO_TURN_RATE), the throttle stick a speed when the vehicle measures
// its speed, else a throttle. Needs velocity only without skid steering.
// A sailboat's pilot tack request (auxiliary function 63) turns it
// through the wind to the course mirrored about the wind, at up to
// WP_PIVOT_RATE; the steering stick moved off centre ends the tack.

#include "vehicle/modes/Mode.hpp"

class ModeAcro : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::ACRO; }
    const char *name4() const override { return "ACRO"; }
    void update() override;
    bool has_manual_input() const override { return true; }
    bool requires_position() const override { return false; }
    bool requires_velocity() const override;
    // Main loop: the pilot's tack request, to Sailboat::handle_tack_request_acro.
    void handle_tack_request() override;
};
