#include "vehicle/modes/ModeHold.hpp"

#include "vehicle/Trakon.hpp"

void ModeHold::update()
{
    rover.motors.set_mainsail(100.0f);
    rover.motors.set_wingsail(0.0f);
    output_throttle(0.0f);
    rover.motors.set_steering(0.0f, true);
}
