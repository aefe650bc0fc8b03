#pragma once
// ModeAuto (10, "AUTO"): drives the stored mission. The mission store and
// sequencer (HK_Mission, hosted by TrakonMission) call this mode back to
// start a command, to ask whether it has finished and to report the end
// of the mission. For each command the mode runs one sub-mode; four of
// them borrow another mode object's update (RTL, Loiter, Guided, Circle)
// without a mode change, so the vehicle still reports Auto.
//
// The mission starts (or resumes, by MIS_RESTART) at the first update after
// the estimate has an origin; until the start trigger fires
// (AUTO_TRIGGER_PIN grounded, or a forward kick of AUTO_KICKSTART m/s²)
// every throttle demand of the mode's own sub-modes is a stop. Leaving
// Auto stops the mission, so a later entry resumes or restarts it.
//
// Main thread only (the mode update and the mission's callbacks).

#include "core/common/Location.hpp"
#include "vehicle/mission/HK_Mission.hpp"
#include "vehicle/mission/HK_Mission_ChangeDetector.hpp"
#include "vehicle/modes/Mode.hpp"

class ModeAuto : public Mode, public HK_Mission::Callbacks {
public:
    enum class SubMode : uint8_t {
        WP = 0,
        HEADING_AND_SPEED = 1,
        RTL = 2,
        LOITER = 3,
        GUIDED = 4,
        STOP = 5,
        CIRCLE = 6,
    };

    // Hands the vehicle's mission this mode as its callbacks (the mission
    // is built before the modes).
    explicit ModeAuto(Trakon &vehicle);

    Number mode_number() const override { return Number::AUTO; }
    const char *name4() const override { return "AUTO"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }
    bool in_guided_mode() const override { return _submode == SubMode::GUIDED; }

    // The destination queries answer for the running sub-mode.
    float wp_bearing() const override;
    float nav_bearing() const override;
    float crosstrack_error() const override;
    float get_desired_lat_accel() const override;
    float get_distance_to_destination() const override;
    bool get_desired_location(Location &destination) const override;
    // A waypoint for the navigator; on success the sub-mode is waypoint.
    bool set_desired_location(const Location &destination, const Location &next) override;
    bool reached_destination() const override;
    bool set_desired_speed(float speed_m_s) override;

    // The mode's own throttle: a stop until the start trigger fires.
    void calc_throttle(float target_speed_m_s, bool avoidance_enabled) override;

    // ---- the mission's callbacks
    // Starts cmd; false when the vehicle cannot carry it out (the mission
    // then moves on). Logs CMD first under LOG_BITMASK bit 8.
    bool start_command(const HK_Mission::Mission_Command &cmd) override;
    // Whether cmd has finished; when it has, the item is reported reached.
    bool verify_command(const HK_Mission::Mission_Command &cmd) override;
    // "Mission Complete", then MIS_DONE_BEHAVE (1 loiter, 2 Acro, 3 Manual,
    // else or refused: stop in Auto).
    void mission_complete() override { exit_mission(); }
    void exit_mission();

    // Sub-mode changes; each returns whether the borrowed mode accepted.
    bool start_RTL();
    bool start_loiter();
    bool start_guided(const Location &target);

    // Whether the start trigger has fired (see the header paragraph);
    // sends "Triggered AUTO with pin", "Triggered AUTO xaccel=%.1f" and
    // "AUTO triggered off" (severity 4) on its changes.
    bool check_trigger();

    SubMode submode() const { return _submode; }
    bool start_pending() const { return _start_pending; }
    // The guided sub-mode's target for a companion computer; false when
    // the command carried no position.
    bool guided_target(Location &target) const
    {
        target = _guided_target;
        return _guided_target_valid;
    }

    // Whether a heading counts as reached: |wrap to ±18000 of (desired -
    // yaw)| below 500 centidegrees. Both in centidegrees, any range.
    static bool heading_reached(float desired_cd, float yaw_cd);
    // NAV_LOITER_TURNS' packed p1 (low byte turns, high byte radius) and
    // bits (bit 0 radius in 10 m, bit 1 turns in 1/256) as metres and turns.
    static float loiter_turns_radius_m(uint16_t p1, uint8_t bits);
    static float loiter_turns_count(uint16_t p1, uint8_t bits);

protected:
    bool _enter() override;
    void _exit() override;

private:
    using Cmd = HK_Mission::Mission_Command;

    bool verify_mission_command(const Cmd &cmd);
    bool do_nav_wp(const Cmd &cmd, bool always_stop_at_destination);
    // p1 non-zero switches the fence on ("Fence Enabled"), zero off.
    void do_fence_enable(const Cmd &cmd);
    bool verify_nav_wp(const Cmd &cmd);
    bool do_circle(const Cmd &cmd);
    bool verify_circle(const Cmd &cmd);
    void do_nav_delay(const Cmd &cmd);
    void do_nav_set_yaw_speed(const Cmd &cmd);
    void do_change_speed(const Cmd &cmd);
    void do_set_home(const Cmd &cmd);
    bool verify_nav_guided_enable(const Cmd &cmd);
    void stop_or_loiter();
    void log_command(const Cmd &cmd);

    HK_Mission &_mission;
    HK_Mission_ChangeDetector _change_detector;

    SubMode _submode = SubMode::STOP;
    bool _start_pending = false;
    bool _auto_triggered = false;
    // Whether the waypoint leg was handed a next leg (no stop at its end).
    bool _fast_waypoint = false;

    float _desired_speed = 0.0f;
    bool _reached_heading = false;

    int16_t _loiter_duration_s = 0;
    uint32_t _loiter_start_ms = 0;
    bool _reached_reported = false;

    int32_t _condition_value = 0;
    uint32_t _condition_start_ms = 0;
    uint32_t _nav_delay_ms = 0;
    uint32_t _nav_delay_start_ms = 0;

    Location _guided_target;
    bool _guided_target_valid = false;
    // The guided target for a companion computer on a routed link (MAV
    // type 18): SET_POSITION_TARGET_GLOBAL_INT at most once a second; the
    // attempt is stamped before the lookup, so a missing companion is
    // looked for once a second too.
    void send_guided_position_target();
    uint32_t _guided_target_sent_ms = 0;
    bool _guided_target_sent = false;
};
