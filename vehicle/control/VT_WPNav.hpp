#pragma once
// VT_WPNav: drives the vehicle from an origin to a destination. Each leg
// is planned as a jerk-limited S-curve (SCurve) and a target advances
// along it at a speed that follows how well the vehicle keeps up; the
// position controller (VT_PosControl) chases the target and its desired
// speed and turn rate are the navigator's outputs. With a next
// destination the corner is blended without stopping, unless a
// skid-steered vehicle would rather stop and pivot (VT_PivotTurn). For a
// destination that moves often (Guided, Follow) a second path mode feeds
// it straight into the position controller's input shaping.
//
// Used through Mode::navigate_to_waypoint and Mode::set_desired_location.
// The attitude and position controllers are borrowed (they outlive it).
// Active while its last update is less than 100 ms old. Parameters:
// group WP_ of the second parameter block. Main thread only.

#include "core/common/Location.hpp"
#include "core/control/SCurve.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/control/VT_PivotTurn.hpp"

#include <cstdint>

class VT_AttitudeControl;
class VT_PosControl;

class VT_WPNav {
public:
    VT_WPNav(VT_AttitudeControl &atc, VT_PosControl &psc);
    virtual ~VT_WPNav() = default;
    VT_WPNav(const VT_WPNav &) = delete;
    VT_WPNav &operator=(const VT_WPNav &) = delete;

    // Limits from the parameters and the speed controller; origin and
    // destination at the stopping point. speed_max_m_s 0 = WP_SPEED.
    // False without a location.
    bool init(float speed_max_m_s = 0.0f);
    // One loop of a navigating mode.
    virtual void update(float dt_s);

    // A new leg from the last destination (or from the stopping point when
    // the navigator is not driving a finished leg); next, when set, is
    // the destination after it. False without a location or origin.
    virtual bool set_desired_location(const Location &destination, Location next = Location());
    // A destination that will be updated often (input shaping).
    bool set_desired_location_expect_fast_update(const Location &destination);
    // North, east in m from the estimate's origin.
    bool set_desired_location_NED(const Vector3<float> &destination);
    bool set_desired_location_NED(const Vector3<float> &destination, const Vector3<float> &next);
    bool set_desired_location_to_stopping_location();
    // Where the vehicle would come to rest at the speed controller's
    // acceleration limit; false without a location.
    bool get_stopping_location(Location &stopping_loc) const;

    virtual bool reached_destination() const { return _reached_destination; }
    virtual Location get_oa_origin() const { return _origin; }
    virtual Location get_oa_destination() const { return _destination; }
    virtual float oa_wp_bearing_cd() const { return _wp_bearing_cd; }

    bool is_active() const;
    bool is_destination_valid() const { return _orig_and_dest_valid; }
    const Location &get_origin() const { return _origin; }
    const Location &get_destination() const { return _destination; }
    const Location &get_next_destination() const { return _next_destination; }
    // False below 0.05 m/s.
    bool set_speed_max(float speed_max_m_s);
    float get_speed_max() const { return _base_speed_max; }
    void set_nudge_speed_max(float nudge_speed_max_m_s);
    float get_default_speed() const { return _speed_default.get(); }
    float get_radius() const { return _radius.get(); }
    float get_pivot_rate() const { return float(_pivot._rate.get()); }
    void set_turn_params(float turn_radius_m, bool pivot_possible);
    void set_reversed(bool reversed) { _reversed = reversed; }
    bool get_reversed() const { return _reversed; }

    float get_speed() const { return _desired_speed; }
    float get_turn_rate_rads() const { return _desired_turn_rate; }
    float get_lat_accel() const { return _desired_lat_accel; }
    float oa_wp_bearing() const { return oa_wp_bearing_cd(); }
    float wp_bearing_cd() const { return _wp_bearing_cd; }
    float nav_bearing_cd() const { return _desired_heading_cd; }
    float crosstrack_error() const { return _cross_track_error; }
    float get_distance_to_destination() const { return _distance_to_destination; }
    bool pivot_active() const { return _pivot.active(); }
    // The signed distance (m) of loc from the leg (positive right of it).
    float calc_crosstrack_error(const Location &loc) const;
    VT_PivotTurn &pivot() { return _pivot; }

    // Parameters.
    HK_Float _speed_default; // SPEED, m/s, default 2
    HK_Float _radius;        // RADIUS, m, default 2
    VT_PivotTurn _pivot;     // PIVOT_, element 8
    HK_Float _accel_max;     // ACCEL, m/s², default 0 (the speed controller's)
    HK_Float _jerk_max;      // JERK, m/s³, default 0 (= the acceleration)
    static const HK_Param::GroupInfo var_info[];

    static constexpr uint32_t ACTIVE_TIMEOUT_MS = 100;
    static constexpr uint32_t SPEED_CHANGE_MIN_MS = 500;

protected:
    // The early exit of update(): no drive without arming, a valid leg, a
    // location and a speed. Returns true when it stopped the vehicle.
    bool stop_if_unable(float dt_s);
    void stop_outputs(float dt_s);

    VT_AttitudeControl &_atc;
    VT_PosControl &_psc;

private:
    enum class PathMode : uint8_t { TRACK = 0, FAST_UPDATE = 1 };

    void update_distance_and_bearing_to_destination();
    void update_speed_max();
    void advance_wp_target_along_track(const Location &current, float dt_s);
    void update_psc_input_shaping(float dt_s);
    void update_steering_and_speed(const Location &current, float dt_s);
    void set_origin_and_destination_to_stopping_point();
    void init_scurves();

    SCurve _scurve_prev_leg;
    SCurve _scurve_this_leg;
    SCurve _scurve_next_leg;

    Location _origin;
    Location _destination;
    Location _next_destination;
    bool _orig_and_dest_valid = false;
    PathMode _path_mode = PathMode::TRACK;
    bool _reversed = false;
    bool _reached_destination = false;
    bool _fast_waypoint = false;
    bool _pivot_at_next_wp = false;
    bool _track_speed_boost = false;
    float _base_speed_max = 0.0f;
    float _nudge_speed_max = 0.0f;
    uint32_t _last_speed_update_ms = 0;
    float _track_scalar_dt = 1.0f;
    float _turn_radius = 0.0f;
    uint32_t _last_update_ms = 0;

    float _desired_speed = 0.0f;
    float _desired_turn_rate = 0.0f;
    float _desired_lat_accel = 0.0f;
    float _desired_heading_cd = 0.0f;
    float _wp_bearing_cd = 0.0f;
    float _cross_track_error = 0.0f;
    float _distance_to_destination = 0.0f;
};
