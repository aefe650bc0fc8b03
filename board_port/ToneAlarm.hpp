// ChibiOS::ToneAlarm: the buzzer, a PWM tone on the first channel of TIM5
// (PA0) driven at 1 MHz, with optional beeps through DShot ESCs.
//
// A tone of f Hz at volume v sets the period to round(1 MHz / f) counts and
// the pulse to half of round(1 MHz x v / f), so volume 1 is a 50 % duty
// cycle; a frequency or volume of (almost) zero silences the channel. The
// servo output driver may hand over another timer, channel and polarity
// when an output is assigned to the buzzer.
//
// Main thread (the notify code's tone player).
#pragma once

#include "platform/stm32/Pwm.hpp"

#include <cstdint>

namespace ChibiOS {

class ToneAlarm {
public:
    static constexpr uint32_t CLOCK_HZ = 1000000;
    static constexpr uint32_t INITIAL_PERIOD = 1000;
    static constexpr uint8_t TYPE_ESC_BEEPS = 2;
    static constexpr uint8_t DSHOT_ALL_CHANNELS = 255;
    static constexpr uint16_t DSHOT_BEEP_REPEATS = 10;

    ToneAlarm();

    // Starts the tone PWM on TIM5 channel 1 with the initial period and
    // stores the alarm types; true.
    bool init(uint8_t types);
    // The servo output driver's hand-over: stops the current unit, takes
    // config (copied; its period becomes 1000), driver (borrowed) and
    // channel (0-based) with the given polarity, and starts it; true.
    bool init(const stm32::PWMConfig &config, stm32::PWMDriver *driver, uint8_t channel,
              bool active_high);
    // Plays (or silences) the tone; with ESC beeps, disarmed and a DShot
    // ESC type, also asks all ESCs to beep (DShot command 1-5 by pitch).
    void set_buzzer_tone(float frequency_hz, float volume, uint32_t duration_ms);

    // DShot beep command for a frequency: 0 for 0 Hz, else 1 to 5 by pitch.
    static uint8_t dshot_beep_command(float frequency_hz);

private:
    stm32::PWMConfig _config;
    stm32::PWMDriver _tim5;
    stm32::PWMDriver *_pwm = nullptr;
    uint8_t _channel = 0;
    uint8_t _types = 0;
};

} // namespace ChibiOS
