#pragma once
// HK_Notify: where the rest of the system posts its state for people to
// see and hear. It holds the NTF_ parameters, creates the notify devices
// at start-up (LED drivers by NTF_LED_TYPES, then the buzzer and the tone
// alarm, at most six in all), runs them at 50 Hz and passes the ground
// station's LED_CONTROL and PLAY_TUNE requests to them.
//
// The status flags and the events word are HK_NotifyState's (core/notify),
// inherited here: HK_Notify::flags and HK_Notify::events. They are written
// by the sensors, estimator, batteries and vehicle, and read by the
// devices; the events are cleared after every update().
//
// One instance (HK::notify(); a second stops the system with "HK_Notify
// must be singleton"). The board is borrowed and must outlive it.
// Context: main thread.
#include <cstdint>

#include "core/notify/HK_NotifyState.hpp"
#include "core/param/HK_Param.hpp"
#include "io/notify/NotifyBoard.hpp"
#include "io/notify/NotifyDevice.hpp"

class HK_Notify : public HK_NotifyState {
public:
    // NTF_ parameters.
    struct Params {
        int8_t led_brightness = 3; // LED_BRIGHT: 0 off, 1 low, 2 medium, 3 high
        int8_t buzzer_types =
            0; // BUZZ_TYPES: bit 0 buzzer/tone alarm, 1 ESC beeps, 2 DroneCAN; 0 none
        int8_t led_override =
            0; // LED_OVERRIDE: 0 state, 1 MAVLink, 2 armed red/disarmed green, 3 traffic light
        int8_t buzzer_pin = -1; // BUZZ_PIN: GPIO of a plain buzzer, > 0; -1 none
        int32_t led_types =
            122887;              // LED_TYPES: LED drivers to create (bit per driver, see LedType)
        int8_t buzzer_level = 1; // BUZZ_ON_LVL: pin level meaning "on"
        int8_t buzzer_volume = 100; // BUZZ_VOLUME: tone alarm volume, percent
        int8_t led_len = 1;         // LED_LEN: LEDs in a serial LED string
        static constexpr uint8_t NUM_PARAMS = 8;
        static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];
    };

    // NTF_LED_TYPES bits that create a driver.
    enum LedType : uint8_t {
        LED_TOSHIBA_BUS0 = 1,
        LED_TOSHIBA_BUS1 = 2,
        LED_PCA9685 = 3,
        LED_DRONECAN = 5,
        LED_NEOPIXEL = 8,
        LED_PROFILED = 9,
        LED_DSHOT = 11,
        LED_LP5562_EXTERNAL = 13,
        LED_LP5562_INTERNAL = 14,
        LED_IS31FL3195_EXTERNAL = 15,
        LED_IS31FL3195_INTERNAL = 16,
        LED_NEOPIXEL_RGB = 18,
    };

    static constexpr uint8_t MAX_DEVICES = 6;
    static constexpr uint8_t MAX_TUNE_CHARS = 99;

    explicit HK_Notify(NotifyBoard &board);
    ~HK_Notify();
    HK_Notify(const HK_Notify &) = delete;
    HK_Notify &operator=(const HK_Notify &) = delete;
    static HK_Notify *get_singleton() { return _singleton; }

    Params &params() { return _params; }
    const Params &params() const { return _params; }
    NotifyBoard &board() { return _board; }

    // Start-up, after the parameters load, once: creates the devices
    // (later calls do nothing).
    void init();
    // 50 Hz: every device's update, then the events are cleared (the
    // tuning bits excepted: the tone alarm clears those).
    void update();
    // Every device's handler.
    void handle_led_control(const HK_LedControl &msg);
    // PLAY_TUNE: tune (30 bytes) and tune2 (200 bytes), each ending at its
    // first NUL or its size, joined into at most 99 characters and passed
    // to every device.
    void handle_play_tune(const char tune[30], const char tune2[200]);
    void play_tune(const char *text);
    void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz);

    // The current mode's name (up to 4 characters) and the last status
    // text (up to 50), kept for display devices.
    void set_flight_mode_str(const char *str);
    void send_text(const char *str);
    const char *flight_mode_str() const { return _mode_str; }
    const char *last_text() const { return _text; }

    uint8_t num_devices() const { return _num_devices; }
    NotifyDevice *device(uint8_t i) const { return i < _num_devices ? _devices[i] : nullptr; }

    // For tests and the drivers: adds a device when fewer than six are
    // kept and its init succeeds (deleted otherwise); true when kept.
    bool add_device(NotifyDevice *dev);

private:
    void add_led_backends();
    void add_i2c_chips(uint32_t bus_mask, uint8_t kind);

    static HK_Notify *_singleton;
    NotifyBoard &_board;
    Params _params;
    NotifyDevice *_devices[MAX_DEVICES] = {};
    uint8_t _num_devices = 0;
    bool _initialised = false;
    char _mode_str[5] = {};
    char _text[51] = {};
    uint32_t _text_ms = 0;
};

namespace HK {
HK_Notify *notify();
}
