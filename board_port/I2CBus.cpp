#include "board_port/I2CBus.hpp"

namespace ChibiOS {

using stm32::PAL_LINE;
using stm32::PORT_B;

I2CBus::I2CBus(PortServices &services, uint8_t dma_stream1, uint8_t dma_stream2)
    : DeviceBus(I2C_PRIORITY, services, dma_stream1, dma_stream2, Shared_DMA::dma_deallocate_fn_t())
{
}

void I2CBus::setup(uint8_t bus_index)
{
    _bus_index = bus_index;
    _driver = bus_index == 0 ? &stm32::I2CD1 : &stm32::I2CD2;
    busclock_hz = DEFAULT_CLOCK_HZ;
    config = stm32::I2CConfig{stm32::OPMODE_I2C, DEFAULT_CLOCK_HZ, stm32::STD_DUTY_CYCLE};
}

stm32::ioline_t I2CBus::scl_line() const
{
    if (_bus_index == 0) {
        return PAL_LINE(PORT_B, 6);
    }
    return _services.alt_config() == 1 ? PAL_LINE(PORT_B, 10) : stm32::PAL_NOLINE;
}

stm32::ioline_t I2CBus::sda_line() const
{
    if (_bus_index == 0) {
        return PAL_LINE(PORT_B, 7);
    }
    return _services.alt_config() == 1 ? PAL_LINE(PORT_B, 11) : stm32::PAL_NOLINE;
}

uint8_t I2CBus::read_sda()
{
    const stm32::ioline_t sda = sda_line();
    const stm32::iomode_t mode = stm32::palReadLineMode(sda);
    stm32::palSetLineMode(sda, stm32::PAL_MODE_INPUT);
    const uint8_t level = stm32::palReadLine(sda);
    stm32::palSetLineMode(sda, mode);
    return level;
}

void I2CBus::clear_bus()
{
    const stm32::ioline_t scl = scl_line();
    const stm32::iomode_t mode = stm32::palReadLineMode(scl);
    stm32::palSetLineMode(scl, stm32::PAL_MODE_OUTPUT_PUSHPULL);
    for (uint8_t i = 0; i < 20; i++) {
        stm32::palToggleLine(scl);
        chThdSleepMicroseconds(10);
    }
    stm32::palSetLineMode(scl, mode);
}

} // namespace ChibiOS
