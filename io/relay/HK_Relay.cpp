/*
 * Switches relays on GPIO pins or DroneCAN hardpoints and keeps their settings as parameters. init
 * carries old settings over and then puts each configured relay in its start state. Both set calls
 * and toggle end in set_pin_by_instance, which skips a pin already in the wanted state, and
 * set_pin, which writes the GPIO or stores the hardpoint's value. The hardpoint arrays are the
 * link to the CAN side, which collects the values through populate_next_command. set_gpio must
 * come before init, or GPIO pins are not driven at start.
 */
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
// Every group uses the same settings table at its own offset: RELAY_GROUP(3) is named "3_", starts
// two HK_Relay_Params after _params and has element 9. The entry with the empty name ends the
// table.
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
    // Only the registered object clears the pointer, so destroying another one cannot unregister
    // it.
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

// Whether the variable of that name (RELAYn_...) has a stored value.
static bool stored(const char *name)
{
    hk_var_type type;
    HK_Param *p = HK_Param::find(name, &type);
    return p != nullptr && p->configured_in_storage();
}

// Saves the variable of that name after a change in memory.
static void save_named(const char *name)
{
    hk_var_type type;
    HK_Param *p = HK_Param::find(name, &type);
    if (p != nullptr) {
        p->save(true);
    }
}

// The old int8 value at element of key; false when none was stored.
static bool old_int8(uint16_t key, uint8_t element, int8_t &value)
{
    // Aligned raw bytes serve as the parameter object that find_old_parameter fills; an int8 value
    // is then its first byte.
    alignas(4) uint8_t buf[12] = {};
    const HK_Param::ConversionInfo info{key, element, HK_PARAM_INT8, nullptr};
    if (!HK_Param::find_old_parameter(&info, reinterpret_cast<HK_Param *>(buf))) {
        return false;
    }
    value = int8_t(buf[0]);
    return true;
}

// The first owner that names the relay wins, in the order parachute, ignition, camera, mixer, so a
// relay named twice gets the earlier function. The mixer's place in its list picks the function:
// mixer[2] gives 5 + 2 = 7. An owner counts even when the relay has no pin. The default of -1
// matches no instance.
int8_t HK_Relay::legacy_function(uint8_t instance, const LegacyRelays &legacy) const
{
    const int8_t n = int8_t(instance);
    if (legacy.parachute == n) {
        return HK_Relay_Params::PARACHUTE;
    }
    if (legacy.ignition == n) {
        return HK_Relay_Params::IGNITION;
    }
    if (legacy.camera == n) {
        return HK_Relay_Params::CAMERA;
    }
    for (uint8_t m = 0; m < 4; m++) {
        if (legacy.mixer[m] == n) {
            return int8_t(HK_Relay_Params::BRUSHED_REVERSE_1 + m);
        }
    }
    return has_pin(instance) ? int8_t(HK_Relay_Params::RELAY) : int8_t(HK_Relay_Params::NONE);
}

// Works relay by relay and saves each function it assigns. As a relay with a stored function is
// skipped, a converted relay is left alone at the next start, and later changes by the user are
// not overwritten.
void HK_Relay::upgrade_parameters(const LegacyRelays &legacy)
{
    uint16_t key = 0;
    if (!HK_Param::find_top_level_key_by_pointer(this, key)) {
        return; // not registered: nothing is stored
    }
    // Only a start after an upgrade converts: some old-layout value is
    // stored. Without one, a relay whose pin came from a defaults file and
    // whose function is still 0 stays off, as its user set it.
    int8_t old_default = 0;
    const bool have_default = old_int8(key, OLD_DEFAULT_ELEMENT, old_default);
    bool upgraded = have_default;
    for (uint8_t element : OLD_PIN_ELEMENTS) {
        int8_t v;
        upgraded = upgraded || old_int8(key, element, v);
    }
    if (!upgraded) {
        return;
    }
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        char name[HK_Param::MAX_NAME_SIZE + 1];
        snprintf(name, sizeof(name), "RELAY%u_FUNCTION", unsigned(i + 1));
        if (stored(name)) {
            continue;
        }
        HK_Relay_Params &p = _params[i];
        char pin_name[HK_Param::MAX_NAME_SIZE + 1];
        snprintf(pin_name, sizeof(pin_name), "RELAY%u_PIN", unsigned(i + 1));
        int8_t old_pin = -1;
        // The pin must be settled before legacy_function is called, because that checks has_pin to
        // choose between function 1 and none. An old pin is an int8, so what is taken over here
        // lies in 0..127.
        if (!stored(pin_name) && old_int8(key, OLD_PIN_ELEMENTS[i], old_pin) && old_pin >= 0) {
            p.pin = old_pin;
            save_named(pin_name);
        }
        const int8_t function = legacy_function(i, legacy);
        if (function == HK_Relay_Params::NONE) {
            continue; // no pin, no owner: left unset
        }
        p.function = function;
        save_named(name);
        // Without an old common default the relay keeps its present DEFAULT and nothing is saved
        // for it. The name buffer is free for reuse, since the function has been saved.
        if (have_default) {
            p.default_state = old_default;
            snprintf(name, sizeof(name), "RELAY%u_DEFAULT", unsigned(i + 1));
            save_named(name);
        }
    }
}

