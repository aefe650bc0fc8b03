/*
 * Turns the stick's direction into a held heading and its deflection into a speed, then feeds both
 * to the steering and throttle controllers.
 */
#include "vehicle/modes/ModeSimple.hpp"

#include "core/math/HK_Math.hpp"
#include "vehicle/Trakon.hpp"

namespace {
constexpr float CD_PER_RAD = 5729.578f;
} // namespace

void ModeSimple::init_heading()
{
    _initial_heading_cd = wrap_360_cd(rover.ahrs_yaw_rad() * CD_PER_RAD);
    _desired_heading_cd = _initial_heading_cd;
}

void ModeSimple::update()
{
    float heading_cd = _desired_heading_cd;
    float speed = 0.0f;
    if (get_pilot_desired_heading_and_speed(heading_cd, speed)) {
        if (rover.g2().simple_type.get() == 0) {
            // An initial 27000 plus a stick direction of 18000 wraps to 9000 centidegrees.
            heading_cd = wrap_360_cd(_initial_heading_cd + heading_cd);
        }
        if (speed >= SMALL) {
            _desired_heading_cd = heading_cd;
        }
    }
    calc_steering_to_heading(_desired_heading_cd, 0.0f);
    calc_throttle(speed, true);
}
