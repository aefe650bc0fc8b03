/*
 * Wakes the chip, then sends each colour as one 13-byte transfer.
 */
#include "io/notify/PCA9685LED_I2C.hpp"

constexpr RGBLed::Levels PCA9685LED_I2C::LEVELS;

bool PCA9685LED_I2C::probe()
{
    uint8_t mode1 = 0;
    if (!_dev->read_registers(REG_MODE1, &mode1, 1)) {
        return false;
    }
    // Only bits 4 and 5 change: 0x11 becomes 0x21.
    mode1 = uint8_t((mode1 & ~MODE1_SLEEP_AI_MASK) | MODE1_AUTO_INCREMENT);
    return _dev->write_register(REG_MODE1, mode1);
}

void PCA9685LED_I2C::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    const uint8_t values[3] = {b, g, r};
    uint8_t msg[1 + 12] = {REG_LED0_ON_L};
    for (uint8_t i = 0; i < 3; i++) {
        // Widens 8 bits to 12: 127 gives 2032 (0x7F0), sent as 0xF0, then 0x07.
        const uint16_t off = uint16_t(values[i]) * 16U;
        msg[1 + 4 * i + 2] = uint8_t(off & 0xFF);
        msg[1 + 4 * i + 3] = uint8_t(off >> 8);
    }
    (void)_dev->transfer(msg, sizeof(msg), nullptr, 0);
}
