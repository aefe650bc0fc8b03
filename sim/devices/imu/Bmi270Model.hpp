// A Bosch BMI270 on SPI, at register level, from the BMI270 datasheet
// (register map, section 5.2; FIFO, section 4.7; initialisation, section
// 4.8; interface, section 6.3).
//
// What it does:
// - Reset and interface: after power-on and after the soft reset (CMD
//   0x7E <- 0xB6) the chip is busy for RESET_TIME_US, ignoring the bus, and
//   then talks I2C until a rising edge of CSB puts it into SPI mode; until
//   then MISO idles high. Reads (address bit 7 set) return one dummy byte
//   before the data; bursts auto-increment, except on FIFO_DATA (0x26) and
//   INIT_DATA (0x5E).
// - Initialisation: with INIT_CTRL (0x59) at 0 and advanced power save
//   (PWR_CONF 0x7C bit 0) off, bytes written to INIT_DATA load the
//   configuration image; INIT_CTRL <- 1 starts it, and INIT_TIME_US later
//   INTERNAL_STATUS (0x21) reads init_ok (1) when the image is the maker's
//   maximum-FIFO image (its SHA-256 checked) and every byte arrived with
//   power save off, init_err (2) otherwise.
// - Data: once initialised, accel and gyro enabled in PWR_CTRL (0x7D) and
//   in FIFO_CONFIG_1 (0x49) with headers, samples enter the 6 KiB FIFO at
//   the configured rates (ACC_CONF/GYR_CONF ODR, FIFO_DOWNS down-sampling):
//   frames 0x8C (gyro then accel), or 0x84/0x88 when only one is due, x, y,
//   z int16 little-endian at the ranges of ACC_RANGE/GYR_RANGE. A full FIFO
//   takes no new frames. FIFO_LENGTH (0x24-0x25) counts bytes; reading past
//   the data returns 0x80 (the over-read frame). CMD 0xB0 flushes it.
// - Temperature (0x22-0x23): int16, 0 at 23 °C, 1/512 K per LSB; 0x8000
//   while the temperature sensor is off.
// - Faults: stop (MISO 0xFF, writes lost), freeze, a register poked once,
//   the FIFO corrupted once (ERR_REG fifo_err set, the data garbled; the
//   flush clears both), noise.
//
// Mounted on the board with its axes at chip = (-y, -x, -z) of the board,
// which is roll 180° then yaw 270° from the board to the chip and back.
#pragma once

#include "sim/devices/imu/ImuModel.hpp"

#include <deque>
#include <vector>

namespace sim {

class Bmi270Model final : public ImuModel {
public:
    static constexpr const char *DEVICE_NAME = "bmi270";
    static constexpr uint32_t RESET_TIME_US = 2000;
    static constexpr uint32_t INIT_TIME_US = 10000;
    static constexpr uint32_t FIFO_BYTES = 6144;
    static const ImuMount MOUNT;
    static const ImuErrorSpec ERRORS;

    Bmi270Model(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    // SpiDeviceModel
    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return 3; }

    // For tests: a register as stored, the configuration image's state.
    uint8_t reg(uint8_t r) const { return _regs[r & 0x7F]; }
    bool in_spi_mode() const { return _spi_mode; }
    size_t fifo_bytes() const { return _fifo.size(); }
    uint32_t soft_resets() const { return _soft_resets; }
    uint32_t commands() const { return _commands; }

protected:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void on_fifo_fault() override;

private:
    void power_on(uint64_t now_us);
    uint8_t read_reg(uint8_t r, uint64_t now_us);
    void write_reg(uint8_t r, uint8_t v, uint64_t now_us);
    void command(uint8_t v, uint64_t now_us);
    void start_init(uint64_t now_us);
    void update_status(uint64_t now_us);
    void restart_sampling(uint64_t now_us);
    void generate(uint64_t now_us);
    void push_frame(bool gyro, bool accel, const Reading &r);
    bool data_enabled() const;
    int16_t temperature_raw(uint64_t now_us);

    uint8_t _regs[128] = {};
    bool _spi_mode = false;
    uint64_t _busy_until_us = 0;
    // Configuration image upload.
    std::vector<uint8_t> _image;
    bool _image_power_save_seen = false;
    bool _init_pending = false;
    bool _init_ok = false;
    uint64_t _init_done_us = 0;
    // FIFO and its sample instants.
    std::deque<uint8_t> _fifo;
    SampleClock _acc_clock;
    SampleClock _gyr_clock;
    bool _sampling = false;
    // The transaction in progress.
    uint32_t _index = 0;
    uint8_t _addr = 0;
    bool _read = false;
    bool _selected = false;
    uint32_t _soft_resets = 0;
    uint32_t _commands = 0;
};

} // namespace sim
