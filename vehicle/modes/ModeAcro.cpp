/*
 * Turns the sticks into a turn rate plus a speed, or plain throttle when no forward speed is
 * measured. Throttle is settled first; steering follows, because a running tack replaces the
 * pilot's turn rate with a heading demand. Stick movement clears the tack before it is tested, so
 * the pilot takes over in the same loop.
 */
#include "vehicle/modes/ModeAcro.hpp"

#include "vehicle/Trakon.hpp"

#include <cmath>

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
    // The pilot steering takes over from a sailboat's tack.
    if (std::fabs(steering) >= SMALL) {
        rover.sailboat.clear_tack();
    }
    if (rover.sailboat.tacking()) {
        // Through the wind to the mirrored course, turning no faster than
        // WP_PIVOT_RATE (deg/s, as the navigator reads it).
        const uint8_t limits = rover.motors.limit_flags();
        const float out = rover.control.get_steering_out_heading(
            rover.sailboat.get_tack_heading_rad(), rover.wp_nav.get_pivot_rate() * DEG_TO_RAD,
            (limits & HK_MotorsUGV::LIMIT_STEER_LEFT) != 0,
            (limits & HK_MotorsUGV::LIMIT_STEER_RIGHT) != 0, rover.loop_period_s());
        set_steering(out * 4500.0f);
        return;
    }
    // Full stick asks for the whole acro_turn_rate: at 180 deg/s, steering of 2250 gives 90 deg/s,
    // or 1.571 rad/s.
    const float rate_rad_s = steering / 4500.0f * rover.g2().acro_turn_rate.get() * DEG_TO_RAD;
    calc_steering_from_turn_rate(rate_rad_s);
}

void ModeAcro::handle_tack_request()
{
    rover.sailboat.handle_tack_request_acro();
}
