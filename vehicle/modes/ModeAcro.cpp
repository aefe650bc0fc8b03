#include "vehicle/modes/ModeAcro.hpp"

#include "vehicle/Trakon.hpp"

namespace {
constexpr float DEG_TO_RAD = 0.017453292f;
} // namespace

bool ModeAcro::requires_velocity() const
{
    return !rover.motors.have_skid_steering();
}

void ModeAcro::update()
{
    float steering = 0.0f;
    float speed_or_throttle = 0.0f;
    float forward_speed = 0.0f;
    if (rover.control.get_forward_speed(forward_speed)) {
        get_pilot_desired_steering_and_speed(steering, speed_or_throttle);
        calc_throttle(speed_or_throttle, true);
    } else {
        get_pilot_desired_steering_and_throttle(steering, speed_or_throttle);
        output_throttle(speed_or_throttle);
    }
    // No sails are hosted, so there is never a tack to steer.
    const float rate_rad_s = steering / 4500.0f * rover.g2().acro_turn_rate.get() * DEG_TO_RAD;
    calc_steering_from_turn_rate(rate_rad_s);
}
