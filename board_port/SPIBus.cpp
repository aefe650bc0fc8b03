/*
 * Starts and stops one of three SPI controllers on demand, so that its two DMA streams can be
 * shared. When Shared_DMA wants the streams back it calls dma_deallocate(), which stops the
 * controller under peripheral_mutex. The _started flag turns a repeated start or stop into a
 * no-op.
 */
#include "board_port/SPIBus.hpp"

namespace ChibiOS {

using stm32::PAL_LINE;

namespace {

// SPI1 SCK PA5, SPI2 SCK PB13, SPI3 SCK PC10.
const stm32::ioline_t SCK_LINES[SPIBus::NUM_BUSES] = {
    PAL_LINE(stm32::PORT_A, 5),
    PAL_LINE(stm32::PORT_B, 13),
    PAL_LINE(stm32::PORT_C, 10),
};

// DMA streams per bus: SPI1 DMA2 0/3, SPI2 DMA1 3/4, SPI3 DMA1 2/5.
const uint8_t DMA_STREAMS[SPIBus::NUM_BUSES][2] = {{8, 11}, {3, 4}, {2, 5}};

} // namespace

stm32::SPIDriver *SPIBus::driver_for(uint8_t bus_index)
{
    static stm32::SPIDriver *const DRIVERS[NUM_BUSES] = {&stm32::SPID1, &stm32::SPID2,
                                                         &stm32::SPID3};
    return bus_index < NUM_BUSES ? DRIVERS[bus_index] : nullptr;
}

stm32::ioline_t SPIBus::sck_line(uint8_t bus_index)
{
    return bus_index < NUM_BUSES ? SCK_LINES[bus_index] : stm32::PAL_NOLINE;
}

// The clock pin's mode is saved here for start_peripheral() to restore, so the pin must already be
// configured when the bus is constructed.
SPIBus::SPIBus(uint8_t bus_index, PortServices &services)
    : DeviceBus(SPI_PRIORITY, services, DMA_STREAMS[bus_index < NUM_BUSES ? bus_index : 0][0],
                DMA_STREAMS[bus_index < NUM_BUSES ? bus_index : 0][1],
                Shared_DMA::dma_deallocate_fn_t::bind<SPIBus, &SPIBus::dma_deallocate>(this)),
      _bus_index(bus_index), _driver(driver_for(bus_index)),
      _sck_mode(stm32::palReadLineMode(sck_line(bus_index)))
{
    chMtxObjectInit(&peripheral_mutex);
}

void SPIBus::dma_deallocate(Shared_DMA *dma)
{
    (void)dma;
    chMtxLock(&peripheral_mutex);
    stop_peripheral();
    chMtxUnlock(&peripheral_mutex);
}

void SPIBus::stop_peripheral()
{
    if (!_started) {
        return;
    }
    const stm32::ioline_t sck = sck_line(_bus_index);
    // Modes 2 and 3 idle high, 0 and 1 idle low.
    stm32::palWriteLine(sck, spi_mode >= 2 ? 1 : 0);
    // The idle level is written first and the controller stopped last, so the clock line holds its
    // level throughout.
    stm32::palSetLineMode(sck, stm32::PAL_MODE_OUTPUT_PUSHPULL);
    stm32::spiStop(_driver);
    _started = false;
}

void SPIBus::start_peripheral()
{
    if (_started) {
        return;
    }
    // The controller runs before it gets the clock pin back, so the pin is not handed to a stopped
    // driver.
    stm32::spiStart(_driver, &config);
    stm32::palSetLineMode(sck_line(_bus_index), _sck_mode);
    _started = true;
}

} // namespace ChibiOS
