#pragma once
// LP5562: the four-channel LED driver at I2C address 0x30, three channels
// used in direct (I2C) mode. Set-up resets the chip (0x0D = 0xFF), checks
// that the current registers 5-7 read their reset value 0xAF, enables the
// chip (register 0 = 0x40), selects the internal clock (register 8 = 1)
// and maps every LED to direct control (0x70 = 0). A colour is written to
// the PWM registers 2 (blue), 3 (green) and 4 (red), each only when it
// changed.
#include "io/notify/I2CRGBLed.hpp"

class LP5562 : public I2CRGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x30;
    static constexpr Levels LEVELS = {0, 255, 170, 85};
    static constexpr uint8_t REG_ENABLE = 0x00;
    static constexpr uint8_t REG_B_PWM = 0x02;
    static constexpr uint8_t REG_G_PWM = 0x03;
    static constexpr uint8_t REG_R_PWM = 0x04;
    static constexpr uint8_t REG_B_CURRENT = 0x05; // then G, R
    static constexpr uint8_t REG_CONFIG = 0x08;
    static constexpr uint8_t REG_RESET = 0x0D;
    static constexpr uint8_t REG_LED_MAP = 0x70;
    static constexpr uint8_t RESET_VALUE = 0xFF;
    static constexpr uint8_t CURRENT_AFTER_RESET = 0xAF;
    static constexpr uint8_t ENABLE_CHIP = 0x40;
    static constexpr uint8_t CONFIG_INTERNAL_CLOCK = 0x01;

    LP5562(HK_Notify &notify, uint8_t bus) : I2CRGBLed(notify, LEVELS, bus, ADDRESS) {}

protected:
    bool probe() override;
    void write_colour(uint8_t r, uint8_t g, uint8_t b) override;

private:
    uint8_t _written[3] = {};
    bool _written_valid = false;
};
