// Host stand-in for the I2C peripherals: the transactions of
// platform/stm32/I2cMaster.hpp land on the I2cHardware attached here,
// normally the simulator's I2C bus models (sim/board/I2cBuses.hpp).
#pragma once

#include "platform/stm32/I2cMaster.hpp"

namespace stm32 {

class I2cHardware {
public:
    static constexpr uint32_t NEVER = 0xFFFFFFFFu;

    struct Result {
        uint32_t duration_us; // time on the wire; NEVER: the transaction hangs
        i2cflags_t errors;    // I2C_NO_ERROR on success
        uint32_t isr_count;   // interrupts the peripheral raised for it
    };

    // One master transaction on bus i2c_num: write tx (when txn > 0), then
    // read rxn bytes into rx after a repeated start. The data moves at
    // once; the driver reports completion duration_us later.
    virtual Result transact(uint8_t i2c_num, const I2CConfig &cfg, uint8_t addr, const uint8_t *tx,
                            uint32_t txn, uint8_t *rx, uint32_t rxn) = 0;

protected:
    ~I2cHardware() = default;
};

void attach_i2c_hardware(I2cHardware *hw);

} // namespace stm32
