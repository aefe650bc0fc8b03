// Host stand-in for the SPI peripherals: the DMA operations of
// platform/stm32/SpiMaster.hpp land on the SpiHardware attached here,
// normally the simulator's SPI bus models (sim/board/SpiBuses.hpp).
#pragma once

#include "platform/stm32/SpiMaster.hpp"

namespace stm32 {

class SpiHardware {
public:
    // A transfer that never completes (the DMA stalls).
    static constexpr uint32_t NEVER = 0xFFFFFFFFu;

    // Clocks n bytes on bus spi_num with the peripheral configured by cfg.
    // tx null: every byte sent is fill; rx null: what comes in is dropped.
    // The exchange happens at once; the return value is how long it takes
    // on the wire in µs (the completion interrupt comes that much later),
    // or NEVER. Runs with the kernel lock held: no kernel calls but event
    // scheduling.
    virtual uint32_t transfer(uint8_t spi_num, const SPIConfig &cfg, const uint8_t *tx, uint8_t *rx,
                              uint32_t n, uint8_t fill) = 0;
    // The peripheral was started (with cfg) or stopped.
    virtual void started(uint8_t spi_num, const SPIConfig *cfg) = 0;

protected:
    ~SpiHardware() = default;
};

// hw borrowed; nullptr detaches.
void attach_spi_hardware(SpiHardware *hw);

} // namespace stm32
