/*
 * Brings up the LED chip and writes its colours, with the base class deciding when each function
 * runs; a failed or unexpected answer ends the set-up at that step.
 */
#include "io/notify/IS31FL3195.hpp"

#include "io/notify/HK_Notify.hpp"

constexpr RGBLed::Levels IS31FL3195::LEVELS;

bool IS31FL3195::probe()
{
    uint8_t id = 0;
    if (!_dev->read_registers(REG_PRODUCT_ID, &id, 1) || id != uint8_t(ADDRESS << 1)) {
        return false;
    }
    if (!_dev->write_register(REG_RESET, KEY)) {
        return false;
    }
    _notify.board().delay_us(100);
    uint8_t shutdown = 0;
    if (!_dev->read_registers(REG_SHUTDOWN, &shutdown, 1) || shutdown != SHUTDOWN_AFTER_RESET) {
        return false;
    }
    return _dev->write_register(REG_SHUTDOWN, SHUTDOWN_NORMAL);
}

// The update register comes last, after all three channels, so they change as one colour.
void IS31FL3195::write_colour(uint8_t r, uint8_t g, uint8_t b)
{
    (void)_dev->write_register(REG_OUT1, r);
    (void)_dev->write_register(REG_OUT2, g);
    (void)_dev->write_register(REG_OUT3, b);
    (void)_dev->write_register(REG_COLOUR_UPDATE, KEY);
}
