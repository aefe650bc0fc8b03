/*
 * Simulates the board's two I2C buses by registering as both the I2C hardware and a pad watcher.
 * transact() works out how long a transfer takes and how many interrupts it raises, applies
 * injected faults, and only then passes the data to the device model at that address.
 * pad_changed() sees the firmware clock SCL by hand and releases an SDA line held low after enough
 * pulses. The per-bus slots, fault counters and statistics link these paths.
 */
#include "sim/board/I2cBuses.hpp"

namespace sim {

using stm32::PAL_LINE;
using stm32::PORT_B;

I2cBuses::I2cBuses()
{
    _buses[0].scl = PAL_LINE(PORT_B, 6);
    _buses[0].sda = PAL_LINE(PORT_B, 7);
    _buses[1].scl = PAL_LINE(PORT_B, 10);
    _buses[1].sda = PAL_LINE(PORT_B, 11);
    // The board's pull-up resistors keep both lines high while released.
    for (Bus &b : _buses) {
        stm32::PadHardware::drive_input(b.scl, 1);
        stm32::PadHardware::drive_input(b.sda, 1);
    }
    stm32::attach_i2c_hardware(this);
    stm32::PadHardware::watch(this);
}

I2cBuses::~I2cBuses()
{
    // Both registrations hold a pointer to this object and must end before it does.
    stm32::PadHardware::unwatch(this);
    stm32::attach_i2c_hardware(nullptr);
}

I2cBuses::Bus *I2cBuses::bus(uint8_t i2c_num)
{
    return (i2c_num >= 1 && i2c_num <= NUM_BUSES) ? &_buses[i2c_num - 1] : nullptr;
}

bool I2cBuses::attach(uint8_t i2c_num, uint8_t address, I2cDeviceModel *device)
{
    Bus *b = bus(i2c_num);
    if (b == nullptr || device == nullptr || address > 0x7F || b->count >= MAX_DEVICES) {
        return false;
    }
    // A duplicate address is accepted; transact() searches all slots without stopping, so the
    // device attached last answers.
    b->slots[b->count++] = Slot{address, device};
    return true;
}

void I2cBuses::nack_next(uint8_t i2c_num, uint32_t n)
{
    if (Bus *b = bus(i2c_num)) {
        b->nack = n;
    }
}

void I2cBuses::stall_next(uint8_t i2c_num, uint32_t n)
{
    if (Bus *b = bus(i2c_num)) {
        b->stall = n;
    }
}

void I2cBuses::isr_storm_next(uint8_t i2c_num, uint32_t n)
{
    if (Bus *b = bus(i2c_num)) {
        b->storm = n;
    }
}

void I2cBuses::hold_sda_low(uint8_t i2c_num, uint32_t edges)
{
    if (Bus *b = bus(i2c_num)) {
        // SDA stays low for this many SCL pulses driven by the firmware; 0 releases it at once.
        b->sda_edges = edges;
        if (edges > 0) {
            stm32::PadHardware::drive_input(b->sda, 0);
        } else {
            stm32::PadHardware::drive_input(b->sda, 1);
        }
    }
}

bool I2cBuses::sda_held(uint8_t i2c_num) const
{
    return i2c_num >= 1 && i2c_num <= NUM_BUSES && _buses[i2c_num - 1].sda_edges > 0;
}

const I2cBuses::BusStats &I2cBuses::stats(uint8_t i2c_num) const
{
    static const BusStats none{};
    return (i2c_num >= 1 && i2c_num <= NUM_BUSES) ? _buses[i2c_num - 1].stats : none;
}

uint32_t I2cBuses::attempts(uint8_t i2c_num, uint8_t address) const
{
    return (i2c_num >= 1 && i2c_num <= NUM_BUSES) ? _buses[i2c_num - 1].attempts[address & 0x7F]
                                                  : 0;
}

stm32::I2cHardware::Result I2cBuses::transact(uint8_t i2c_num, const stm32::I2CConfig &cfg,
                                              uint8_t addr, const uint8_t *tx, uint32_t txn,
                                              uint8_t *rx, uint32_t rxn)
{
    Bus *b = bus(i2c_num);
    // Returns before any statistic is touched, and keeps a clock of 0 out of the divisions below.
    if (b == nullptr || cfg.clock_speed == 0) {
        return Result{NEVER, stm32::I2C_BUS_ERROR, 0};
    }
    addr &= 0x7F;
    b->stats.transactions++;
    b->stats.last_clock_hz = cfg.clock_speed;
    b->stats.last_op_mode = cfg.op_mode;
    b->attempts[addr]++;
    // 9 bits per byte (8 data + acknowledge), an address byte per phase,
    // and two bit times for start and stop.
    const uint32_t bits = 9u * (1u + txn) + (rxn > 0 && txn > 0 ? 9u * (1u + rxn) : 9u * rxn) + 2u;
    // Rounded up to whole microseconds, in 64 bits because the product can pass 32. Writing 1 byte
    // and reading 6 at 400 kHz takes 9 x 2 + 9 x 7 + 2 = 83 bits, 207.5 us, so 208.
    const uint32_t wire_us =
        uint32_t((uint64_t(bits) * 1000000u + cfg.clock_speed - 1) / cfg.clock_speed);
    // The same transfer counts 3 + 1 + 6 + 2 = 12 interrupts, the last 2 for having both phases.
    const uint32_t isrs = 3u + txn + rxn + (txn > 0 && rxn > 0 ? 2u : 0u);
    // A held SDA comes first and does not use up a stall. The transfer never completes and reports
    // no error, which leaves the caller to its timeout.
    if (b->sda_edges > 0 || b->stall > 0) {
        if (b->sda_edges == 0) {
            b->stall--;
        }
        b->stats.timeouts++;
        return Result{NEVER, stm32::I2C_NO_ERROR, 2};
    }
    // The transfer ends on time and without error but with a flood of interrupts; no device sees
    // it and rx is not filled.
    if (b->storm > 0) {
        b->storm--;
        return Result{wire_us, stm32::I2C_NO_ERROR, 100000};
    }
    I2cDeviceModel *dev = nullptr;
    for (uint8_t i = 0; i < b->count; i++) {
        if (b->slots[i].address == addr) {
            dev = b->slots[i].device;
        }
    }
    // A refused address ends after 9 address bits plus start and stop: 11 bits, 28 us at 400 kHz.
    const uint32_t addr_us = uint32_t((11u * 1000000u + cfg.clock_speed - 1) / cfg.clock_speed);
    if (b->nack > 0 || dev == nullptr) {
        // An injected refusal is used up even when no device is there to answer.
        if (b->nack > 0) {
            b->nack--;
        }
        b->stats.nacks++;
        return Result{addr_us, stm32::I2C_ACK_FAILURE, 3};
    }
    // A device that refuses the data still gets its stop, and the read phase is skipped.
    if (txn > 0 && !dev->i2c_write(tx, txn)) {
        dev->i2c_stop();
        b->stats.nacks++;
        return Result{wire_us, stm32::I2C_ACK_FAILURE, isrs};
    }
    if (rxn > 0) {
        dev->i2c_read(rx, rxn);
    }
    dev->i2c_stop();
    return Result{wire_us, stm32::I2C_NO_ERROR, isrs};
}

void I2cBuses::pad_changed(stm32::ioline_t line, uint8_t level)
{
    for (Bus &b : _buses) {
        if (line != b.scl || level != 1) {
            continue;
        }
        // Only clocks the firmware drives itself (SCL as a GPIO output).
        if ((stm32::palReadLineMode(line) & stm32::PAL_MODE_MODER_MASK) != 1) {
            continue;
        }
        b.stats.scl_pulses++;
        // Testing for more than 0 first keeps the counter from wrapping. Starting from 9, the
        // ninth rising edge brings it to 0 and lets SDA go high.
        if (b.sda_edges > 0 && --b.sda_edges == 0) {
            stm32::PadHardware::drive_input(b.sda, 1);
        }
    }
}

} // namespace sim
