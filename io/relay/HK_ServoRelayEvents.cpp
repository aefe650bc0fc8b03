/*
 * Carries out servo and relay commands and steps one repeating event through time. A servo command
 * passes check_servo(), which may refuse the output or rescale the pulse, before set_servo_pulse()
 * writes it; a relay command first asks whether the relay is enabled. The repeat commands record
 * type, channel, half period and steps left, then leave the stepping to update_events(). That
 * state is shared, so a new repeat replaces the running one, whatever channel it was on.
 */
#include "io/relay/HK_ServoRelayEvents.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"

HK_ServoRelayEvents *HK_ServoRelayEvents::_singleton = nullptr;

namespace HK {
HK_ServoRelayEvents *servorelayevents()
{
    return HK_ServoRelayEvents::get_singleton();
}
} // namespace HK

HK_ServoRelayEvents::HK_ServoRelayEvents(SRV_Channels &srv, HK_Relay &relay)
    : _srv(srv), _relay(relay)
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_ServoRelayEvents must be singleton");
    }
    _singleton = this;
}

HK_ServoRelayEvents::~HK_ServoRelayEvents()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

bool HK_ServoRelayEvents::check_servo(uint8_t output, uint16_t pulse_us,
                                      uint16_t &out_pulse_us) const
{
    if (output < 1 || output > SRV_Channels::NUM_SERVO_CHANNELS) {
        return false;
    }
    // Commands count outputs from 1 and the channel table from 0, so the range check must come
    // first: output 0 would wrap to index 255.
    const SRV_Channel &c = _srv.channel(uint8_t(output - 1));
    const int16_t f = c.get_function();
    using F = SRV_Channel::Aux_servo_function_t;
    // 22 and 23: sprayer pump and spinner; 28: gripper.
    if (f == F::k_none || f == F::k_manual || f == 22 || f == 23 || f == 28 ||
        (f >= F::k_rcin1 && f <= F::k_rcin16)) {
        out_pulse_us = pulse_us;
        return true;
    }
    if (f >= F::k_rcin1_mapped && f <= F::k_rcin16_mapped) {
        // The pulse as a stick position, -4500..4500, through the output's
        // own scaling.
        const uint16_t p = pulse_us < 1000 ? 1000 : (pulse_us > 2000 ? 2000 : pulse_us);
        // 1000 µs gives 9000 - 13500 = -4500, 1500 gives 0 and 2000 gives 4500; the clamp keeps
        // other pulses inside that span.
        out_pulse_us = c.pwm_from_angle(float(int32_t(p) * 9 - 13500));
        return true;
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "ServoRelayEvent: Channel %d is already in use", int(output));
    return false;
}

void HK_ServoRelayEvents::set_servo_pulse(uint8_t output, uint16_t pulse_us)
{
    SRV_Channel &c = _srv.channel(uint8_t(output - 1));
    c.set_output_pwm(pulse_us);
    c.hold_small_changes = true;
}

bool HK_ServoRelayEvents::do_set_servo(uint8_t output, uint16_t pulse_us)
{
    uint16_t pulse;
    if (!check_servo(output, pulse_us, pulse)) {
        return false;
    }
    // The cancel follows the check, so a refused command leaves a running repeat alone. The type
    // is compared too, because relay 3 and output 3 would both be stored as _channel 3.
    if (_type == EventType::SERVO && _channel == output) {
        _repeat = 0;
    }
    set_servo_pulse(output, pulse);
    return true;
}

bool HK_ServoRelayEvents::do_set_relay(uint8_t relay, uint8_t state)
{
    if (!_relay.enabled(relay)) {
        return false;
    }
    if (_type == EventType::RELAY && _channel == relay) {
        _repeat = 0;
    }
    if (state == 0) {
        _relay.set(relay, false);
    } else if (state == 1) {
        _relay.set(relay, true);
    } else {
        _relay.toggle(relay);
    }
    return true;
}

bool HK_ServoRelayEvents::do_repeat_servo(uint8_t output, uint16_t pulse_us, int16_t count,
                                          uint16_t cycle_ms)
{
    uint16_t pulse;
    if (!check_servo(output, pulse_us, pulse)) {
        return false;
    }
    _type = EventType::SERVO;
    _channel = output;
    _servo_value = pulse;
    _delay_ms = cycle_ms / 2U;
    // Two steps make one cycle: a count of 2 gives pulse, trim, pulse, trim. A count of 0 gives no
    // step and still returns true.
    _repeat = int16_t(count * 2);
    // The first step at once: the start time lies a full half period back.
    _start_time_ms = HK_HAL::millis() - _delay_ms;
    update_events();
    return true;
}

bool HK_ServoRelayEvents::do_repeat_relay(uint8_t relay, int16_t count, uint32_t cycle_ms)
{
    if (!_relay.enabled(relay)) {
        return false;
    }
    _type = EventType::RELAY;
    _channel = relay;
    _delay_ms = cycle_ms / 2U;
    // An even number of toggles, so a counted repeat that runs to its end undoes its own
    // switching.
    _repeat = int16_t(count * 2);
    _start_time_ms = HK_HAL::millis() - _delay_ms;
    update_events();
    return true;
}

void HK_ServoRelayEvents::update_events()
{
    const uint32_t now_ms = HK_HAL::millis();
    if (_repeat == 0 || now_ms - _start_time_ms < _delay_ms) {
        return;
    }
    // Timed from this step and not from when it was due, so a late call shifts the later steps
    // instead of bunching them.
    _start_time_ms = now_ms;
    if (_type == EventType::RELAY) {
        _relay.toggle(_channel);
    } else if (_channel >= 1 && _channel <= SRV_Channels::NUM_SERVO_CHANNELS) {
        // The doubled count is even, so the first step sends the pulse and the next, odd one the
        // trim. This holds for negative values as well: -2 is a pulse step, -1 a trim step.
        if (_repeat & 1) {
            set_servo_pulse(_channel, _srv.channel(uint8_t(_channel - 1)).get_trim());
        } else {
            set_servo_pulse(_channel, _servo_value);
        }
    }
    if (_repeat > 0) {
        _repeat--;
    } else {
        // -1, -2, -1, ...: odd and even steps alternate for ever.
        _repeat = _repeat == -1 ? -2 : -1;
    }
}
