/*
 * Keeps four register banks behind a pointer that the first byte of a write sets and each further
 * byte written or read moves on, wrapping from 0x7F to 0x00.
 */
#include "sim/devices/compass/Icm20948Model.hpp"

#include <cstring>

namespace sim {

namespace {
constexpr uint8_t WHO_AM_I = 0x00;
constexpr uint8_t PWR_MGMT_1 = 0x06;
constexpr uint8_t INT_PIN_CFG = 0x0F;
constexpr uint8_t REG_BANK_SEL = 0x7F;
} // namespace

void Icm20948Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[0][WHO_AM_I] = 0xEA;
    _regs[0][PWR_MGMT_1] = 0x41;
    _bank = 0;
}

bool Icm20948Model::i2c_write(const uint8_t *data, uint32_t n)
{
    if (n == 0) {
        return true;
    }
    _pointer = uint8_t(data[0] & 0x7F);
    for (uint32_t i = 1; i < n; i++) {
        const uint8_t r = _pointer;
        const uint8_t v = data[i];
        // Checked first because the bank select answers in every bank; 0x20 selects bank 2.
        if (r == REG_BANK_SEL) {
            _bank = uint8_t((v >> 4) & 0x03);
        } else if (_bank == 0 && r == PWR_MGMT_1 && (v & 0x80) != 0) {
            // The reset also clears BYPASS_EN, so bypass_on() turns false, and returns to bank 0
            // for the next byte.
            power_on();
        } else if (!(_bank == 0 && r == WHO_AM_I)) {
            _regs[_bank][r] = v;
        }
        _pointer = uint8_t((_pointer + 1) & 0x7F);
    }
    return true;
}

void Icm20948Model::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        data[i] = _pointer == REG_BANK_SEL ? uint8_t(_bank << 4) : _regs[_bank][_pointer];
        _pointer = uint8_t((_pointer + 1) & 0x7F);
    }
}

} // namespace sim
