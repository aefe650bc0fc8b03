/*
 * Passes the pilot's steering, throttle, sideways and sail inputs to the motors on each pass, with
 * no speed or heading control between; only the steering is reshaped.
 */
#include "vehicle/modes/ModeManual.hpp"

#include "core/control/KinematicShaping.hpp"
#include "vehicle/Trakon.hpp"

void ModeManual::update()
{
    float steering = 0.0f;
    float throttle = 0.0f;
    float lateral = 0.0f;
    get_pilot_desired_steering_and_throttle(steering, throttle);
    get_pilot_desired_lateral(lateral);
    // The curve works on a share of full steering, so 2250 goes in as 0.5 and the result is scaled
    // back.
    steering = 4500.0f * input_expo(steering / 4500.0f, rover.g2().manual_steering_expo.get());
    // The sails as the pilot sets them.
    float mainsail = 0.0f;
    float wingsail = 0.0f;
    float mast_rotation = 0.0f;
    rover.get_pilot_desired_mainsail(mainsail, wingsail, mast_rotation);
    rover.motors.set_mainsail(mainsail);
    rover.motors.set_wingsail(wingsail);
    rover.motors.set_mast_rotation(mast_rotation);
    output_throttle(throttle);
    rover.motors.set_steering(steering, (rover.g2().manual_options.get() & 1) != 0);
    rover.motors.set_lateral(lateral);
}

void ModeManual::_exit()
{
    // update() no longer runs after leaving, so the last sideways input is cleared here.
    rover.motors.set_lateral(0.0f);
}
