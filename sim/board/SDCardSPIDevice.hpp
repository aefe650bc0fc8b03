// sim::SDCardSPIDevice: an "sdcard" SPI device wired straight to the SD
// card model, for tests of the file systems that run without the simulated
// CPU and its bus models.
//
// SEAM: on the simulated board the card sits on the SPI3 bus model
// (SpiBuses, chip select PC13) behind the board's own SPI device; this
// direct adapter only stands in for that pair. The card driver sees
// HK_HAL::SPIDevice either way.
//
// The chip select follows set_chip_select(); transfer() clocks the send
// bytes out and then reads recv_len bytes (clocking 0xFF); clock_pulse()
// clocks idle bytes with the chip select released. The bus semaphore is
// borrowed (the board's kernel semaphore, or a host lock in tests).
#pragma once

#include "hal/SPIDevice.hpp"
#include "hal/Semaphore.hpp"
#include "sim/board/SDCardModel.hpp"

namespace sim {

class SDCardSPIDevice : public HK_HAL::SPIDevice {
public:
    static constexpr uint32_t LOW_SPEED_HZ = 400000;
    static constexpr uint32_t HIGH_SPEED_HZ = 25000000;

    // card and semaphore are borrowed and must outlive the device.
    SDCardSPIDevice(SDCardModel &card, HK_HAL::Semaphore &semaphore);

    bool set_speed(Speed speed) override;
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                  uint32_t recv_len) override;
    bool transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len) override;
    bool clock_pulse(uint32_t len) override;
    void set_slowdown(uint8_t slowdown) override { _slowdown = slowdown; }
    bool set_chip_select(bool set) override;
    HK_HAL::Semaphore *get_semaphore() override { return &_semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return nullptr; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return false; }

    // Bus clock of the last set_speed, after the slowdown.
    uint32_t clock_hz() const { return _clock_hz; }

private:
    SDCardModel &_card;
    HK_HAL::Semaphore &_semaphore;
    uint8_t _slowdown = 0;
    uint32_t _clock_hz = LOW_SPEED_HZ;
};

} // namespace sim
