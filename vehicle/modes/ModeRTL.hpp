#pragma once
// ModeRTL (11, "RTL"): drives to the best rally point or home (the
// nearer, by RALLY_INCL_HOME) at RTL_SPEED (or WP_SPEED), says "Reached
// destination" once and stops there; a boat loiters. Refuses without
// home. Arming in RTL is not allowed.

#include "vehicle/modes/Mode.hpp"

class ModeRTL : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::RTL; }
    const char *name4() const override { return "RTL"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }
    bool allows_arming() const override { return false; }
    bool reached_destination() const override;
    bool get_desired_location(Location &destination) const override;
    bool set_desired_speed(float speed_m_s) override;
    float get_distance_to_destination() const override { return _distance_to_destination; }

protected:
    bool _enter() override;

private:
    bool _send_notification = false;
    bool _loitering = false;
};
