#pragma once
// ModeFollow (6, "FOLL"): drives after the system HK_Follow tracks. Each
// pass asks HK_Follow where the target point (the target shifted by
// FOLL_OFS) lies, asks for the velocity that closes the gap and keeps pace
// (gap x FOLL_POS_P + the target's velocity), and steers to that
// velocity's heading at its length, limited to the desired speed
// (WP_SPEED at entry), with simple avoidance. Without a target (none, too
// old, too far) or with nothing to close, the vehicle stops and the
// destination counts as reached; without a forward-speed estimate
// throttle and steering are 0.
//
// Entry needs FOLL_ENABLE. Leaving forgets an offset loaded
// automatically and a target chosen automatically.

#include "vehicle/modes/Mode.hpp"

class ModeFollow : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::FOLLOW; }
    const char *name4() const override { return "FOLL"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }
    // Degrees: the bearing to the target point.
    float wp_bearing() const override;
    float nav_bearing() const override { return wp_bearing(); }
    float crosstrack_error() const override { return 0.0f; }
    float get_distance_to_destination() const override;
    bool reached_destination() const override { return _reached_destination; }
    // m/s; refuses a negative speed.
    bool set_desired_speed(float speed_m_s) override;
    float desired_speed() const { return _desired_speed; }

protected:
    bool _enter() override;
    void _exit() override;

private:
    float _desired_speed = 0.0f;
};
