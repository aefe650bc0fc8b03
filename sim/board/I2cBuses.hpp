// The simulated board's two I2C buses (I2C1 on PB6/PB7, I2C2 on
// PB10/PB11): the I2cHardware the board's I2C driver drives on the host.
//
// Each bus maps 7-bit addresses to chips (I2cDeviceModel). A transaction to
// an address nobody answers fails with a NACK (I2C_ACK_FAILURE), as does a
// chip that refuses a write. It takes its time on the wire at the
// peripheral's clock: 9 bit times per byte including the address bytes,
// plus start and stop.
//
// Faults, each counted in transactions of that bus:
//   - nack_next(bus, n): the next n transactions get no acknowledge;
//   - stall_next(bus, n): the next n transactions never finish (timeout);
//   - hold_sda_low(bus, edges): a chip holds SDA low in mid-byte: the SDA
//     pad reads low and every transaction hangs, until SCL has been clocked
//     through `edges` rising edges by the bus-clear procedure (SCL as a GPIO
//     output), after which the chip lets go;
//   - isr_storm_next(bus, n): the next n transactions raise an interrupt
//     storm, so the driver trips its interrupt-rate limit.
//
// Both lines of each bus are pulled up (weakly driven high) from
// construction on: build the buses after resetting the pads.
//
// Construction attaches the buses as the board's I2C hardware and watches
// the pads; destruction undoes both. One at a time.
#pragma once

#include "platform/stm32/host/I2cHardware.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/board/I2cDeviceModel.hpp"

#include <cstdint>

namespace sim {

class I2cBuses : public stm32::I2cHardware, public stm32::PadObserver {
public:
    static constexpr uint8_t NUM_BUSES = 2;
    static constexpr uint8_t MAX_DEVICES = 8;

    struct BusStats {
        uint32_t transactions;
        uint32_t nacks;
        uint32_t timeouts;   // transactions that hung
        uint32_t scl_pulses; // rising SCL edges clocked as a GPIO
        uint32_t last_clock_hz;
        uint8_t last_op_mode;
    };

    I2cBuses();
    ~I2cBuses();
    I2cBuses(const I2cBuses &) = delete;
    I2cBuses &operator=(const I2cBuses &) = delete;

    // i2c_num 1 or 2; address 7-bit; device borrowed.
    bool attach(uint8_t i2c_num, uint8_t address, I2cDeviceModel *device);
    void nack_next(uint8_t i2c_num, uint32_t n);
    void stall_next(uint8_t i2c_num, uint32_t n);
    void hold_sda_low(uint8_t i2c_num, uint32_t edges);
    void isr_storm_next(uint8_t i2c_num, uint32_t n);
    bool sda_held(uint8_t i2c_num) const;
    const BusStats &stats(uint8_t i2c_num) const;
    // Transactions addressed to address on the bus since construction.
    uint32_t attempts(uint8_t i2c_num, uint8_t address) const;

    Result transact(uint8_t i2c_num, const stm32::I2CConfig &cfg, uint8_t addr, const uint8_t *tx,
                    uint32_t txn, uint8_t *rx, uint32_t rxn) override;
    void pad_changed(stm32::ioline_t line, uint8_t level) override;

private:
    struct Slot {
        uint8_t address;
        I2cDeviceModel *device;
    };
    struct Bus {
        stm32::ioline_t scl;
        stm32::ioline_t sda;
        Slot slots[MAX_DEVICES];
        uint8_t count;
        uint32_t nack, stall, storm, sda_edges;
        uint32_t attempts[128];
        BusStats stats;
    };

    Bus *bus(uint8_t i2c_num);

    Bus _buses[NUM_BUSES] = {};
};

} // namespace sim
