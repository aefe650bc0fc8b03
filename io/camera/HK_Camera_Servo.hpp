#pragma once
// HK_Camera_Servo: a camera triggered by a pulse on the output carrying
// function 10: SERVO_ON for DURATION (in 20 ms ticks of the 50 Hz
// update), SERVO_OFF at rest. DIGICAM_CONFIGURE's ISO pulses function 90
// the same way; aperture, shooting mode and shutter set functions 91, 92
// and 93 to their value as a pulse width. Main thread.
#include "io/camera/HK_Camera_Backend.hpp"

class HK_Camera_Servo : public HK_Camera_Backend {
public:
    using HK_Camera_Backend::HK_Camera_Backend;

    void update() override;
    void configure(float shooting_mode, float shutter_speed, float aperture, float iso,
                   int32_t exposure_type, int32_t command_id, float engine_cutoff_time) override;

    static constexpr uint16_t FUNCTION_TRIGGER = 10;
    static constexpr uint16_t FUNCTION_ISO = 90;
    static constexpr uint16_t FUNCTION_APERTURE = 91;
    static constexpr uint16_t FUNCTION_SHOOTING_MODE = 92;
    static constexpr uint16_t FUNCTION_SHUTTER = 93;

protected:
    bool trigger_pic() override;

private:
    uint16_t _trigger_counter = 0;
    uint16_t _iso_counter = 0;
};
