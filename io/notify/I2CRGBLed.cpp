/*
 * Carries a colour from the main thread to an I2C LED chip: hw_set_rgb only stores it and raises a
 * flag, and the periodic callback registered by init does the bus write.
 */
#include "io/notify/I2CRGBLed.hpp"

#include "hal/WithSemaphore.hpp"
#include "io/notify/HK_Notify.hpp"

namespace {
constexpr uint32_t WRITE_PERIOD_US = 20000;
}

I2CRGBLed::I2CRGBLed(HK_Notify &notify, const Levels &levels, uint8_t bus, uint8_t address)
    : RGBLed(notify, levels), _bus(bus), _address(address)
{
}

bool I2CRGBLed::init()
{
    _dev = _notify.board().i2c_device(_bus, _address);
    if (!_dev) {
        return false;
    }
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_retries(setup_retries());
        if (!probe()) {
            return false;
        }
        _dev->set_retries(1);
    }
    _dev->register_periodic_callback(WRITE_PERIOD_US, FUNCTOR_BIND_MEMBER(&I2CRGBLed::timer, void));
    return true;
}

bool I2CRGBLed::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    _rgb[0] = r;
    _rgb[1] = g;
    _rgb[2] = b;
    // Raised after the three bytes are stored, so the callback never takes the flag before the new
    // colour is complete.
    _changed.store(true);
    return true;
}

void I2CRGBLed::timer()
{
    // Cleared before the bytes are read, so a colour stored during the write goes out at the next
    // callback.
    if (_changed.exchange(false)) {
        write_colour(_rgb[0], _rgb[1], _rgb[2]);
    }
}
