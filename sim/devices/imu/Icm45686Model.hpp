// A TDK InvenSense ICM-45686 on SPI, at register level, from its
// datasheet (register map of bank 0 and the indirect registers; FIFO).
//
// What it does:
// - Bank 0 at addresses 0x00-0x7F. WHO_AM_I (0x72) reads 0xE9; 0x75, where
//   the older family keeps its identity, reads 0. Reads set address bit 7
//   and return data at once; bursts auto-increment, except on FIFO_DATA
//   (0x14). MISC2 (0x7F) bit 1 resets every register and the bus is
//   ignored for RESET_TIME_US, after which INT1_STATUS0 (0x19) bit 7
//   reports the reset done (cleared when read); MISC2 bit 0 (IREG_DONE)
//   reads 1 while no indirect access is pending.
// - Indirect registers: IREG_ADDR (0x7C high byte, 0x7D low byte) selects
//   a 16-bit address (bank base + register, e.g. 0xA200 + 0x68); a write
//   to IREG_DATA (0x7E) stores there, a read returns it.
// - Data: with gyro and accel in low-noise mode (PWR_MGMT0 0x10, 0x0F) and
//   FIFO_CONFIG3 (0x21) enabling the FIFO interface, accel and gyro (bits
//   0-2), FIFO_CONFIG0 (0x1D) bits 6-7 not bypass, a 16-byte packet enters
//   the 8 KiB FIFO at the gyro ODR (GYRO_CONFIG0 0x1C bits 0-3; code 3
//   6.4 kHz, 4 3.2 kHz): header 0x68, accel x y z, gyro x y z
//   (little-endian int16 at the ranges of ACCEL_CONFIG0 0x1B and
//   GYRO_CONFIG0 bits 4-7: +-32 g and +-4000 deg/s at 0), temperature
//   (int8, (T - 25) x 2) and a 16-bit time stamp. FIFO_COUNT (0x12-0x13)
//   counts packets, little-endian. FIFO_CONFIG2 (0x20) bit 7 flushes.
//   FIFO_CONFIG0 mode 2 is stop-on-full, 1 drops the oldest. Reading past
//   the data returns 0x80.
// - Faults: stop, freeze, a register poked once, the FIFO corrupted once,
//   noise.
//
// Mounted square to the board, in the place of the ICM-42688 on SPI2.
#pragma once

#include "sim/devices/imu/ImuModel.hpp"

#include <deque>
#include <map>

namespace sim {

class Icm45686Model final : public ImuModel {
public:
    static constexpr const char *DEVICE_NAME = "icm45686";
    static constexpr uint32_t RESET_TIME_US = 1000;
    static constexpr uint32_t FIFO_BYTES = 8192;
    static constexpr uint8_t PACKET_BYTES = 16;
    static const ImuMount MOUNT;
    static const ImuErrorSpec ERRORS;

    Icm45686Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void select() override;
    void deselect() override {}
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return 3; }

    // For tests.
    uint8_t reg(uint8_t r) const { return _regs[r & 0x7F]; }
    uint8_t ireg(uint16_t addr) const;
    size_t fifo_bytes() const { return _fifo.size(); }
    uint32_t sample_period_us() const { return _clock.period_us; }

protected:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void on_fifo_fault() override;

private:
    void power_on(uint64_t now_us);
    uint8_t read_reg(uint8_t r);
    void write_reg(uint8_t r, uint8_t v, uint64_t now_us);
    void restart_sampling(uint64_t now_us);
    void generate(uint64_t now_us);
    void push_packet(uint64_t t_us, const Reading &r);
    bool sampling_on() const;
    uint16_t ireg_addr() const;

    uint8_t _regs[128] = {};
    std::map<uint16_t, uint8_t> _iregs;
    uint64_t _busy_until_us = 0;
    bool _reset_done = false;
    std::deque<uint8_t> _fifo;
    SampleClock _clock;
    bool _corrupt_next = false;
    uint32_t _index = 0;
    uint8_t _addr = 0;
    bool _read = false;
};

} // namespace sim
