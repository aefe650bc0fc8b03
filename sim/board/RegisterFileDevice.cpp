/*
 * Serves SPI and I2C from one register array and one shared pointer. Writes from either bus go
 * through write_reg(), which applies the read-only register, the soft reset and the reset
 * countdown.
 */
#include "sim/board/RegisterFileDevice.hpp"

namespace sim {

RegisterFileDevice::RegisterFileDevice(uint8_t spi_mode) : _spi_mode(spi_mode) {}

void RegisterFileDevice::set_default(uint8_t r, uint8_t value)
{
    _defaults[r & 0x7F] = value;
    _regs[r & 0x7F] = value;
}

void RegisterFileDevice::set_soft_reset(uint8_t r, uint8_t value)
{
    _has_soft_reset = true;
    _soft_reset_reg = r & 0x7F;
    _soft_reset_value = value;
}

void RegisterFileDevice::reset()
{
    for (uint8_t i = 0; i < NUM_REGS; i++) {
        _regs[i] = _defaults[i];
    }
    _resets++;
}

void RegisterFileDevice::write_reg(uint8_t r, uint8_t v)
{
    r &= 0x7F;
    _writes++;
    // The soft-reset value is not stored, and this write counts in _writes but not in the
    // countdown.
    if (_has_soft_reset && r == _soft_reset_reg && v == _soft_reset_value) {
        reset();
        return;
    }
    if (!(_has_read_only && r == _read_only)) {
        _regs[r] = v;
    }
    // A countdown of 2 resets after the second write, which is lost with the rest; writes to the
    // read-only register count too.
    if (_reset_countdown > 0 && --_reset_countdown == 0) {
        reset();
    }
}

void RegisterFileDevice::select()
{
    _first = true;
    _selects++;
}

void RegisterFileDevice::deselect()
{
    _first = false;
}

uint8_t RegisterFileDevice::exchange(uint8_t mosi)
{
    if (_first) {
        _first = false;
        _reading = (mosi & READ_FLAG) != 0;
        _pointer = mosi & 0x7F;
        return 0xFF;
    }
    // Taken before the write, so a written byte is answered with the register's previous value.
    uint8_t out = _regs[_pointer];
    if (!_reading) {
        write_reg(_pointer, mosi);
    }
    _pointer = uint8_t((_pointer + 1) & 0x7F);
    return out;
}

bool RegisterFileDevice::i2c_write(const uint8_t *data, uint32_t n)
{
    if (n == 0) {
        return true;
    }
    // A single-byte write only moves the pointer, which is how a following read picks its
    // register.
    _pointer = data[0] & 0x7F;
    for (uint32_t i = 1; i < n; i++) {
        write_reg(_pointer, data[i]);
        _pointer = uint8_t((_pointer + 1) & 0x7F);
    }
    return true;
}

void RegisterFileDevice::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        data[i] = _regs[_pointer];
        _pointer = uint8_t((_pointer + 1) & 0x7F);
    }
}

} // namespace sim
