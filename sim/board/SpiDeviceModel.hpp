// What a simulated chip on an SPI bus implements: the bus model
// (sim/board/SpiBuses.hpp) tells it of its chip-select edges and exchanges bytes
// with it full duplex while it is selected. Sensor chips and the SD card are
// models of this kind; the firmware's real drivers talk to them through the
// board's SPI driver.
//
// Calls come from the simulated CPU with the kernel lock held (the DMA
// start) or in interrupt context (pad changes): no kernel calls, no waits.
#pragma once

#include <cstdint>

namespace sim {

class SpiDeviceModel {
public:
    // Chip select went low (selected) or high.
    virtual void select() = 0;
    virtual void deselect() = 0;
    // One byte in each direction while selected: returns the byte the chip
    // drives on MISO as mosi comes in.
    virtual uint8_t exchange(uint8_t mosi) = 0;
    // The clock polarity and phase the chip samples with (0 to 3).
    virtual uint8_t spi_mode() const = 0;

protected:
    ~SpiDeviceModel() = default;
};

} // namespace sim
