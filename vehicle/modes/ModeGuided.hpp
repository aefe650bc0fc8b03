#pragma once
// ModeGuided (15, "GUID"): follows targets given at run time (a ground
// station, a companion computer, the Auto mode): a location (driven by
// the waypoint navigator: S-curve legs with GUID_OPTIONS bit 6, else the
// fast-moving-destination entry), a heading and speed, or a turn rate and
// speed. Heading and rate targets live 3 s after their last update; then
// "target not received last 3secs, stopping" and the vehicle stops (a
// boat loiters). Every target change is logged (GUIP), whatever the log
// mask. Entered, a boat loiters and other vehicles stop.

#include "core/common/Location.hpp"
#include "vehicle/modes/Mode.hpp"

class ModeGuided : public Mode {
public:
    using Mode::Mode;

    // The sub-modes (the GUIP record's Type).
    enum class SubMode : uint8_t {
        WAYPOINT = 0,
        HEADING_AND_SPEED = 1,
        TURN_RATE_AND_SPEED = 2,
        LOITER = 3,
        STOP = 5,
    };

    Number mode_number() const override { return Number::GUIDED; }
    const char *name4() const override { return "GUID"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }
    bool in_guided_mode() const override { return true; }

    float wp_bearing() const override;
    float nav_bearing() const override;
    float crosstrack_error() const override;
    float get_desired_lat_accel() const override;
    float get_distance_to_destination() const override;
    bool get_desired_location(Location &destination) const override;
    bool reached_destination() const override;
    bool set_desired_speed(float speed_m_s) override;

    // A location target; false when the navigator refuses it.
    bool set_desired_location(const Location &destination, const Location &next) override;
    bool set_desired_location(const Location &destination)
    {
        return set_desired_location(destination, Location());
    }
    // Heading in centidegrees, speed m/s.
    void set_desired_heading_and_speed(float heading_cd, float speed_m_s);
    // A change (cd) of the last desired heading (the yaw when the target
    // was of another kind).
    void set_desired_heading_delta_and_speed(float delta_cd, float speed_m_s);
    // Turn rate in centidegrees per second, speed m/s.
    void set_desired_turn_rate_and_speed(float turn_rate_cds, float speed_m_s);
    // The loiter sub-mode at the stopping point; false without one.
    bool start_loiter();

    // Limits of the Auto mode's guided sub-mode: timeout_ms 0 and
    // horizontal_max_m 0 are none.
    void limit_set(uint32_t timeout_ms, float horizontal_max_m);
    void limit_clear();
    void limit_init_time_and_location();
    bool limit_breached() const;

    SubMode sub_mode() const { return _guided_mode; }
    float get_desired_heading_cd() const { return _desired_heading_cd; }

    // A heading or rate target older than this stops the vehicle.
    static constexpr uint32_t TARGET_TIMEOUT_MS = 3000;

protected:
    bool _enter() override;

private:
    // True with a live heading or rate target; reports and drops a stale
    // one.
    bool have_attitude_target();
    void stop_or_loiter();
    void log_target(const Vector3<float> &pos, const Vector3<float> &vel) const;

    SubMode _guided_mode = SubMode::STOP;
    float _desired_turn_rate_cds = 0.0f;
    float _desired_speed = 0.0f;
    bool _have_attitude_target = false;
    uint32_t _des_att_time_ms = 0;
    bool _send_notification = false;
    uint32_t _limit_timeout_ms = 0;
    float _limit_horiz_max_m = 0.0f;
    uint32_t _limit_start_ms = 0;
    Location _limit_start_loc;
};
