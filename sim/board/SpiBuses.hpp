// The simulated board's three SPI buses (SPI1 to SPI3): the SpiHardware the
// board's SPI driver drives on the host.
//
// Each bus has up to four chips (SpiDeviceModel), each on its chip-select
// line, which the board pulls up (an undriven line deselects its chip). The buses watch the pads: a
// chip-select line going low selects its chip, going high deselects it. A transfer exchanges its
// bytes with the one selected chip; with none selected MISO idles high (0xFF), with two or more the
// chips fight and the bus reads 0x00 (counted as contention). A chip whose SPI mode differs from
// the peripheral's CPOL/CPHA sees no valid bytes and MISO reads 0xFF (counted as mode errors).
//
// Transfer time follows the clock divider of CR1: n bytes at
// kernel clock / divider take ceil(8 n / f) µs plus 1 µs for the DMA start,
// so a driver that picks the wrong divider sees it in its timing.
// stall_transfers(bus, n) makes the next n transfers of that bus never
// complete, as a stuck DMA would: the driver's timeout path runs.
//
// Construction attaches the buses as the board's SPI hardware and starts
// watching the pads; destruction undoes both. One at a time.
#pragma once

#include "platform/stm32/host/PadHardware.hpp"
#include "platform/stm32/host/SpiHardware.hpp"
#include "sim/board/SpiDeviceModel.hpp"

#include <cstdint>

namespace sim {

class SpiBuses : public stm32::SpiHardware, public stm32::PadObserver {
public:
    static constexpr uint8_t NUM_BUSES = 3;
    static constexpr uint8_t MAX_DEVICES = 4;

    struct BusStats {
        uint32_t transfers;
        uint32_t bytes;
        uint32_t mode_errors;
        uint32_t contention;
        uint32_t last_clock_hz; // SCK of the last transfer
        uint8_t last_mode;      // CPOL/CPHA of the last transfer
        bool started;
    };

    SpiBuses();
    ~SpiBuses();
    SpiBuses(const SpiBuses &) = delete;
    SpiBuses &operator=(const SpiBuses &) = delete;

    // Puts device (borrowed) on bus spi_num (1-3) behind chip select cs.
    bool attach(uint8_t spi_num, stm32::ioline_t cs, SpiDeviceModel *device);
    void stall_transfers(uint8_t spi_num, uint32_t n);
    const BusStats &stats(uint8_t spi_num) const;

    // SpiHardware
    uint32_t transfer(uint8_t spi_num, const stm32::SPIConfig &cfg, const uint8_t *tx, uint8_t *rx,
                      uint32_t n, uint8_t fill) override;
    void started(uint8_t spi_num, const stm32::SPIConfig *cfg) override;

    // PadObserver
    void pad_changed(stm32::ioline_t line, uint8_t level) override;

private:
    struct Slot {
        stm32::ioline_t cs;
        SpiDeviceModel *device;
    };
    struct Bus {
        Slot slots[MAX_DEVICES];
        uint8_t count;
        uint32_t stall;
        BusStats stats;
    };

    Bus *bus(uint8_t spi_num);

    Bus _buses[NUM_BUSES] = {};
};

} // namespace sim
