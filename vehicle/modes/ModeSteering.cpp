/*
 * Maps the sticks to a lateral acceleration and a speed, with the authority of the steering stick
 * growing with the measured speed.
 */
#include "vehicle/modes/ModeSteering.hpp"

#include "vehicle/Trakon.hpp"

namespace {
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float GRAVITY_M_S2 = 9.80665f;
} // namespace

void ModeSteering::update()
{
    float forward_speed = 0.0f;
    if (!rover.control.get_forward_speed(forward_speed)) {
        output_throttle(0.0f);
        rover.motors.set_steering(0.0f, true);
        _desired_lat_accel = 0.0f;
        return;
    }
    float steering = 0.0f;
    float speed = 0.0f;
    get_pilot_desired_steering_and_speed(steering, speed);
    if (rover.motors.have_skid_steering() && speed > -SMALL && speed < SMALL) {
        _desired_lat_accel = 0.0f;
        // Half stick (2250) with a rate of 90 deg/s asks for 45 deg/s, about 0.785 rad/s.
        calc_steering_from_turn_rate(steering / 4500.0f * rover.g2().acro_turn_rate.get() *
                                     DEG_TO_RAD);
    } else {
        const float radius =
            rover.g2().turn_radius.get() > 0.1f ? rover.g2().turn_radius.get() : 0.1f;
        const float max_g = rover.control.get_turn_lat_accel_max_g();
        float max_accel = forward_speed * forward_speed / radius;
        const float top = max_g * GRAVITY_M_S2;
        // 3 m/s on a 1.5 m radius allows 6 m/s² unless top is lower; the 0.1 floor keeps some
        // steering near rest.
        max_accel = max_accel < 0.1f ? 0.1f : (max_accel > top ? top : max_accel);
        const bool reversing = speed <= -SMALL;
        _desired_lat_accel = steering / 4500.0f * max_accel * (reversing ? -1.0f : 1.0f);
        calc_steering_from_lateral_acceleration(_desired_lat_accel, reversing);
    }
    calc_throttle(speed, true);
}
