#include "platform/stm32/SpiMaster.hpp"

namespace stm32 {

uint32_t spi_kernel_clock_hz(uint8_t spi_num)
{
    // SPI1, SPI4-6 on the 84 MHz bus; SPI2 and SPI3 on the 42 MHz bus.
    static const uint32_t CLOCK_HZ[6] = {84000000, 42000000, 42000000,
                                         84000000, 84000000, 84000000};
    return (spi_num >= 1 && spi_num <= 6) ? CLOCK_HZ[spi_num - 1] : 84000000;
}

} // namespace stm32
