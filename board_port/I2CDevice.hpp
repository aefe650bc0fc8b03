// ChibiOS::I2CDevice: one chip at a 7-bit address on one of the board's I2C
// buses, as a sensor driver sees it (HK_HAL::I2CDevice).
//
// A transfer writes send_len bytes and then reads recv_len bytes after a
// repeated start, as one transaction (or as two with split transfers on).
// Each transaction is tried up to retries + 1 times (2 retries by default),
// with a timeout of the device's timeout or twice the time the bytes take
// on the wire plus 1 ms, whichever is longer. After a timeout with SDA
// stuck low the bus is cleared by clocking SCL by hand. A peripheral that
// trips its interrupt-rate limit fails the transfer at once with internal
// error i2c_isr.
//
// The caller holds the bus semaphore; without it the console shows
// "I2C: not owner of 0x%x for addr 0x%02x" and the transfer fails. Thread
// context; blocks for the transfer.
#pragma once

#include "board_port/I2CBus.hpp"
#include "board_port/PortServices.hpp"
#include "hal/I2CDevice.hpp"

namespace ChibiOS {

class I2CDevice : public HK_HAL::I2CDevice {
public:
    static constexpr uint8_t DEFAULT_RETRIES = 2;

    // Lowers the bus clock to bus_clock_hz when that is below the bus's
    // current clock (console "I2C%u clock %ukHz"). bus and services
    // borrowed; they outlive the device.
    I2CDevice(I2CBus &bus, uint8_t address, uint32_t bus_clock_hz, bool use_smbus,
              uint32_t timeout_ms, PortServices &services);

    void set_address(uint8_t address) override;
    void set_retries(uint8_t retries) override { _retries = retries; }
    // The clock is per bus: ignored, true.
    bool set_speed(Speed speed) override
    {
        (void)speed;
        return true;
    }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                  uint32_t recv_len) override;
    // Not supported here: false.
    bool read_registers_multiple(uint8_t first_reg, uint8_t *recv, uint32_t recv_len,
                                 uint8_t times) override;
    void set_split_transfers(bool set) override { _split_transfers = set; }
    HK_HAL::Semaphore *get_semaphore() override { return &_bus.semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb cb) override;
    bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) override;

    const char *heap_name() const { return _name; }
    uint8_t retries() const { return _retries; }
    // Timeout of one attempt for n bytes, ms.
    uint32_t attempt_timeout_ms(uint32_t n_bytes) const;

private:
    bool _transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len);

    I2CBus &_bus;
    PortServices &_services;
    uint8_t _address;
    uint8_t _retries = DEFAULT_RETRIES;
    bool _use_smbus;
    bool _split_transfers = false;
    uint32_t _timeout_ms;
    char _name[16] = {};
};

} // namespace ChibiOS
