#pragma once
// HK_HAL::I2CDevice: a device on an I2C bus. Adds to Device the repeated
// register read used by sensors that stream several samples in one go, and
// split transfers for chips that cannot take a repeated start.

#include "hal/Device.hpp"

namespace HK_HAL {

class I2CDevice : public Device {
public:
    I2CDevice() : Device(BUS_TYPE_I2C) {}

    // Reads len bytes from first_reg, times times over, into recv (len x
    // times bytes). True when every read succeeded.
    virtual bool read_registers_multiple(uint8_t first_reg, uint8_t *recv, uint32_t recv_len,
                                         uint8_t times) = 0;
    // Sends the write and the read of a transfer as two transactions.
    virtual void set_split_transfers(bool set) = 0;
};

} // namespace HK_HAL
