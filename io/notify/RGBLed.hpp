#pragma once
// RGBLed: the colour logic every RGB LED driver shares. At 50 Hz it picks
// a ten-step colour sequence from the vehicle's state (or the ground
// station's override, or armed red / disarmed green, or the traffic-light
// sequence, by NTF_LED_OVERRIDE), takes the step of the current 100 ms
// (never skipping one after a late update), scales it by NTF_LED_BRIGHT
// and the driver's own four levels, and hands a changed colour to the
// driver's hw_set_rgb.
//
// A sequence packs ten steps of three bits (4 red, 2 green, 1 blue), step
// 0 in the lowest bits.
//
// Context: main thread.
#include "io/notify/NotifyDevice.hpp"

class RGBLed : public NotifyDevice {
public:
    // The driver's channel values for off and the three brightnesses.
    struct Levels {
        uint8_t off;
        uint8_t bright;
        uint8_t medium;
        uint8_t dim;
    };
    RGBLed(HK_Notify &notify, const Levels &levels);

    void update() override;
    // Only with NTF_LED_OVERRIDE 1: any message restarts the blink cycle;
    // 3 custom bytes set a solid colour, 4 add a blink rate in Hz.
    void handle_led_control(const HK_LedControl &msg) override;
    void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz) override;

    // Colour bits of a step.
    static constexpr uint8_t BLACK = 0;
    static constexpr uint8_t BLUE = 1;
    static constexpr uint8_t GREEN = 2;
    static constexpr uint8_t RED = 4;
    static constexpr uint8_t YELLOW = RED | GREEN;
    static constexpr uint8_t WHITE = RED | GREEN | BLUE;
    static constexpr uint32_t sequence(uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3, uint8_t s4,
                                       uint8_t s5, uint8_t s6, uint8_t s7, uint8_t s8, uint8_t s9)
    {
        return uint32_t(s0) | uint32_t(s1) << 3 | uint32_t(s2) << 6 | uint32_t(s3) << 9 |
               uint32_t(s4) << 12 | uint32_t(s5) << 15 | uint32_t(s6) << 18 | uint32_t(s7) << 21 |
               uint32_t(s8) << 24 | uint32_t(s9) << 27;
    }

    // The state sequence and the traffic-light sequence for the current
    // flags (first matching condition wins).
    uint32_t state_sequence() const;
    uint32_t traffic_light_sequence() const;
    // The channel value a lit colour bit gets now.
    uint8_t brightness() const;

protected:
    // Sends the colour to the hardware; true when it took it.
    virtual bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) = 0;
    // Sends the colour only when it differs from the last one accepted.
    void set_rgb(uint8_t r, uint8_t g, uint8_t b);

    const Levels _levels;

private:
    void update_override();

    struct Colour {
        uint8_t r, g, b;
    };
    Colour _sent{};
    bool _sent_valid = false;
    Colour _override{};
    uint8_t _override_rate_hz = 0;
    uint32_t _override_start_ms = 0;
    uint8_t _last_step = 0;
};
