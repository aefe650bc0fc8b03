#pragma once
// TrakonOutputs: the vehicle's actuator side: the sixteen output
// channels, the relays and their servo and relay events, the ESC telemetry
// store and the motor mixer, with what the vehicle base and the board ask
// of them.
//
// The vehicle (Trakon) holds one as a member, puts its parameters in its
// own table (SERVO, MOT_, RELAY; FRAME_CLASS and FRAME_TYPE stay in the
// vehicle's second block), calls the start-up steps below in order, runs
// the mixer from its "set_servos" task and the other task bodies from its
// task table.
//
// Main thread only, except output_is_gpio and output_function, which the
// board's drivers read while they start (also main thread at start-up).

#include <cstdint>

#include "core/logger/HK_Logger.hpp"
#include "hal/BetterStream.hpp"
#include "hal/GPIO.hpp"
#include "hal/RCOutput.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "io/relay/HK_Relay.hpp"
#include "io/relay/HK_ServoRelayEvents.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "vehicle/HK_MotorsUGV.hpp"

class TrakonOutputs {
public:
    // Default functions: output 1 steering, output 3 throttle.
    static constexpr uint8_t DEFAULT_STEERING_OUTPUT = 0;
    static constexpr uint8_t DEFAULT_THROTTLE_OUTPUT = 2;

    TrakonOutputs() = default;
    TrakonOutputs(const TrakonOutputs &) = delete;
    TrakonOutputs &operator=(const TrakonOutputs &) = delete;

    // Start-up, with the parameter registry built and before the stored
    // values load: the default output functions (stored values win).
    void set_default_functions();
    // Start-up, after the parameters load and before the board's drivers
    // start: the outputs' and relays' collaborators (borrowed; any may be
    // null).
    void install(HK_HAL::RCOutput *rcout, HK_HAL::BetterStream *console, HK_HAL::GPIO *gpio);
    // Start-up, after the board's drivers started: the mixer for
    // frame_type (FRAME_TYPE) and the output types on the board, the
    // function table, then the relays' start-up states.
    void init(uint8_t frame_type);
    // The vehicle base's srv_init: the DShot and loop rates to the board.
    void srv_init(uint16_t loop_rate_hz);

    // Task bodies.
    void update_events() { events.update_events(); }
    void enable_aux_servos() { srv.enable_aux_servos(); }
    // RCOU and RCO2 records of the pulses as last sent.
    void log_outputs(HK_Logger &logger) { logger.Write_RCOUT(); }

    // What the board's drivers ask at start-up: output chan (0-based) is a
    // GPIO pin; its function number (0 for none or GPIO).
    bool output_is_gpio(uint8_t chan) const { return srv.is_GPIO(chan); }
    uint16_t output_function(uint8_t chan) const;

    // The vehicle base's queries: motor frequencies and mean RPM of the
    // ESCs, and the throttle in percent.
    uint8_t esc_motor_frequencies_hz(uint8_t num_freqs, float *freqs_hz) const
    {
        return esc_telem.get_motor_frequencies_hz(num_freqs, freqs_hz);
    }
    float esc_average_motor_rpm() const { return esc_telem.get_average_motor_rpm(0xFFFFFFFFU); }
    bool motors_throttle_pct(float &throttle_pct) const
    {
        throttle_pct = motors.get_throttle();
        return true;
    }

private:
    // The mixer's neighbours: the board's armed flag and the relays.
    struct MotorServices : HK_MotorsUGV_Services {
        HK_Relay *relay = nullptr;
        bool soft_armed() override;
        bool relays_present() override { return relay != nullptr; }
        bool relay_function_enabled(uint8_t function) override;
        void set_relay_function(uint8_t function, bool on) override;
    };
    MotorServices _motor_services;
    HK_HAL::RCOutput *_rcout = nullptr;

public:
    SRV_Channels srv;
    HK_Relay relay;
    HK_ServoRelayEvents events{srv, relay};
    HK_ESC_Telem esc_telem;
    HK_MotorsUGV motors{srv, _motor_services};
};
