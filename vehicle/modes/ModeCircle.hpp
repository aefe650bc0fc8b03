#pragma once
// ModeCircle (9, "CIRC"): orbits a centre with the position controller.
// Entered, the centre is where the vehicle is; the radius is CIRC_RADIUS
// (at least 0.5 m, raised to TURN_RADIUS with a text), the speed
// CIRC_SPEED or WP_SPEED, cut to what the lateral-g limit allows on the
// radius (with a text). The target starts on the circle at the vehicle's
// heading and only speeds up once the vehicle is within
// max(TURN_RADIUS, 0.2 m) of the circle, at half the acceleration limit.
//
// Entered directly the centre Location is the vehicle's location, so the
// destination reported is the circle actually driven. A centre set from
// outside (set_center) gets the same radius and speed checks as entry.

#include "core/common/Location.hpp"
#include "core/math/Vector2.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/modes/Mode.hpp"

class ModeCircle : public Mode {
public:
    // Group CIRC: RADIUS m (default 20), SPEED m/s (0: WP_SPEED), DIR
    // (0 clockwise, 1 counter-clockwise).
    struct Params {
        HK_Float radius;
        HK_Float speed;
        HK_Int8 direction;
        Params();
        static const HK_Param::GroupInfo var_info[];
    };

    using Mode::Mode;
    Number mode_number() const override { return Number::CIRCLE; }
    const char *name4() const override { return "CIRC"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }

    // centre, radius m, direction; false without an origin vector for the
    // centre or when entry refuses.
    bool set_center(const Location &center, float radius_m, bool counter_clockwise);
    bool set_desired_speed(float speed_m_s) override;

    float wp_bearing() const override;
    float nav_bearing() const override;
    float crosstrack_error() const override { return _dist_to_edge_m; }
    float get_desired_lat_accel() const override;
    float get_distance_to_destination() const override { return _distance_to_destination; }
    bool get_desired_location(Location &destination) const override
    {
        destination = _center;
        return true;
    }

    float radius() const { return _radius_m; }
    float speed() const { return _speed_m_s; }
    float current_speed() const { return _current_speed_m_s; }
    float angle_total_rad() const { return _angle_total_rad; }
    bool reached_circle() const { return _reached_edge; }

    Params params;

protected:
    bool _enter() override;

private:
    // The radius rule: at least TURN_RADIUS, with a text when raised.
    void check_radius();
    // The speed rule: at most what the turn allows, with a text when cut.
    void check_speed();
    float accel_limit() const;

    Location _center;
    Vector2<float> _center_ne_m;
    float _radius_m = 0.0f;
    float _speed_m_s = 0.0f;
    bool _ccw = false;
    float _current_speed_m_s = 0.0f;
    float _angle_rad = 0.0f;
    float _angle_total_rad = 0.0f;
    bool _reached_edge = false;
    float _dist_to_edge_m = 0.0f;
};
