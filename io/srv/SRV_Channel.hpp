// SRV_Channel: one of the sixteen physical outputs. Its SERVOn_ parameters
// say which output function it carries and how that function's scaled
// value becomes a pulse width: minimum, maximum and trim in µs and
// reversal. Its state holds this cycle's pulse and the scaling the
// function was given (an angle of +-scale_high around trim, or a range
// 0..scale_high from minimum to maximum).
//
// Owned by SRV_Channels, which drives every operation from the main
// thread; nothing here touches the board.
#pragma once

#include <cstdint>

#include "core/param/HK_Param.hpp"

class SRV_Channel {
public:
    // Output functions (the SERVOn_FUNCTION values this system gives a
    // meaning to; every value 0..155 is valid, -1 is a GPIO pin).
    enum Aux_servo_function_t : int16_t {
        k_GPIO = -1,
        k_none = 0,
        k_manual = 1, // passthrough of the same-numbered RC input
        k_cam_trigger = 10,
        k_steering = 26,
        k_parachute_release = 27,
        k_motor1 = 33, // motors 1..8: 33..40
        k_motor8 = 40,
        k_rcin1 = 51, // raw passthrough of RC input 1..16: 51..66
        k_rcin16 = 66,
        k_throttle = 70,
        k_throttleLeft = 73,
        k_throttleRight = 74,
        k_motor9 = 82, // motors 9..12: 82..85
        k_motor12 = 85,
        k_mainsail_sheet = 89,
        k_scripting1 = 94,
        k_LED_neopixel1 = 120, // 120..123
        k_LED_neopixel4 = 123,
        k_wingsail_elevator = 128,
        k_ProfiLED_1 = 129, // 129..131, and the clock 132
        k_ProfiLED_Clock = 132,
        k_min = 134, // fixed at the output's minimum, trim, maximum
        k_trim = 135,
        k_max = 136,
        k_mast_rotation = 137,
        k_alarm = 138,
        k_alarm_inverted = 139,
        k_rcin1_mapped = 140, // RC input 1..16 scaled through the output: 140..155
        k_rcin16_mapped = 155,
        k_nr_aux_servo_functions = 156,
    };

    // Pulses an output can be held at.
    enum class Limit : uint8_t { TRIM = 0, MIN = 1, MAX = 2, ZERO_PWM = 3 };

    // SERVOn_ parameters.
    struct Params {
        int16_t servo_min = 1100;  // MIN, µs
        int16_t servo_max = 1900;  // MAX, µs
        int16_t servo_trim = 1500; // TRIM, µs
        int8_t reversed = 0;       // REVERSED: 0 normal, 1 reversed
        int16_t function = 0;      // FUNCTION: Aux_servo_function_t
    };
    static constexpr uint8_t NUM_PARAMS = 5;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    SRV_Channel();

    Params &params() { return _params; }
    const Params &params() const { return _params; }
    uint8_t channel_number() const { return _channel_number; }
    void set_channel_number(uint8_t n) { _channel_number = n; }

    int16_t get_function() const { return _params.function; }
    bool valid_function() const { return valid_function(_params.function); }
    static bool valid_function(int16_t f) { return f >= 0 && f < k_nr_aux_servo_functions; }
    bool get_reversed() const { return _params.reversed != 0; }
    uint16_t get_output_min() const { return uint16_t(_params.servo_min); }
    uint16_t get_output_max() const { return uint16_t(_params.servo_max); }
    uint16_t get_trim() const { return uint16_t(_params.servo_trim); }

    // Fixes the scaling: an angle of +-angle around trim, or a range
    // 0..range from minimum to maximum. Later automatic set-up leaves it.
    void set_angle(int16_t angle);
    void set_range(uint16_t range);
    bool scale_is_angle() const { return _type_angle; }
    bool scale_set_up() const { return _type_setup; }
    uint16_t scale_high() const { return _high_out; }
    // The automatic scaling of the function this output carries, unless
    // scaling is already fixed.
    void aux_servo_function_setup();

    // Pulse for a scaled value, truncated (angle: around trim, reversal
    // negates; range: from minimum, reversal mirrors).
    uint16_t pwm_from_angle(float scaled_value) const;
    uint16_t pwm_from_range(float scaled_value) const;
    // This cycle's pulse from the function's value: a directly set pulse
    // stays; the emergency stop turns stopped functions' values to 0.
    void calc_pwm(float output_scaled, bool emergency_stop);
    uint16_t get_limit_pwm(Limit limit) const;

    uint16_t get_output_pwm() const { return _output_pwm; }
    // Sets this cycle's pulse directly (marked in the pulse-set mask).
    void set_output_pwm(uint16_t pwm);

    // Whether the emergency stop forces this function to 0, and whether it
    // is a motor.
    static bool should_e_stop(int16_t function);
    static bool is_motor(int16_t function);

    // Outputs whose pulse was set directly this cycle (bit per output);
    // all ones at start-up.
    static uint32_t pulse_set_mask;

    // Passthrough state (kept by SRV_Channels::output_ch).
    int16_t previous_passthrough = 0;
    bool hold_small_changes = false;

private:
    friend class SRV_Channels; // its parameter table and passthrough reach in

    Params _params;
    uint16_t _output_pwm = 0;
    uint16_t _high_out = 0;
    uint8_t _channel_number = 0;
    bool _type_angle = false;
    bool _type_setup = false;
};
