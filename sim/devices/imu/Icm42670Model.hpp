// A TDK InvenSense ICM-42670-P on SPI, at register level, from its
// datasheet (register map, section 15; user bank 0 and the MREG banks,
// section 14; FIFO, section 6).
//
// What it does:
// - User bank 0 at addresses 0x00-0x7F. WHO_AM_I (0x75) reads 0x67. Reads
//   set address bit 7 and return data at once; bursts auto-increment,
//   except on FIFO_DATA (0x3F). SIGNAL_PATH_RESET (0x02) bit 4 resets
//   every register and the bus is ignored for RESET_TIME_US; bit 2 flushes
//   the FIFO. MCLK_RDY (0x00) reads 0x08 while the internal clock runs
//   (some sensor on in PWR_MGMT0, 0x1F).
// - MREG1 (block 0x00), MREG2 (0x28) and MREG3 (0x50): a write puts the
//   block in BLK_SEL_W (0x79), the address in MADDR_W (0x7A) and the value
//   in M_W (0x7B); a read puts them in BLK_SEL_R (0x7C) and MADDR_R (0x7D)
//   and takes the value from M_R (0x7E).
// - Data: with gyro and accel in low-noise mode (PWR_MGMT0 0x0F), the FIFO
//   out of bypass (FIFO_CONFIG1 0x28 bit 0 clear) and accel and gyro in it
//   (MREG1 FIFO_CONFIG5 0x01 bits 0 and 1), a 16-byte packet enters the
//   2.25 KiB FIFO at the gyro ODR (GYRO_CONFIG0 0x20 bits 0-3; code 5 is
//   1.6 kHz): header 0x68, accel x y z, gyro x y z (int16 at the ranges of
//   ACCEL_CONFIG0 0x21 and GYRO_CONFIG0 bits 5-6), temperature (int8,
//   (T - 25) × 2) and a 16-bit time stamp. INTF_CONFIG0 (0x35) sets
//   whether FIFO_COUNT (0x3D-0x3E) counts packets or bytes (bit 6), its
//   byte order (bit 5) and the data's (bit 4; 1 big-endian, the power-on
//   value). FIFO_CONFIG1 bit 1 set: stop-on-full, clear: the oldest packet
//   goes. Reading past the data returns 0x80.
// - Faults: stop, freeze, a register poked once, the FIFO corrupted once,
//   noise.
//
// Mounted square to the board (chip axes = board axes), in the place of
// the ICM-42688 on SPI2.
#pragma once

#include "sim/devices/imu/ImuModel.hpp"

#include <deque>

namespace sim {

class Icm42670Model final : public ImuModel {
public:
    static constexpr const char *DEVICE_NAME = "icm42670";
    static constexpr uint32_t RESET_TIME_US = 1000;
    static constexpr uint32_t FIFO_BYTES = 2304;
    static constexpr uint8_t PACKET_BYTES = 16;
    static const ImuMount MOUNT;
    static const ImuErrorSpec ERRORS;

    Icm42670Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void select() override;
    void deselect() override {}
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return 3; }

    // For tests: user bank 0, and MREG block (0, 0x28 or 0x50).
    uint8_t reg(uint8_t r) const { return _regs[r & 0x7F]; }
    uint8_t mreg(uint8_t block, uint8_t r) const;
    size_t fifo_bytes() const { return _fifo.size(); }
    uint32_t sample_period_us() const { return _clock.period_us; }

protected:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void on_fifo_fault() override;

private:
    static constexpr uint8_t NUM_MREG_BLOCKS = 3;

    void power_on(uint64_t now_us);
    uint8_t read_reg(uint8_t r);
    void write_reg(uint8_t r, uint8_t v, uint64_t now_us);
    static int block_index(uint8_t block);
    void restart_sampling(uint64_t now_us);
    void generate(uint64_t now_us);
    void push_packet(uint64_t t_us, const Reading &r);
    bool sampling_on() const;
    uint16_t fifo_count() const;

    uint8_t _regs[128] = {};
    uint8_t _mregs[NUM_MREG_BLOCKS][256] = {};
    uint64_t _busy_until_us = 0;
    std::deque<uint8_t> _fifo;
    SampleClock _clock;
    bool _corrupt_next = false;
    uint32_t _index = 0;
    uint8_t _addr = 0;
    bool _read = false;
};

} // namespace sim
