// SRV_Channels: the sixteen outputs and the output functions they carry.
//
// Producers (the motor mixer, the camera, LEDs, relays and servo events)
// write a scaled value per output function; each output channel turns the
// value of the function its SERVOn_FUNCTION names into a pulse with its
// own minimum, maximum, trim and reversal. The module also passes RC input
// through to outputs, holds the emergency stop, marks outputs digital
// (DShot, serial LEDs) and pushes each cycle's pulses to the board's
// output driver.
//
// One instance, built by the vehicle (parameter group "SERVO": SERVO1_ ..
// SERVO16_ and SERVO_RATE, _DSHOT_RATE, _DSHOT_ESC, _GPIO_MASK,
// _RC_FS_MSK, and the ESCs' SERVO_BLH_ group). Everything runs on the
// main thread; the per-function values and the pulse-set mask are single
// words, the board driver pushes from its own thread.
#pragma once

#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "hal/BetterStream.hpp"
#include "hal/Functor.hpp"
#include "hal/RCOutput.hpp"
#include "io/sbusout/HK_SBusOut.hpp"
#include "io/srv/HK_BLHeli.hpp"
#include "io/srv/SRV_Channel.hpp"

// What passthrough reads of the pilot's inputs: the RC channels and the
// vehicle's view of them. Installed by the vehicle; without one no input
// channel exists and passthrough writes nothing.
class SRV_PassthroughSource {
public:
    virtual ~SRV_PassthroughSource() = default;
    // Input channel ch (0-based) exists.
    virtual bool channel_exists(uint8_t ch) const = 0;
    virtual uint16_t input_pulse(uint8_t ch) const = 0;         // µs as received
    virtual bool input_is_angle(uint8_t ch) const = 0;          // scaled around its trim
    virtual float norm_input_dz(uint8_t ch) const = 0;          // -1..1, dead zone applied
    virtual float norm_input_ignore_trim(uint8_t ch) const = 0; // -1..1 from min to max
    virtual uint16_t dead_zone(uint8_t ch) const = 0;           // µs
    // Makes the input read pulse_us, so passthrough repeats a limit.
    virtual void set_input_pulse(uint8_t ch, uint16_t pulse_us) = 0;
    virtual bool has_valid_input() const = 0;
    virtual bool in_rc_failsafe() const = 0;
};

class SRV_Channels {
public:
    static constexpr uint8_t NUM_SERVO_CHANNELS = 16;
    using Function = SRV_Channel::Aux_servo_function_t;

    struct Params {
        int16_t default_rate_hz = 50; // SERVO_RATE: pulse rate of plain outputs
        int8_t dshot_rate = 0;        // SERVO_DSHOT_RATE, handed to the board with the loop rate
        int8_t dshot_esc_type = 0;    // SERVO_DSHOT_ESC
        int32_t gpio_mask = 0;        // SERVO_GPIO_MASK: outputs usable as pins (bit 0 = SERVO1)
        int32_t rc_fs_mask = 0;       // SERVO_RC_FS_MSK: mapped inputs going to trim in RC failsafe
    };
    static constexpr uint8_t NUM_PARAMS = NUM_SERVO_CHANNELS + 7;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    // Registers the singleton ("SRV_Channels must be singleton" otherwise).
    SRV_Channels();
    ~SRV_Channels();
    SRV_Channels(const SRV_Channels &) = delete;
    SRV_Channels &operator=(const SRV_Channels &) = delete;
    static SRV_Channels *get_singleton() { return _singleton; }

    // Collaborators, borrowed, installed by the vehicle at start-up: the
    // board's output driver (null drives nothing), the console for the
    // assignment message (null prints nothing) and the pilot's inputs
    // (null: no input channel exists).
    void set_rcout(HK_HAL::RCOutput *rcout) { _rcout = rcout; }
    void set_console(HK_HAL::BetterStream *console) { _console = console; }
    void set_passthrough_source(SRV_PassthroughSource *src) { _passthrough = src; }
    // A CAN actuator driver's update, run by push() after the board's
    // output push (empty: none). The driver copies this cycle's pulses.
    void set_can_push_hook(Functor<void> hook) { _can_push_hook = hook; }

