/*
 * Times two independent pulses, trigger and ISO, with tick counters that update() runs down before
 * the common camera update; an output whose counter is 0 is rewritten to SERVO_OFF.
 */
#include "io/camera/HK_Camera_Servo.hpp"

bool HK_Camera_Servo::trigger_pic()
{
    if (_trigger_counter > 0) {
        return false;
    }
    _services.set_output_pwm(FUNCTION_TRIGGER, uint16_t(_params.servo_on.get()));
    _trigger_counter = duration_ticks();
    return true;
}

void HK_Camera_Servo::update()
{
    if (_trigger_counter > 0) {
        _trigger_counter--;
    } else {
        _services.set_output_pwm(FUNCTION_TRIGGER, uint16_t(_params.servo_off.get()));
    }
    if (_iso_counter > 0) {
        _iso_counter--;
    } else {
        _services.set_output_pwm(FUNCTION_ISO, uint16_t(_params.servo_off.get()));
    }
    // Last, so that a picture triggered inside the common update keeps its full tick count.
    HK_Camera_Backend::update();
}

void HK_Camera_Servo::configure(float shooting_mode, float shutter_speed, float aperture, float iso,
                                int32_t exposure_type, int32_t command_id, float engine_cutoff_time)
{
    (void)exposure_type;
    (void)command_id;
    (void)engine_cutoff_time;
    // Capped because converting a float beyond 65535 to uint16_t is undefined; fractions are cut,
    // so 1500.7 gives 1500.
    const auto pulse = [](float v) { return v >= 65535.0f ? uint16_t(65535) : uint16_t(v); };
    if (iso > 0.0f) {
        _services.set_output_pwm(FUNCTION_ISO, uint16_t(_params.servo_on.get()));
        // A repeated ISO request restarts the hold, whereas trigger_pic() refuses while its
        // counter runs.
        _iso_counter = duration_ticks();
    }
    if (aperture > 0.0f) {
        _services.set_output_pwm(FUNCTION_APERTURE, pulse(aperture));
    }
    if (shutter_speed > 0.0f) {
        _services.set_output_pwm(FUNCTION_SHUTTER, pulse(shutter_speed));
    }
    if (shooting_mode > 0.0f) {
        _services.set_output_pwm(FUNCTION_SHOOTING_MODE, pulse(shooting_mode));
    }
}
