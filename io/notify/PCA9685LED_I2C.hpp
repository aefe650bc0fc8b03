#pragma once
// PCA9685LED_I2C: an RGB LED on the first three channels of a PCA9685
// 16-channel PWM chip at I2C address 0x40 on bus 1, wired so that a
// channel's "on" time darkens it (levels inverted: off 255, bright 0).
// Set-up reads MODE1 (register 0) and writes it back awake with register
// auto-increment (bits 4-5 = 0x20). A colour is written from register 6
// (LED0_ON_L) as three 4-register channel records {ON_L 0, ON_H 0,
// OFF_L, OFF_H} with the 12-bit off count value x 16: blue, green, red.
#include "io/notify/I2CRGBLed.hpp"

class PCA9685LED_I2C : public I2CRGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x40;
    static constexpr uint8_t BUS = 1;
    static constexpr Levels LEVELS = {255, 0, 127, 79};
    static constexpr uint8_t REG_MODE1 = 0x00;
    static constexpr uint8_t REG_LED0_ON_L = 0x06;
    static constexpr uint8_t MODE1_SLEEP_AI_MASK = 0x30;
    static constexpr uint8_t MODE1_AUTO_INCREMENT = 0x20;

    explicit PCA9685LED_I2C(HK_Notify &notify) : I2CRGBLed(notify, LEVELS, BUS, ADDRESS) {}

protected:
    bool probe() override;
    void write_colour(uint8_t r, uint8_t g, uint8_t b) override;
    uint8_t setup_retries() const override { return 5; }
};
