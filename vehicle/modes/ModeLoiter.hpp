#pragma once
// ModeLoiter (5, "LOIT"): holds a point. Entered, the point is where the
// vehicle can stop; inside LOIT_RADIUS it comes to rest, outside it turns
// back and drives toward the point at a speed that grows with the
// distance (LOIT_SPEED_GAIN, at most WP_SPEED), forward or in reverse by
// LOIT_TYPE, slowed while the heading error is large. A boat drifting in
// a current thus drives back whenever it leaves the circle.
//
// A sailboat that can tack holds SAIL_LOIT_RADIUS instead and keeps way
// on inside it (0.1 m/s asked, so the sails stay drawing); a heading back
// into the wind is sailed close-hauled and tacked as the waypoint
// navigation does. A sailboat that cannot tack (its motor always runs, or
// the wind is too light) points into the wind inside LOIT_RADIUS.

#include "core/common/Location.hpp"
#include "vehicle/modes/Mode.hpp"

class ModeLoiter : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::LOITER; }
    const char *name4() const override { return "LOIT"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }

    bool get_desired_location(Location &destination) const override
    {
        destination = _destination;
        return true;
    }
    float wp_bearing() const override { return _desired_heading_cd * 0.01f; }
    float nav_bearing() const override { return _desired_heading_cd * 0.01f; }
    float crosstrack_error() const override { return 0.0f; }
    float get_distance_to_destination() const override { return _distance_to_destination; }
    float desired_speed() const { return _desired_speed; }

    // The speed (m/s) and heading (cd) toward a point distance_m away at
    // bearing_cd for a vehicle heading yaw_cd: the rules of update(),
    // outside the radius. Reversing negates the speed.
    static void speed_and_heading_outside(float distance_m, float radius_m, float gain,
                                          float speed_max_m_s, int8_t loit_type, float bearing_cd,
                                          float yaw_cd, float &speed_m_s, float &heading_cd);

protected:
    bool _enter() override;

private:
    Location _destination;
    float _desired_speed = 0.0f;
};
