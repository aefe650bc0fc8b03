// ChibiOS::SPIDevice: one chip on one of the board's SPI buses, as a sensor
// driver sees it (HK_HAL::SPIDevice). Chosen by name from the board's
// device table (SPIDesc rows, SPIDeviceManager); the row fixes the bus, the
// chip select, the SPI mode and the low and high clock rates.
//
// Every transfer takes the bus for its length (chip select low around it)
// unless the device forced its chip select with set_chip_select(true), in
// which case the chip stays selected across transfers until
// set_chip_select(false). Taking the bus reconfigures the peripheral with
// this device's divider and mode. Data moves by DMA; the thread sleeps until
// the completion interrupt or a timeout of 20 ms + 32 µs per byte, after
// which the transfer fails, the operation is aborted and internal error
// spi_fail is raised (unless the main thread is in a declared expected
// delay).
//
// Half-duplex reads (send some bytes, then read some) and full-duplex
// transfers with separate buffers exchange through a buffer on the caller's
// stack; their combined length is limited to MAX_STACK_TRANSFER_BYTES so a
// bus thread's 1520-byte stack can never overflow. A longer one fails
// (false) without touching the bus; large reads use the single-buffer path
// (send and receive the same buffer, or one side only), which has no limit.
//
// All transfers need the bus semaphore (get_semaphore()) held by the caller;
// without it they return false. Thread context; blocks for the transfer.
#pragma once

#include "board_port/PortServices.hpp"
#include "board_port/SPIBus.hpp"
#include "hal/SPIDevice.hpp"

#include <cstdint>

namespace ChibiOS {

// One row of the board's SPI device table.
struct SPIDesc {
    const char *name;
    uint8_t bus;        // SPI bus index (0 = SPI1)
    uint8_t device;     // device number on the bus
    stm32::ioline_t cs; // chip-select line
    uint8_t mode;       // SPI mode 0-3 (CPOL << 1 | CPHA)
    uint32_t lowspeed_hz;
    uint32_t highspeed_hz;
    // Set for the name, they reach every device created under it later.
    HK_HAL::Device::BankSelectCb bank_select;
    HK_HAL::Device::RegisterRWCb register_rw;
};

class SPIDevice : public HK_HAL::SPIDevice {
public:
    static constexpr uint32_t MAX_STACK_TRANSFER_BYTES = 256;
    static constexpr uint32_t TIMEOUT_BASE_US = 20000;
    static constexpr uint32_t TIMEOUT_PER_BYTE_US = 32;

    // bus, desc and services borrowed; they outlive the device.
    SPIDevice(SPIBus &bus, SPIDesc &desc, PortServices &services);

    // SPEED_HIGH / SPEED_LOW pick the row's divider; true.
    bool set_speed(Speed speed) override;
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                  uint32_t recv_len) override;
    bool transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len) override;
    HK_HAL::Semaphore *get_semaphore() override { return &_bus.semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) override;
    bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) override;
    // true: take the bus with chip select low until released; false:
    // release. False without the semaphore, or when releasing a bus this
    // device does not hold.
    bool set_chip_select(bool set) override;
    // n idle bytes with the chip select high (SD card wake-up); true unless
    // the wait timed out.
    bool clock_pulse(uint32_t n) override;
    // High speed becomes the row's high speed / constrain(n + 1, 1, 32),
    // from the next set_speed(SPEED_HIGH) on.
    void set_slowdown(uint8_t slowdown) override;
    void setup_bankselect_callback(BankSelectCb bank_select) override;
    void deregister_bankselect_callback() override;

    // Divider bits (CR1 BR field) for the fastest clock not above freq_hz.
    static uint16_t derive_freq_flag(uint8_t spi_num, uint32_t freq_hz);

    const char *heap_name() const { return _name; }
    uint16_t freq_flag() const { return _freq_flag; }
    bool holds_bus() const { return _cs_forced; }

private:
    bool acquire_bus(bool acquire, bool skip_cs);
    bool do_transfer(const uint8_t *send, uint8_t *recv, uint32_t len);
    // Waits for the DMA with the kernel lock held; false on timeout (the
    // operation is then aborted by the caller).
    bool wait_dma_locked(uint32_t len);

    SPIBus &_bus;
    SPIDesc &_desc;
    PortServices &_services;
    uint16_t _freq_flag;
    uint16_t _freq_flag_low;
    uint16_t _freq_flag_high;
    bool _cs_forced = false;
    char _name[24] = {};
};

} // namespace ChibiOS
