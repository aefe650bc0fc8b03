// GCS_MAVLINK: the servo and relay commands (DO_SET_SERVO, DO_REPEAT_SERVO,
// DO_SET_RELAY, DO_REPEAT_RELAY), carried out by the servo and relay
// events object of the outputs. A vehicle built without it answers
// UNSUPPORTED; the events object's refusal (an output some function owns,
// a relay that is not a generic relay) is FAILED.
//
// The command's floats are checked before they become the events' small
// integers: a value outside a field's range (or NaN) has no meaning as
// an output number or pulse, and its conversion would be undefined.

#include "gcs/GCS_MAVLINK.hpp"

#include "io/relay/HK_ServoRelayEvents.hpp"

#include <cmath>

namespace {

constexpr float MS_PER_S = 1000.0f;

// value truncated to a whole number, when it lies within [lo, hi]; false
// for NaN or a value outside the range.
bool whole_in_range(float value, float lo, float hi, int32_t &out)
{
    if (!(value >= lo && value <= hi)) {
        return false;
    }
    out = int32_t(value);
    return true;
}

// A period in s as whole ms within [0, hi_ms]; false otherwise.
bool period_ms(float seconds, float hi_ms, int32_t &out_ms)
{
    const float ms = std::round(seconds * MS_PER_S);
    return whole_in_range(ms, 0.0f, hi_ms, out_ms);
}

bool set_servo(HK_ServoRelayEvents &ev, const mavlink_command_int_t &p)
{
    int32_t output, pulse_us;
    return whole_in_range(p.param1, 0.0f, 255.0f, output) &&
           whole_in_range(p.param2, 0.0f, 65535.0f, pulse_us) &&
           ev.do_set_servo(uint8_t(output), uint16_t(pulse_us));
}

bool repeat_servo(HK_ServoRelayEvents &ev, const mavlink_command_int_t &p)
{
    int32_t output, pulse_us, count, cycle_ms;
    return whole_in_range(p.param1, 0.0f, 255.0f, output) &&
           whole_in_range(p.param2, 0.0f, 65535.0f, pulse_us) &&
           whole_in_range(p.param3, -32768.0f, 32767.0f, count) &&
           period_ms(p.param4, 65535.0f, cycle_ms) &&
           ev.do_repeat_servo(uint8_t(output), uint16_t(pulse_us), int16_t(count),
                              uint16_t(cycle_ms));
}

bool set_relay(HK_ServoRelayEvents &ev, const mavlink_command_int_t &p)
{
    int32_t relay, state;
    return whole_in_range(p.param1, 0.0f, 255.0f, relay) &&
           whole_in_range(p.param2, 0.0f, 255.0f, state) &&
           ev.do_set_relay(uint8_t(relay), uint8_t(state));
}

bool repeat_relay(HK_ServoRelayEvents &ev, const mavlink_command_int_t &p)
{
    int32_t relay, count, cycle_ms;
    // Periods up to a day; longer ones are surely a unit mistake.
    constexpr float CYCLE_MAX_MS = 86400000.0f;
    return whole_in_range(p.param1, 0.0f, 255.0f, relay) &&
           whole_in_range(p.param2, -32768.0f, 32767.0f, count) &&
           period_ms(p.param3, CYCLE_MAX_MS, cycle_ms) &&
           ev.do_repeat_relay(uint8_t(relay), int16_t(count), uint32_t(cycle_ms));
}

} // namespace

MAV_RESULT GCS_MAVLINK::handle_servorelay_message(const mavlink_command_int_t &packet)
{
    HK_ServoRelayEvents *ev = HK_ServoRelayEvents::get_singleton();
    if (ev == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    bool done = false;
    switch (packet.command) {
    case MAV_CMD_DO_SET_SERVO:
        done = set_servo(*ev, packet);
        break;
    case MAV_CMD_DO_REPEAT_SERVO:
        done = repeat_servo(*ev, packet);
        break;
    case MAV_CMD_DO_SET_RELAY:
        done = set_relay(*ev, packet);
        break;
    case MAV_CMD_DO_REPEAT_RELAY:
        done = repeat_relay(*ev, packet);
        break;
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
    return done ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}
