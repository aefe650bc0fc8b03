#pragma once
// NotifyDevice: the base of every notify device (RGB LED drivers, the
// buzzer, the tone alarm). HK_Notify creates them at start-up, keeps
// those whose init() succeeds and calls update() at 50 Hz; the requests
// of the ground station (LED_CONTROL, PLAY_TUNE) reach every device.
// Every operation's default does nothing.
//
// Each device borrows the front end it was made by (its parameters and
// its board), which outlives it. Context: main thread.
#include <cstdint>

class HK_Notify;

// The part of a MAVLink LED_CONTROL that matters here: its custom bytes
// (at most 24) and how many of them are meant.
struct HK_LedControl {
    uint8_t custom_len;
    uint8_t custom_bytes[24];
};

class NotifyDevice {
public:
    explicit NotifyDevice(HK_Notify &notify) : _notify(notify) {}
    virtual ~NotifyDevice() = default;
    NotifyDevice(const NotifyDevice &) = delete;
    NotifyDevice &operator=(const NotifyDevice &) = delete;

    // Start-up: true when the device's hardware works; a device that
    // fails is deleted and never retried.
    virtual bool init() = 0;
    // 50 Hz, from HK_Notify::update before the events are cleared.
    virtual void update() = 0;
    virtual void handle_led_control(const HK_LedControl &msg) { (void)msg; }
    // text: NUL-terminated, at most 99 characters (copied).
    virtual void play_tune(const char *text) { (void)text; }
    // A solid colour, blinking at rate_hz when that is not 0.
    virtual void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz)
    {
        (void)r;
        (void)g;
        (void)b;
        (void)rate_hz;
    }
    virtual void rgb_set_id(uint8_t r, uint8_t g, uint8_t b, uint8_t id)
    {
        (void)r;
        (void)g;
        (void)b;
        (void)id;
    }

protected:
    HK_Notify &_notify;
};
