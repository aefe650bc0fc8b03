// ChibiOS::SPIBus: one of the board's SPI buses (index 0-2 = SPI1-SPI3):
// the shared bus state, the peripheral's current configuration and its
// start and stop.
//
// Every device reconfigures the peripheral when it takes the bus (stop,
// then start with its clock divider and SPI mode), so devices with
// different speeds and modes share a bus. While the peripheral is stopped
// the clock pin is held as a plain output at the idle level of the last
// mode, so a chip never sees a stray edge; starting gives the pin back its
// alternate function.
//
// Built on first use of a device on the bus (SPIDeviceManager); lives for
// the rest of the run.
#pragma once

#include "board_port/DeviceBus.hpp"
#include "platform/stm32/Pal.hpp"
#include "platform/stm32/SpiMaster.hpp"

#include <cstdint>

namespace ChibiOS {

class SPIBus : public DeviceBus {
public:
    static constexpr uint8_t NUM_BUSES = 3;

    // Board table: peripheral and clock pin per bus index.
    static stm32::SPIDriver *driver_for(uint8_t bus_index);
    static stm32::ioline_t sck_line(uint8_t bus_index);

    SPIBus(uint8_t bus_index, PortServices &services);

    // Stops the peripheral if started (clock pin to its idle level first).
    void stop_peripheral();
    // Starts the peripheral with `config` if stopped (clock pin back to its
    // alternate function).
    void start_peripheral();

    uint8_t bus_index() const { return _bus_index; }
    uint8_t spi_num() const { return uint8_t(_bus_index + 1); }
    stm32::SPIDriver *driver() const { return _driver; }
    bool peripheral_started() const { return _started; }

    SPIBus *next = nullptr;    // the manager's list of buses
    stm32::SPIConfig config{}; // chip select, CR1, CR2 = 0, no end callback
    uint8_t spi_mode = 0;      // mode of the device that configured it last
    mutex_t peripheral_mutex;  // serialises stop and start

private:
    // Another user took one of the bus's DMA streams: stop the peripheral.
    void dma_deallocate(Shared_DMA *dma);

    uint8_t _bus_index;
    stm32::SPIDriver *_driver;
    stm32::iomode_t _sck_mode;
    bool _started = false;
};

} // namespace ChibiOS
