// The I2C side of an InvenSense ICM-20948 that matters to its
// magnetometer, from its datasheet (register map, user bank 0): WHO_AM_I
// 0x00 reads 0xEA; PWR_MGMT_1 0x06 (bit 7 resets the device, which then
// sleeps: 0x41; bit 6 SLEEP); INT_PIN_CFG 0x0F (bit 1 BYPASS_EN connects
// the auxiliary I2C bus, and so the AK09916 inside, to the host's bus);
// REG_BANK_SEL 0x7F. The motion sensor itself is not modelled here (the
// board's IMUs are on SPI). The AK09916 answers only while bypass_on().
//
// Kernel context, under the kernel lock.
#pragma once

#include "sim/board/I2cDeviceModel.hpp"

#include <cstdint>

namespace sim {

class Icm20948Model : public I2cDeviceModel {
public:
    static constexpr uint8_t ADDRESS = 0x69;

    Icm20948Model() { power_on(); }

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override {}

    bool bypass_on() const { return (_regs[0][0x0F] & 0x02) != 0; }
    uint8_t reg(uint8_t bank, uint8_t r) const { return _regs[bank & 3][r & 0x7F]; }

private:
    void power_on();

    uint8_t _regs[4][128] = {};
    uint8_t _bank = 0;
    uint8_t _pointer = 0;
};

} // namespace sim
