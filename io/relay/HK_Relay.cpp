#include "io/relay/HK_Relay.hpp"

#include <cstdio>

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL_System.hpp"

HK_Relay *HK_Relay::_singleton = nullptr;

// Element indices are part of each value's stored identity.
const HK_Param::GroupInfo HK_Relay_Params::var_info[HK_Relay_Params::NUM_PARAMS + 1] = {
    {"FUNCTION",
     offsetof(HK_Relay_Params, function),
     {0.0f},
     HK_Param::FLAG_ENABLE,
     1,
     HK_PARAM_INT8},
    {"PIN", offsetof(HK_Relay_Params, pin), {-1.0f}, 0, 2, HK_PARAM_INT16},
    {"DEFAULT", offsetof(HK_Relay_Params, default_state), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The six relays sit at elements 7..12: the older single-group layout
// used 0..6 for its pins and common default.
#define RELAY_GROUP(n)                                                                             \
    {                                                                                              \
#n "_", offsetof(HK_Relay, _params) + (n - 1) * sizeof(HK_Relay_Params),                   \
            {HK_Relay_Params::var_info }, HK_Param::FLAG_NESTED_OFFSET, uint8_t(6 + n),            \
             HK_PARAM_GROUP                                                                        \
    }
const HK_Param::GroupInfo HK_Relay::var_info[HK_Relay::NUM_PARAMS + 1] = {
    RELAY_GROUP(1),
    RELAY_GROUP(2),
    RELAY_GROUP(3),
    RELAY_GROUP(4),
    RELAY_GROUP(5),
    RELAY_GROUP(6),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef RELAY_GROUP
#pragma GCC diagnostic pop

namespace HK {
HK_Relay *relay()
{
    return HK_Relay::get_singleton();
}
} // namespace HK

HK_Relay::HK_Relay()
{
    HK_Param::setup_object_defaults(this, var_info);
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_Relay must be singleton");
    }
    _singleton = this;
}

HK_Relay::~HK_Relay()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

bool HK_Relay::pin_in_range(int16_t pin)
{
    // GPIO numbers are 8-bit: a larger pin would wrap onto another GPIO
    // (306 onto 50), so it is no pin at all.
    return (pin >= 0 && pin <= 255) ||
           (pin >= HARDPOINT_PIN_FIRST && pin < HARDPOINT_PIN_FIRST + NUM_HARDPOINTS);
}

void HK_Relay::init()
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        const HK_Relay_Params &p = _params[i];
        if (!has_pin(i) || !HK_Relay_Params::valid_function(p.function)) {
            continue;
        }
        if (p.pin >= HARDPOINT_PIN_FIRST) {
            _hardpoint_in_use[p.pin - HARDPOINT_PIN_FIRST] = true;
        }
        if (p.function == HK_Relay_Params::RELAY) {
            if (p.default_state == HK_Relay_Params::OFF || p.default_state == HK_Relay_Params::ON) {
                set_pin_by_instance(i, p.default_state == HK_Relay_Params::ON);
            }
        } else {
            set_pin_by_instance(i, false);
        }
    }
}

void HK_Relay::set_pin(int16_t pin, bool on)
{
    if (!pin_in_range(pin)) {
        return;
    }
    if (pin >= HARDPOINT_PIN_FIRST) {
        const uint8_t hp = uint8_t(pin - HARDPOINT_PIN_FIRST);
        _hardpoint_value[hp] = on ? 1 : 0;
        _hardpoint_in_use[hp] = true;
        return;
    }
    if (_gpio != nullptr) {
        _gpio->pinMode(uint8_t(pin), 1);
        _gpio->write(uint8_t(pin), on ? 1 : 0);
    }
}

bool HK_Relay::get_pin(int16_t pin) const
{
    if (!pin_in_range(pin)) {
        return false;
    }
    if (pin >= HARDPOINT_PIN_FIRST) {
        return _hardpoint_value[pin - HARDPOINT_PIN_FIRST] != 0;
    }
    return _gpio != nullptr && _gpio->read(uint8_t(pin)) != 0;
}

void HK_Relay::set_pin_by_instance(uint8_t instance, bool on)
{
    const int16_t pin = _params[instance].pin;
    if (!pin_in_range(pin) || get_pin(pin) == on) {
        return;
    }
    set_pin(pin, on);
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        logger->Write("RELY", "TimeUS,Instance,State", "s#-", "F--", "QBB", HK_HAL::micros64(),
                      instance, uint8_t(on ? 1 : 0));
    }
}

void HK_Relay::set(HK_Relay_Params::FUNCTION function, bool on)
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        if (_params[i].function == function) {
            set_pin_by_instance(i, on);
        }
    }
}

void HK_Relay::set(uint8_t instance, bool on)
{
    if (enabled(instance)) {
        set_pin_by_instance(instance, on);
    }
}

void HK_Relay::toggle(uint8_t instance)
{
    set(instance, !get(instance));
}

bool HK_Relay::get(uint8_t instance) const
{
    return instance < MAX_RELAYS && get_pin(_params[instance].pin);
}

bool HK_Relay::enabled(uint8_t instance) const
{
    return instance < MAX_RELAYS && has_pin(instance) &&
           _params[instance].function == HK_Relay_Params::RELAY;
}

bool HK_Relay::enabled(HK_Relay_Params::FUNCTION function) const
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        if (_params[i].function == function && has_pin(i)) {
            return true;
        }
    }
    return false;
}

bool HK_Relay::arming_checks(size_t buflen, char *buffer) const
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        const HK_Relay_Params &p = _params[i];
        // An unset pin (negative) is no relay; any other pin with a
        // function must be one the board can drive.
        if (p.pin < 0 || !HK_Relay_Params::valid_function(p.function)) {
            continue;
        }
        char name[16];
        snprintf(name, sizeof(name), "RELAY%u_PIN", unsigned(i + 1));
        if (!pin_in_range(p.pin)) {
            snprintf(buffer, buflen, "%s=%d invalid", name, int(p.pin));
            return false;
        }
        if (p.pin < HARDPOINT_PIN_FIRST) {
            const uint8_t pin = uint8_t(p.pin);
            if (_gpio == nullptr || !_gpio->valid_pin(pin)) {
                uint8_t servo_ch;
                if (_gpio != nullptr && _gpio->pin_to_servo_channel(pin, servo_ch)) {
                    snprintf(buffer, buflen, "%s=%d, set SERVO%u_FUNCTION=-1", name, int(p.pin),
                             unsigned(servo_ch + 1));
                } else {
                    snprintf(buffer, buflen, "%s=%d invalid", name, int(p.pin));
                }
                return false;
            }
        }
        for (uint8_t j = uint8_t(i + 1); j < MAX_RELAYS; j++) {
            if (_params[j].pin == p.pin && HK_Relay_Params::valid_function(_params[j].function)) {
                snprintf(buffer, buflen, "pin conflict RELAY%u_PIN = RELAY%u_PIN", unsigned(i + 1),
                         unsigned(j + 1));
                return false;
            }
        }
    }
    return true;
}

bool HK_Relay::populate_next_command(uint8_t &index, uint8_t &hardpoint_id, uint16_t &command) const
{
    for (uint8_t n = 1; n <= NUM_HARDPOINTS; n++) {
        const uint8_t hp = uint8_t((index + n) % NUM_HARDPOINTS);
        if (_hardpoint_in_use[hp]) {
            hardpoint_id = hp;
            command = _hardpoint_value[hp];
            index = hp;
            return true;
        }
    }
    return false;
}
