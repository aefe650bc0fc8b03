// What a simulated chip on an I2C bus implements. The bus model
// (sim/board/I2cBuses.hpp) addresses it by its 7-bit address: a write phase hands
// it the bytes after the address, a read phase asks it for bytes, and the
// stop ends the transaction. A chip that returns false from i2c_write does
// not acknowledge (NACK), which fails the transaction.
//
// Same calling context as SpiDeviceModel: no kernel calls, no waits.
#pragma once

#include <cstdint>

namespace sim {

class I2cDeviceModel {
public:
    // Bytes written after the address; false: NACK.
    virtual bool i2c_write(const uint8_t *data, uint32_t n) = 0;
    // Bytes read after a (repeated) start.
    virtual void i2c_read(uint8_t *data, uint32_t n) = 0;
    virtual void i2c_stop() = 0;

protected:
    ~I2cDeviceModel() = default;
};

} // namespace sim
