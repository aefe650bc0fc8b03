// A TDK InvenSense ICM-42688-P on SPI, at register level, from its
// datasheet (register map, sections 13-14; FIFO, section 6; interface,
// section 9).
//
// What it does:
// - Registers in banks: REG_BANK_SEL (0x76, in every bank) picks the bank
//   that the other addresses reach; banks 0 to 4, power-on values of
//   section 14. WHO_AM_I (0x75) reads 0x47. Reads set address bit 7 and
//   return data at once (no dummy byte); bursts auto-increment, except on
//   FIFO_DATA (0x30). DEVICE_CONFIG (0x11) bit 0 resets every register and
//   the bus is ignored for RESET_TIME_US.
// - Data: with the gyro and accel in low-noise mode (PWR_MGMT0 0x4E, 0x0F),
//   FIFO_CONFIG (0x16) not in bypass and FIFO_CONFIG1 (0x5F) enabling accel
//   and gyro, a 16-byte packet enters the 2 KiB FIFO at the gyro ODR
//   (GYRO_CONFIG0 0x4F bits 0-3): header 0x68, accel x y z, gyro x y z
//   (int16 at the ranges of ACCEL_CONFIG0/GYRO_CONFIG0), temperature
//   (int8, (T - 25) × 2.07) and a 16-bit time stamp. INTF_CONFIG0 (0x4C)
//   sets whether FIFO_COUNT (0x2E-0x2F) counts packets or bytes (bit 6),
//   its byte order (bit 5) and the data's (bit 4; 1 big-endian). In
//   stop-on-full mode a full FIFO takes no packet, in stream mode it drops
//   its oldest. Reading past the data returns 0x80 (the empty header).
//   SIGNAL_PATH_RESET (0x4B) bit 1 flushes the FIFO.
// - Faults: stop, freeze, a register (bank 0) poked once, the FIFO
//   corrupted once (the next packet's header garbled), noise.
//
// Mounted square to the board (chip axes = board axes).
#pragma once

#include "sim/devices/imu/ImuModel.hpp"

#include <deque>

namespace sim {

class Icm42688Model final : public ImuModel {
public:
    static constexpr const char *DEVICE_NAME = "icm42688";
    static constexpr uint32_t RESET_TIME_US = 1000;
    static constexpr uint32_t FIFO_BYTES = 2048;
    static constexpr uint8_t PACKET_BYTES = 16;
    static const ImuMount MOUNT;
    static const ImuErrorSpec ERRORS;

    Icm42688Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void select() override;
    void deselect() override {}
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return 3; }

    // For tests.
    uint8_t reg(uint8_t bank, uint8_t r) const { return _regs[bank % NUM_BANKS][r & 0x7F]; }
    size_t fifo_bytes() const { return _fifo.size(); }
    uint32_t sample_period_us() const { return _clock.period_us; }

protected:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void on_fifo_fault() override;

private:
    static constexpr uint8_t NUM_BANKS = 5;

    void power_on(uint64_t now_us);
    uint8_t read_reg(uint8_t r);
    void write_reg(uint8_t r, uint8_t v, uint64_t now_us);
    void restart_sampling(uint64_t now_us);
    void generate(uint64_t now_us);
    void push_packet(uint64_t t_us, const Reading &r);
    bool sampling_on() const;
    uint16_t fifo_count() const;

    uint8_t _regs[NUM_BANKS][128] = {};
    uint8_t _bank = 0;
    uint64_t _busy_until_us = 0;
    std::deque<uint8_t> _fifo;
    SampleClock _clock;
    bool _corrupt_next = false;
    uint32_t _index = 0;
    uint8_t _addr = 0;
    bool _read = false;
};

} // namespace sim
