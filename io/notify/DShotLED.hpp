#pragma once
// DShotLED: the LEDs some DShot ESCs carry, switched by DShot commands to
// every ESC (10 repeats each): red on 23 / off 27, green 24 / 28, blue
// 22 / 26. Only while disarmed and with SERVO_DSHOT_ESC 1 or 3 (ESC
// firmware that has the LED commands): otherwise the colour is refused
// and sent again at the next change.
//
// Context: main thread.
#include "io/notify/RGBLed.hpp"

class DShotLED : public RGBLed {
public:
    static constexpr Levels LEVELS = {0, 1, 1, 1};
    static constexpr uint16_t REPEATS = 10;
    static constexpr uint8_t CMD_BLUE_ON = 22;
    static constexpr uint8_t CMD_RED_ON = 23;
    static constexpr uint8_t CMD_GREEN_ON = 24;
    static constexpr uint8_t CMD_BLUE_OFF = 26;
    static constexpr uint8_t CMD_RED_OFF = 27;
    static constexpr uint8_t CMD_GREEN_OFF = 28;

    explicit DShotLED(HK_Notify &notify) : RGBLed(notify, LEVELS) {}
    bool init() override { return true; }

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;
};
