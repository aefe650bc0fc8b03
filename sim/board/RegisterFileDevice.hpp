// A small simulated chip made of 128 byte registers, on SPI or I2C, for
// testing the bus machinery and as the base of register-level sensor
// models.
//
// SPI framing: the first byte after chip select is the register number
// with bit 7 set for a read; the bytes after it read or write consecutive
// registers. I2C framing: a write's first byte sets the register pointer
// and further bytes are written from there; a read returns bytes from the
// pointer on. Both auto-increment and wrap at 128.
//
// Registers start at their power-on defaults (set_default). One register
// can be marked read-only (an identity register, say). reset() brings every
// register back to its default, as a chip does after a brown-out or a
// watchdog reset of its own; writing the soft-reset value into the
// soft-reset register does the same, and reset_after_writes(n) makes the
// chip reset itself by surprise after n more register writes.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/board/SpiDeviceModel.hpp"

#include <cstdint>

namespace sim {

class RegisterFileDevice : public SpiDeviceModel, public I2cDeviceModel {
public:
    static constexpr uint8_t NUM_REGS = 128;
    static constexpr uint8_t READ_FLAG = 0x80;

    explicit RegisterFileDevice(uint8_t spi_mode = 3);

    void set_default(uint8_t reg, uint8_t value);
    void set_read_only(uint8_t reg)
    {
        _read_only = reg & 0x7F;
        _has_read_only = true;
    }
    void set_soft_reset(uint8_t reg, uint8_t value);
    void reset();
    void reset_after_writes(uint32_t n) { _reset_countdown = n; }

    uint8_t reg(uint8_t r) const { return _regs[r & 0x7F]; }
    void poke(uint8_t r, uint8_t v) { _regs[r & 0x7F] = v; }
    uint32_t resets() const { return _resets; }
    uint32_t writes() const { return _writes; }
    uint32_t selects() const { return _selects; }

    // SpiDeviceModel
    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return _spi_mode; }

    // I2cDeviceModel
    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

private:
    void write_reg(uint8_t r, uint8_t v);

    uint8_t _regs[NUM_REGS] = {};
    uint8_t _defaults[NUM_REGS] = {};
    uint8_t _spi_mode;
    uint8_t _pointer = 0;
    bool _first = false;
    bool _reading = false;
    bool _has_read_only = false;
    uint8_t _read_only = 0;
    bool _has_soft_reset = false;
    uint8_t _soft_reset_reg = 0;
    uint8_t _soft_reset_value = 0;
    uint32_t _reset_countdown = 0;
    uint32_t _resets = 0;
    uint32_t _writes = 0;
    uint32_t _selects = 0;
};

} // namespace sim
