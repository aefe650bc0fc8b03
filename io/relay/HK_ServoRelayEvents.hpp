// HK_ServoRelayEvents: the servo and relay commands of ground stations and
// missions: set an output's pulse, set or toggle a relay, and repeat servo
// or relay toggling a number of times (one repeating event at a time).
//
// Outputs are numbered 1..16 (SERVOn). A command on an output whose
// function some producer owns is refused with "ServoRelayEvent: Channel %d
// is already in use" (info); outputs without a function, plain and raw
// passthrough outputs take the pulse as given, mapped passthrough outputs
// through their own scaling. A commanded pulse is held against input
// jitter below the input's dead zone.
//
// One instance (HK::servorelayevents()); main thread only, update_events()
// from a 50 Hz vehicle task. Times in ms.
#pragma once

#include <cstdint>

#include "io/relay/HK_Relay.hpp"
#include "io/srv/SRV_Channels.hpp"

class HK_ServoRelayEvents {
public:
    // srv and relay borrowed; they outlive this object.
    HK_ServoRelayEvents(SRV_Channels &srv, HK_Relay &relay);
    ~HK_ServoRelayEvents();
    HK_ServoRelayEvents(const HK_ServoRelayEvents &) = delete;
    HK_ServoRelayEvents &operator=(const HK_ServoRelayEvents &) = delete;
    static HK_ServoRelayEvents *get_singleton() { return _singleton; }

    // Each returns true when carried out, false when the output or relay
    // is refused (output outside 1..16, an owned function, a relay not
    // enabled as a generic relay).
    // Sets output's pulse; cancels a repeat running on that output.
    bool do_set_servo(uint8_t output, uint16_t pulse_us);
    // state 0 off, 1 on, anything else toggles; cancels a repeat on it.
    bool do_set_relay(uint8_t relay, uint8_t state);
    // Toggles between pulse and the output's trim count times, a step every
    // cycle_ms / 2, starting at once with the pulse; a negative count
    // repeats until another command on the output cancels it.
    bool do_repeat_servo(uint8_t output, uint16_t pulse_us, int16_t count, uint16_t cycle_ms);
    // Toggles the relay 2 x count times, a step every cycle_ms / 2,
    // starting at once.
    bool do_repeat_relay(uint8_t relay, int16_t count, uint32_t cycle_ms);

    // 50 Hz: the next step of the repeating event when half a period has
    // passed since the last.
    void update_events();

private:
    enum class EventType : uint8_t { RELAY = 0, SERVO = 1 };

    bool check_servo(uint8_t output, uint16_t pulse_us, uint16_t &out_pulse_us) const;
    void set_servo_pulse(uint8_t output, uint16_t pulse_us);

    static HK_ServoRelayEvents *_singleton;

    SRV_Channels &_srv;
    HK_Relay &_relay;
    EventType _type = EventType::RELAY;
    uint8_t _channel = 0;      // relay 0..5 or output 1..16
    uint16_t _servo_value = 0; // µs
    uint32_t _start_time_ms = 0;
    uint32_t _delay_ms = 0; // half period
    int16_t _repeat = 0;    // steps left; negative: for ever
};

namespace HK {
HK_ServoRelayEvents *servorelayevents();
}