void HK_Relay::init()
{
    init(LegacyRelays());
}

// Conversion comes first because the loop below acts on the pins and functions it fills in.
void HK_Relay::init(const LegacyRelays &legacy)
{
    upgrade_parameters(legacy);
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        const HK_Relay_Params &p = _params[i];
        if (!has_pin(i) || !HK_Relay_Params::valid_function(p.function)) {
            continue;
        }
        // Marked here because set_pin_by_instance returns early when the stored value already
        // matches. Values start at 0, so a hardpoint that starts off would otherwise never be in
        // use and never be resent. has_pin has already limited the index to 0..15.
        if (p.pin >= HARDPOINT_PIN_FIRST) {
            _hardpoint_in_use[p.pin - HARDPOINT_PIN_FIRST] = true;
        }
        if (p.function == HK_Relay_Params::RELAY) {
            // Any DEFAULT other than 0 or 1 leaves the pin as it is, not just 2.
            if (p.default_state == HK_Relay_Params::OFF || p.default_state == HK_Relay_Params::ON) {
                set_pin_by_instance(i, p.default_state == HK_Relay_Params::ON);
            }
        } else {
            // DEFAULT is ignored for these functions, so a parachute or ignition relay starts off
            // even when its DEFAULT is 1.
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
        // The value is stored before the flag, so a hardpoint put in use here already holds its
        // command. Nothing is sent from here.
        _hardpoint_value[hp] = on ? 1 : 0;
        _hardpoint_in_use[hp] = true;
        return;
    }
    if (_gpio != nullptr) {
        // The mode is set again with each write, so a pin needs no separate set-up step, even when
        // its parameter changes later.
        _gpio->pinMode(uint8_t(pin), 1);
        _gpio->write(uint8_t(pin), on ? 1 : 0);
    }
}

// A GPIO gives the level read from the board, a hardpoint only the last commanded value, not what
// the device on the bus did. A pin out of range or a missing GPIO driver reads as off.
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

// The instance is not checked here, so callers must pass one below MAX_RELAYS. The comparison uses
// the state read back, so repeating a command neither writes the pin nor adds a log record.
void HK_Relay::set_pin_by_instance(uint8_t instance, bool on)
{
    const int16_t pin = _params[instance].pin;
    if (!pin_in_range(pin) || get_pin(pin) == on) {
        return;
    }
    set_pin(pin, on);
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        // The instance is logged 0-based: RELAY1_ appears as 0.
        logger->Write("RELY", "TimeUS,Instance,State", "s#-", "F--", "QBB", HK_HAL::micros64(),
                      instance, uint8_t(on ? 1 : 0));
    }
}

// Relays that share a function switch together. One without a usable pin is passed over in
// set_pin_by_instance.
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
    // enabled also checks the range, so a too large instance never reaches the array. It refuses
    // relays of other functions too, so a numbered command cannot fire the parachute.
    if (enabled(instance)) {
        set_pin_by_instance(instance, on);
    }
}

// Works from the state read back, not from a remembered command. For an instance that set refuses,
// nothing happens.
void HK_Relay::toggle(uint8_t instance)
{
    set(instance, !get(instance));
}

bool HK_Relay::get(uint8_t instance) const
{
    // The range test must come first, as it guards the array access. The function is not looked
    // at, so relays of any function can be read.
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

// Stops at the first problem, so buffer names one fault at a time; on success it is left
// untouched. A relay without a valid function is skipped, whatever its pin.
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
        // Catches the gap between GPIOs and hardpoints and anything above them: 306 or 1016 on the
        // first relay gives "RELAY1_PIN=306 invalid" or "RELAY1_PIN=1016 invalid".
        if (!pin_in_range(p.pin)) {
            snprintf(buffer, buflen, "%s=%d invalid", name, int(p.pin));
            return false;
        }
        if (p.pin < HARDPOINT_PIN_FIRST) {
            const uint8_t pin = uint8_t(p.pin);
            if (_gpio == nullptr || !_gpio->valid_pin(pin)) {
                uint8_t servo_ch;
                // A pin that belongs to a servo output gets a message telling the user how to free
                // it. Channels count from 0 and parameters from 1, so channel 8 is reported as
                // SERVO9_FUNCTION.
                if (_gpio != nullptr && _gpio->pin_to_servo_channel(pin, servo_ch)) {
                    snprintf(buffer, buflen, "%s=%d, set SERVO%u_FUNCTION=-1", name, int(p.pin),
                             unsigned(servo_ch + 1));
                } else {
                    snprintf(buffer, buflen, "%s=%d invalid", name, int(p.pin));
                }
                return false;
            }
        }
        // Starting at i + 1 compares each pair once. Hardpoints are compared as well, and a relay
        // without a valid function may share a pin.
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
    // Starting at 1 moves past the hardpoint given last, and n = 16 comes back to it, so a single
    // one in use is found every time. With 3 and 14 in use and index 14, n = 5 gives 19 % 16 = 3;
    // the next call goes from 3 to 14. When none is in use, the arguments stay unchanged.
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
