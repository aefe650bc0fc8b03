#pragma once
// ModeSmartRTL (12, "SRTL"): drives home along the path HK_SmartRTL
// recorded. It first waits, stopped, for a thorough clean-up of the path
// (the I/O thread simplifies and prunes it), then pops the points one by
// one, giving the waypoint navigator each point with the one after it,
// says "Reached destination" when the path is empty and stops there; a
// boat loiters. A pop refused because the I/O thread holds the path is
// asked again next pass while the vehicle keeps driving to its current
// point. Needs the estimate's origin and an active path; arming in it is
// not allowed. Speed: RTL_SPEED when positive, else WP_SPEED.
//
// save_position() is the 3 Hz "save_position" task: it feeds the path
// store, which records only while the vehicle is in another mode.

#include "vehicle/modes/Mode.hpp"

class ModeSmartRTL : public Mode {
public:
    enum class State : uint8_t {
        WAIT_FOR_PATH_CLEANUP,
        PATH_FOLLOW,
        STOPPED_AT_HOME,
        FAILURE,
    };

    using Mode::Mode;
    Number mode_number() const override { return Number::SMART_RTL; }
    const char *name4() const override { return "SRTL"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }
    bool allows_arming() const override { return false; }
    bool reached_destination() const override { return _state == State::STOPPED_AT_HOME; }
    bool get_desired_location(Location &destination) const override;
    bool set_desired_speed(float speed_m_s) override;
    float get_distance_to_destination() const override { return _distance_to_destination; }

    // The 3 Hz task: the path store's update (main thread).
    void save_position();
    State state() const { return _state; }

protected:
    bool _enter() override;

private:
    // One pass of the path-follow state.
    void follow_path();
    // Stopped at home or failed: a boat loiters, others stop.
    void hold_position();

    State _state = State::WAIT_FOR_PATH_CLEANUP;
    bool _load_point = false;
    bool _loitering = false;
};
