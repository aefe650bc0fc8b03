#pragma once
// IS31FL3195: the LED driver at I2C address 0x54. Set-up checks the
// product id (register 0 reads the address shifted left, 0xA8), resets
// the chip (0x5F = 0xC5), checks the shutdown register reads its reset
// value 0xF0 and takes the chip out of shutdown (register 1 = 0xF1). A
// colour goes to the current registers 0x10 (red), 0x21 (green), 0x32
// (blue), then 0xC5 to the colour-update register 0x50.
#include "io/notify/I2CRGBLed.hpp"

class IS31FL3195 : public I2CRGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x54;
    static constexpr Levels LEVELS = {0, 255, 170, 85};
    static constexpr uint8_t REG_PRODUCT_ID = 0x00;
    static constexpr uint8_t REG_SHUTDOWN = 0x01;
    static constexpr uint8_t REG_OUT1 = 0x10;
    static constexpr uint8_t REG_OUT2 = 0x21;
    static constexpr uint8_t REG_OUT3 = 0x32;
    static constexpr uint8_t REG_COLOUR_UPDATE = 0x50;
    static constexpr uint8_t REG_RESET = 0x5F;
    static constexpr uint8_t KEY = 0xC5;
    static constexpr uint8_t SHUTDOWN_AFTER_RESET = 0xF0;
    static constexpr uint8_t SHUTDOWN_NORMAL = 0xF1;

    IS31FL3195(HK_Notify &notify, uint8_t bus) : I2CRGBLed(notify, LEVELS, bus, ADDRESS) {}

protected:
    bool probe() override;
    void write_colour(uint8_t r, uint8_t g, uint8_t b) override;
};
