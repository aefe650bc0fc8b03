/*
 * Sets the chip up in the main thread, then lets a periodic bus callback write the colours.
 * hw_set_rgb() only stores the bytes and raises _changed, so it never waits for the bus.
 */
#include "io/notify/ToshibaLED_I2C.hpp"

#include "hal/WithSemaphore.hpp"
#include "io/notify/HK_Notify.hpp"

constexpr RGBLed::Levels ToshibaLED_I2C::LEVELS;

namespace {
constexpr uint8_t SETUP_RETRIES = 10;
constexpr uint32_t WRITE_PERIOD_US = 20000;
} // namespace

ToshibaLED_I2C::ToshibaLED_I2C(HK_Notify &notify, uint8_t bus) : RGBLed(notify, LEVELS), _bus(bus)
{
}

bool ToshibaLED_I2C::init()
{
    _dev = _notify.board().i2c_device(_bus, ADDRESS);
    if (!_dev) {
        return false;
    }
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(SETUP_RETRIES);
        if (!_dev->write_register(REG_ENABLE, ENABLE_OUTPUTS)) {
            return false;
        }
        const uint8_t off[4] = {REG_PWM0, 0, 0, 0};
        if (!_dev->transfer(off, sizeof(off), nullptr, 0)) {
            return false;
        }
        _dev->set_retries(1);
    }
    // Registered last, so timer() cannot run before the chip is enabled and dark.
    _dev->register_periodic_callback(WRITE_PERIOD_US,
                                     FUNCTOR_BIND_MEMBER(&ToshibaLED_I2C::timer, void));
    return true;
}

bool ToshibaLED_I2C::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    _rgb[0] = r;
    _rgb[1] = g;
    _rgb[2] = b;
    // Set after the bytes, so a timer that sees the flag also sees them.
    _changed.store(true);
    return true;
}

void ToshibaLED_I2C::timer()
{
    // Cleared before the bytes are read: a colour arriving later raises it again for the next
    // period.
    if (!_changed.exchange(false)) {
        return;
    }
    // Level 128 becomes 8 and 17 becomes 1.
    const uint8_t val[4] = {REG_PWM0, uint8_t(_rgb[2] >> 4), uint8_t(_rgb[1] >> 4),
                            uint8_t(_rgb[0] >> 4)};
    (void)_dev->transfer(val, sizeof(val), nullptr, 0);
}
