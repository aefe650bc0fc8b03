// An ST LPS22HB pressure sensor on SPI (mode 3), from its datasheet: the
// register map (WHO_AM_I 0x0F = 0xB1, CTRL_REG1 0x10, CTRL_REG2 0x11,
// STATUS 0x27, PRESS_OUT 0x28-0x2A, TEMP_OUT 0x2B-0x2C), the SPI protocol
// (bit 7 of the first byte: 1 read, 0 write; addresses auto-increment
// while IF_ADD_INC is set), the output data rates of ODR, one-shot
// conversions, and the data-ready bits: P_DA and T_DA are set by a new
// result and cleared when PRESS_OUT_H or TEMP_OUT_H is read (an unread
// result overwritten sets P_OR / T_OR). Block data update needs no model:
// the bus model delivers a burst read whole between two results.
//
// Pressure is 4096 LSB/hPa (24 bits), temperature 100 LSB/°C, so the
// inverse is a scaling. Noise: the datasheet's typical RMS pressure noise,
// 0.75 Pa with the low-pass filter on and 1 Pa with it off.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/board/SpiDeviceModel.hpp"
#include "sim/devices/baro/BaroModel.hpp"

namespace sim {

class Lps22hModel : public BaroModel, public SpiDeviceModel {
public:
    Lps22hModel(const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t mosi) override;
    uint8_t spi_mode() const override { return 3; }

    uint8_t reg(uint8_t addr) const { return _regs[addr & 0x7F]; }

    static constexpr uint8_t WHO_AM_I = 0x0F;
    static constexpr uint8_t CTRL_REG1 = 0x10;
    static constexpr uint8_t CTRL_REG2 = 0x11;
    static constexpr uint8_t STATUS = 0x27;
    static constexpr uint8_t PRESS_OUT_XL = 0x28;
    static constexpr uint8_t PRESS_OUT_H = 0x2A;
    static constexpr uint8_t TEMP_OUT_L = 0x2B;
    static constexpr uint8_t TEMP_OUT_H = 0x2C;
    static constexpr uint8_t WHO_AM_I_VALUE = 0xB1;

private:
    void on_register_fault(uint8_t reg, uint8_t value) override;
    void power_on();
    void write_reg(uint8_t addr, uint8_t value, uint64_t now_us);
    uint8_t read_reg(uint8_t addr);
    void run_to(uint64_t now_us);
    void convert(uint64_t t_us);

    uint8_t _regs[128] = {};
    bool _selected = false;
    uint32_t _index = 0;
    bool _read = false;
    uint8_t _addr = 0;
    SampleClock _clock;
    bool _continuous = false;
    bool _one_shot_pending = false;
    uint64_t _one_shot_us = 0;
};

} // namespace sim
