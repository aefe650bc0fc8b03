// ChibiOS::I2CBus: one of the board's two I2C buses (index 0 = I2C1 on
// PB6/PB7, index 1 = I2C2 on PB10/PB11 under alternative configuration 1):
// the shared bus state, its clock and the peripheral configuration.
//
// A bus runs at the lowest clock any of its devices asked for, and never
// above 100 kHz. Both buses are members of the I2CDeviceManager and live as
// long as it.
#pragma once

#include "board_port/DeviceBus.hpp"
#include "platform/stm32/I2cMaster.hpp"
#include "platform/stm32/Pal.hpp"

namespace ChibiOS {

class I2CBus : public DeviceBus {
public:
    static constexpr uint8_t NUM_BUSES = 2;
    static constexpr uint32_t DEFAULT_CLOCK_HZ = 100000;

    // The bus's DMA streams (DMA1 0/6 for I2C1, 3/7 for I2C2).
    I2CBus(PortServices &services, uint8_t dma_stream1, uint8_t dma_stream2);

    // Sets the index and the configuration (I2C mode, 100 kHz, standard
    // duty cycle). Once, by the manager.
    void setup(uint8_t bus_index);
    // Clock and data lines of the bus under the board's pin configuration;
    // PAL_NOLINE when the bus has no pins.
    stm32::ioline_t scl_line() const;
    stm32::ioline_t sda_line() const;
    // Frees a bus whose SDA a chip holds low: 20 SCL toggles 10 µs apart
    // with SCL as a push-pull output, then SCL back to its mode.
    void clear_bus();
    // SDA level, read with the pad briefly set as an input.
    uint8_t read_sda();

    uint8_t bus_index() const { return _bus_index; }
    stm32::I2CDriver *driver() const { return _driver; }

    uint32_t busclock_hz = DEFAULT_CLOCK_HZ;
    stm32::I2CConfig config{stm32::OPMODE_I2C, DEFAULT_CLOCK_HZ, stm32::STD_DUTY_CYCLE};

private:
    uint8_t _bus_index = 0;
    stm32::I2CDriver *_driver = nullptr;
};

} // namespace ChibiOS
