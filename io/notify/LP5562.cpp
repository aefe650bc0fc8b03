/*
 * Sets up the LED chip for direct control and writes only the channels that differ from what it
 * last accepted.
 */
#include "io/notify/LP5562.hpp"

#include "io/notify/HK_Notify.hpp"

constexpr RGBLed::Levels LP5562::LEVELS;

bool LP5562::probe()
{
    if (!_dev->write_register(REG_RESET, RESET_VALUE)) {
        return false;
    }
    _notify.board().delay_us(100);
    uint8_t current[3];
    // One read covers three neighbouring registers, blue, green and red, starting at 5.
    if (!_dev->read_registers(REG_B_CURRENT, current, sizeof(current))) {
        return false;
    }
    for (uint8_t c : current) {
        if (c != CURRENT_AFTER_RESET) {
            return false; // another chip at this address
        }
    }
    if (!_dev->write_register(REG_ENABLE, ENABLE_CHIP)) {
        return false;
    }
    _notify.board().delay_us(500);
    return _dev->write_register(REG_CONFIG, CONFIG_INTERNAL_CLOCK) &&
           _dev->write_register(REG_LED_MAP, 0);
}

void LP5562::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    // Ordered to match regs below: r, g, b of 10, 20, 30 gives 30, 20, 10.
    const uint8_t want[3] = {b, g, r};
    const uint8_t regs[3] = {REG_B_PWM, REG_G_PWM, REG_R_PWM};
    for (uint8_t i = 0; i < 3; i++) {
        if (!_written_valid || _written[i] != want[i]) {
            // A value is remembered only once its write succeeded. Going from 255, 0, 0 to 255,
            // 85, 0 then touches green alone.
            if (_dev->write_register(regs[i], want[i])) {
                _written[i] = want[i];
            }
        }
    }
    _written_valid = true;
}
