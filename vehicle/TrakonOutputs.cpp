#include "vehicle/TrakonOutputs.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"

bool TrakonOutputs::MotorServices::soft_armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool TrakonOutputs::MotorServices::relay_function_enabled(uint8_t function)
{
    return relay != nullptr && relay->enabled(HK_Relay_Params::FUNCTION(function));
}

void TrakonOutputs::MotorServices::set_relay_function(uint8_t function, bool on)
{
    if (relay != nullptr) {
        relay->set(HK_Relay_Params::FUNCTION(function), on);
    }
}

void TrakonOutputs::set_default_functions()
{
    srv.set_default_function(DEFAULT_STEERING_OUTPUT, SRV_Channel::k_steering);
    srv.set_default_function(DEFAULT_THROTTLE_OUTPUT, SRV_Channel::k_throttle);
}

void TrakonOutputs::install(HK_HAL::RCOutput *rcout, HK_HAL::BetterStream *console,
                            HK_HAL::GPIO *gpio)
{
    _rcout = rcout;
    srv.set_rcout(rcout);
    srv.set_console(console);
    relay.set_gpio(gpio);
    _motor_services.relay = &relay;
}

void TrakonOutputs::init(uint8_t frame_type)
{
    motors.init(frame_type, _rcout);
    // The ESC range the board scales brushed duty by: 1000..2000 µs, then
    // the throttle output's own range where there is one.
    HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
    srv.set_esc_scaling_for(SRV_Channel::k_throttle);
    // The throttles become digital outputs when the motors use DShot.
    srv.blheli().set_motors_digital(motors.is_digital_pwm_type());
    srv.enable_aux_servos();
    // Relays kept under the older settings get their functions from their
    // owners' old relay numbers: here only the mixer's direction relays
    // (no camera, parachute or engine on this vehicle yet).
    HK_Relay::LegacyRelays legacy;
    (void)motors.get_legacy_relay_index(legacy.mixer[0], legacy.mixer[1], legacy.mixer[2],
                                        legacy.mixer[3]);
    relay.init(legacy);
}

void TrakonOutputs::srv_init(uint16_t loop_rate_hz)
{
    srv.init(0, HK_HAL::RCOutput::MODE_PWM_NONE, loop_rate_hz);
}

uint16_t TrakonOutputs::output_function(uint8_t chan) const
{
    const int16_t f = srv.channel_function(chan);
    return f > 0 ? uint16_t(f) : 0;
}
