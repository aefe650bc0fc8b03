/*
 * Plays the SPI peripheral for the board's driver: a transfer swaps its bytes with the chip model
 * on the spot, and the return value only says how long it should take. Selection is seen in two
 * ways: pad_changed() passes line edges to the chips, while transfer() reads the line levels
 * afresh to find which chip answers. Slots are filled by attach() and stay filled, so a device
 * must outlive its use here.
 */
#include "sim/board/SpiBuses.hpp"

#include <cstring>

namespace sim {

SpiBuses::SpiBuses()
{
    stm32::attach_spi_hardware(this);
    stm32::PadHardware::watch(this);
}

SpiBuses::~SpiBuses()
{
    stm32::PadHardware::unwatch(this);
    stm32::attach_spi_hardware(nullptr);
}

SpiBuses::Bus *SpiBuses::bus(uint8_t spi_num)
{
    return (spi_num >= 1 && spi_num <= NUM_BUSES) ? &_buses[spi_num - 1] : nullptr;
}

bool SpiBuses::attach(uint8_t spi_num, stm32::ioline_t cs, SpiDeviceModel *device)
{
    Bus *b = bus(spi_num);
    if (b == nullptr || device == nullptr || b->count >= MAX_DEVICES) {
        return false;
    }
    b->slots[b->count++] = Slot{cs, device};
    // The board pulls every chip select up, so a chip is deselected until
    // the firmware drives its line low.
    stm32::PadHardware::drive_input(cs, 1);
    return true;
}

void SpiBuses::stall_transfers(uint8_t spi_num, uint32_t n)
{
    if (Bus *b = bus(spi_num)) {
        b->stall = n;
    }
}

const SpiBuses::BusStats &SpiBuses::stats(uint8_t spi_num) const
{
    // A bad bus number gets a zeroed static, so the returned reference stays valid.
    static const BusStats none{};
    return (spi_num >= 1 && spi_num <= NUM_BUSES) ? _buses[spi_num - 1].stats : none;
}

void SpiBuses::started(uint8_t spi_num, const stm32::SPIConfig *cfg)
{
    if (Bus *b = bus(spi_num)) {
        b->stats.started = cfg != nullptr;
    }
}

uint32_t SpiBuses::transfer(uint8_t spi_num, const stm32::SPIConfig &cfg, const uint8_t *tx,
                            uint8_t *rx, uint32_t n, uint8_t fill)
{
    Bus *b = bus(spi_num);
    if (b == nullptr) {
        return NEVER;
    }
    // BR holds a power of two less one: BR 0 divides by 2, BR 3 by 16.
    const uint32_t divider = 2u << ((cfg.cr1 & stm32::SPI_CR1_BR_MASK) >> stm32::SPI_CR1_BR_SHIFT);
    const uint32_t clock_hz = stm32::spi_kernel_clock_hz(spi_num) / divider;
    const uint8_t mode = uint8_t(cfg.cr1 & stm32::SPI_CR1_MODE_MASK);
    b->stats.transfers++;
    b->stats.bytes += n;
    b->stats.last_clock_hz = clock_hz;
    b->stats.last_mode = mode;

    SpiDeviceModel *selected = nullptr;
    uint8_t nselected = 0;
    for (uint8_t i = 0; i < b->count; i++) {
        if (stm32::PadHardware::wire_level(b->slots[i].cs) == 0) {
            selected = b->slots[i].device;
            nselected++;
        }
    }
    if (nselected > 1) {
        b->stats.contention++;
    } else if (nselected == 1 && selected->spi_mode() != mode) {
        b->stats.mode_errors++;
        // Dropping the chip here keeps the bytes from reaching it, so its protocol state does not
        // move on.
        selected = nullptr;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint8_t out = tx ? tx[i] : fill;
        uint8_t in = 0xFF;
        if (nselected > 1) {
            in = 0x00;
        } else if (selected) {
            in = selected->exchange(out);
        }
        if (rx) {
            rx[i] = in;
        }
    }
    // By now the chip has seen the bytes and the counters have moved; a stall withholds only the
    // completion.
    if (b->stall > 0) {
        b->stall--;
        return NEVER;
    }
    const uint64_t bits = uint64_t(n) * 8u;
    // Rounded up: 10 bytes at 1 MHz take 80 µs, returned as 81. The product needs 64 bits, as it
    // passes 32 bits above 536 bytes.
    return uint32_t((bits * 1000000u + clock_hz - 1) / clock_hz) + 1u;
}

void SpiBuses::pad_changed(stm32::ioline_t line, uint8_t level)
{
    for (Bus &b : _buses) {
        for (uint8_t i = 0; i < b.count; i++) {
            if (b.slots[i].cs == line) {
                if (level == 0) {
                    b.slots[i].device->select();
                } else {
                    b.slots[i].device->deselect();
                }
            }
        }
    }
}

} // namespace sim