    Params &params() { return _params; }
    SRV_Channel &channel(uint8_t i) { return _channels[i]; }
    HK_HAL::RCOutput *rcout() const { return _rcout; }
    HK_HAL::BetterStream *console() const { return _console; }
    // The ESC output set-up and serial telemetry (SERVO_BLH_).
    HK_BLHeli &blheli() { return _blheli; }
    // The SBUS repeat of the outputs (SERVO_SBUS_), sent from push().
    HK_SBusOut &sbus_out() { return _sbus_out; }

    // Start-up: hands the DShot rate and loop rate to the board, then sets
    // up the ESC outputs (motor_mask and mode: the caller's ESCs, 0 none).
    void init(uint32_t motor_mask, HK_HAL::RCOutput::output_mode mode, uint16_t loop_rate_hz);
    // Start-up and once a second: rebuilds the function table, enables or
    // disables each output, holds 134-136 at minimum, trim, maximum.
    void enable_aux_servos();

    // Producers.
    static void set_output_scaled(int16_t function, float value);
    static float get_output_scaled(int16_t function);
    void set_output_pwm(int16_t function, uint16_t pulse);
    void set_output_limit(int16_t function, SRV_Channel::Limit limit);
    void set_failsafe_limit(int16_t function, SRV_Channel::Limit limit);
    void set_trim_to_min_for(int16_t function, bool ignore_reversal = false);
    void set_trim_to_servo_out_for(int16_t function);
    void set_angle(int16_t function, uint16_t angle);
    void set_range(int16_t function, uint16_t range);
    // Gives the board the first carrying output's minimum and maximum as
    // its ESC range (the vehicle uses throttle).
    void set_esc_scaling_for(int16_t function);
    void set_emergency_stop(bool on);
    bool get_emergency_stop() const { return _emergency_stop; }

    // Queries.
    bool function_assigned(int16_t function);
    bool find_channel(int16_t function, uint8_t &chan);
    SRV_Channel *get_channel_for(int16_t function);
    uint32_t get_output_channel_mask(int16_t function);
    int16_t channel_function(uint8_t index) const;
    bool get_output_pwm(int16_t function, uint16_t &pulse);
    bool is_GPIO(uint8_t index) const;
    uint32_t get_digital_mask() const { return _digital_mask; }
    uint32_t get_disabled_mask() const { return _disabled_mask; }
    // Replaces the disabled-channel mask (the ESC passthrough holds every
    // output off while a configurator drives the motors, then restores it).
    void set_disabled_mask(uint32_t mask) { _disabled_mask = mask; }

    // Default functions and assignments.
    void set_default_function(uint8_t index, int16_t function);
    bool set_aux_channel_default(int16_t function, uint8_t index);
    void set_digital_outputs(uint32_t digital_mask, uint32_t reversible_mask);

    // The output cycle, in this order, once per loop.
    void calc_pwm();
    void cork();
    void output_ch_all();
    void push();
    // Before a reboot: 0 on every output.
    void zero_rc_outputs();

private:
    struct FunctionEntry {
        uint32_t channel_mask = 0;
        float output_scaled = 0.0f;
    };

    void update_aux_servo_function();
    void refresh_if_needed();
    void output_ch(SRV_Channel &c);
    bool passthrough_pulse(const SRV_Channel &c, uint8_t input, bool mapped, uint16_t &pulse) const;
    void mark_assigned(int16_t function);
    HK_HAL::RCOutput *out() const;

    static SRV_Channels *_singleton;
    static FunctionEntry _functions[SRV_Channel::k_nr_aux_servo_functions];

    SRV_Channel _channels[NUM_SERVO_CHANNELS];
    Params _params;
    HK_HAL::RCOutput *_rcout = nullptr;
    HK_HAL::BetterStream *_console = nullptr;
    SRV_PassthroughSource *_passthrough = nullptr;
    HK_BLHeli _blheli{*this};
    HK_SBusOut _sbus_out;
    Functor<void> _can_push_hook;
    uint32_t _assigned[(SRV_Channel::k_nr_aux_servo_functions + 31) / 32] = {};
    uint32_t _invalid_mask = 0;
    uint32_t _digital_mask = 0;
    uint32_t _reversible_mask = 0;
    uint32_t _disabled_mask = 0;
    bool _emergency_stop = false;
    bool _table_built = false;
};

namespace HK {
SRV_Channels *srv();
}
