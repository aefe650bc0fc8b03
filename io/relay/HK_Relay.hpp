// HK_Relay: up to six on/off outputs, each on a GPIO pin of the board or
// on a DroneCAN hardpoint (pins 1000-1015), each given a function so that
// its user (the operator's commands, the camera, the mixer's direction
// relays) finds "its" relay.
//
// Parameters RELAY1_ .. RELAY6_ (FUNCTION, PIN, DEFAULT). Switching a
// relay writes its pin and, on a change, a RELY log record. Hardpoint
// pins only store the commanded value: the DroneCAN node resends every
// hardpoint in use (populate_next_command); with no node nothing is sent.
//
// One instance (HK::relay()). Main thread only, except
// populate_next_command, which reads two bytes per hardpoint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "hal/GPIO.hpp"

// One relay's settings.
struct HK_Relay_Params {
    // FUNCTION values.
    enum FUNCTION : int8_t {
        NONE = 0,
        RELAY = 1, // generic: the only kind commands and set(instance) switch
        IGNITION = 2,
        PARACHUTE = 3,
        CAMERA = 4,
        BRUSHED_REVERSE_1 = 5, // the mixer's direction relays, 5..8
        BRUSHED_REVERSE_2 = 6,
        BRUSHED_REVERSE_3 = 7,
        BRUSHED_REVERSE_4 = 8,
        NUM_FUNCTIONS = 26, // 1..25 count as valid
    };
    // DEFAULT values.
    enum DEFAULT_STATE : int8_t { OFF = 0, ON = 1, NO_CHANGE = 2 };

    int8_t function = 0;      // FUNCTION: FUNCTION above, 0 none
    int16_t pin = -1;         // PIN: GPIO number, 1000-1015 hardpoint 0-15, -1 none
    int8_t default_state = 0; // DEFAULT: start-up state of function 1

    static constexpr uint8_t NUM_PARAMS = 3;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    static bool valid_function(int8_t f) { return f > 0 && f < NUM_FUNCTIONS; }
};

class HK_Relay {
public:
    static constexpr uint8_t MAX_RELAYS = 6;
    static constexpr int16_t HARDPOINT_PIN_FIRST = 1000;
    static constexpr uint8_t NUM_HARDPOINTS = 16;
    static constexpr uint8_t NUM_PARAMS = MAX_RELAYS;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    // Registers the singleton ("HK_Relay must be singleton" otherwise).
    HK_Relay();
    ~HK_Relay();
    HK_Relay(const HK_Relay &) = delete;
    HK_Relay &operator=(const HK_Relay &) = delete;
    static HK_Relay *get_singleton() { return _singleton; }

    // The board's pins, borrowed, installed at start-up before init();
    // null: GPIO pins do nothing and read off.
    void set_gpio(HK_HAL::GPIO *gpio) { _gpio = gpio; }

    HK_Relay_Params &params(uint8_t instance) { return _params[instance]; }

    // Relay numbers (0-based, -1 none) the owners of relays kept under the
    // older settings, which had no relay functions: the parachute's, the
    // ignition's, the camera's and the motor mixer's four direction relays
    // (HK_MotorsUGV::get_legacy_relay_index).
    struct LegacyRelays {
        int8_t parachute = -1;
        int8_t ignition = -1;
        int8_t camera = -1;
        int8_t mixer[4] = {-1, -1, -1, -1};
    };

    // Start-up, after the parameters are loaded. First, when any setting
    // of the older layout is stored (one group: four pins, a common
    // default, two more pins), those settings are carried over to every relay whose RELAYn_FUNCTION was never
    // stored: its pin (unless RELAYn_PIN was stored, and only when the old
    // one is not negative), its function (3, 2 or 4 when the parachute,
    // ignition or camera named it, 5..8 for the mixer's relays, else 1 when
    // it has a pin; a relay without one is left unset) and the old common
    // default when one was stored; what changes is saved. Then every relay
    // with a pin and a valid function is set, function 1 to its DEFAULT
    // when that is 0 or 1 (2 leaves the pin), every other function off.
    void init(const LegacyRelays &legacy);
    // As above, no owner naming a relay.
    void init();

    // Every relay of that function with a pin.
    void set(HK_Relay_Params::FUNCTION function, bool on);
    // Only a relay 0..5 of function 1.
    void set(uint8_t instance, bool on);
    void toggle(uint8_t instance);
    // The pin's state; false for an instance above 5 or without a pin.
    bool get(uint8_t instance) const;

    // Instance 0..5 with a pin and function 1.
    bool enabled(uint8_t instance) const;
    // Some relay of that function has a pin.
    bool enabled(HK_Relay_Params::FUNCTION function) const;

    // Before arming: every relay with a pin and a valid function must be
    // on a pin the board knows, and no two on the same pin. On failure
    // writes the reason into buffer and returns false.
    bool arming_checks(size_t buflen, char *buffer) const;

    // For the DroneCAN node's periodic resend: the next hardpoint in use
    // after index, round-robin over all sixteen; fills its id and commanded
    // value and moves index to it. False when none is in use. Any thread.
    bool populate_next_command(uint8_t &index, uint8_t &hardpoint_id, uint16_t &command) const;

    // A pin a relay may drive: 0..255 (a GPIO) or a hardpoint.
    static bool pin_in_range(int16_t pin);

private:
    // Old layout: elements of the relay group's key.
    static constexpr uint8_t OLD_PIN_ELEMENTS[MAX_RELAYS] = {0, 1, 2, 3, 5, 6};
    static constexpr uint8_t OLD_DEFAULT_ELEMENT = 4;

    void upgrade_parameters(const LegacyRelays &legacy);
    int8_t legacy_function(uint8_t instance, const LegacyRelays &legacy) const;
    bool has_pin(uint8_t instance) const { return pin_in_range(_params[instance].pin); }
    void set_pin_by_instance(uint8_t instance, bool on);
    void set_pin(int16_t pin, bool on);
    bool get_pin(int16_t pin) const;

    static HK_Relay *_singleton;

    HK_Relay_Params _params[MAX_RELAYS];
    HK_HAL::GPIO *_gpio = nullptr;
    volatile uint8_t _hardpoint_value[NUM_HARDPOINTS] = {};
    volatile bool _hardpoint_in_use[NUM_HARDPOINTS] = {};
};

namespace HK {
HK_Relay *relay();
}
