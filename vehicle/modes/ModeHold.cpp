#include "vehicle/modes/ModeHold.hpp"

#include "vehicle/Trakon.hpp"

void ModeHold::update()
{
    rover.motors.set_mainsail(100.0f);
    rover.motors.set_wingsail(0.0f);
    output_throttle(balancebot_hold_throttle());
    rover.motors.set_steering(0.0f, true);
}

float ModeHold::balancebot_hold_throttle()
{
    if (!rover.is_balancebot()) {
        return 0.0f;
    }
    // An upright lean alone holds no speed: any lean the estimate gets
    // wrong (a fraction of a degree of accelerometer offset) is a steady
    // acceleration, and the bot runs away until it falls. The speed loop
    // asks for zero speed and leans the bot back against its drift, as
    // when any other mode stops it.
    const uint8_t limits = rover.motors.limit_flags();
    return 100.0f * rover.control.get_throttle_out_speed(
                        0.0f, (limits & HK_MotorsUGV::LIMIT_THROTTLE_LOWER) != 0,
                        (limits & HK_MotorsUGV::LIMIT_THROTTLE_UPPER) != 0,
                        rover.g.speed_cruise.get(), float(rover.g.throttle_cruise.get()) * 0.01f,
                        rover.loop_period_s());
}
