// LedChipModel: the I2C LED driver chips notify can drive, from their
// datasheets, as register files with an auto-incrementing register
// pointer (the first byte of a write sets it; reads continue from it).
// Each records every colour it is given with the virtual time, as the LED
// would show it: the Toshiba chip's 4-bit PWM values as written, the
// others' 8-bit values.
//
//   Toshiba LED (0x55): colour = registers 1 (blue), 2 (green), 3 (red),
//     taken when a write ends having touched any of them.
//   LP5562 (0x30): a write of 0xFF to 0x0D resets it: registers 5-7 then
//     read 0xAF; colour = registers 4 (red), 3 (green), 2 (blue).
//   IS31FL3195 (0x54): register 0 reads 0xA8 (the address shifted left);
//     0xC5 written to 0x5F resets it and register 1 then reads 0xF0;
//     colour = registers 0x10, 0x21, 0x32, taken when 0xC5 is written to
//     the colour-update register 0x50.
//   PCA9685 (0x40): MODE1 (register 0) starts at 0x11 (asleep); colour =
//     the 12-bit off counts of channels 0 (blue), 1 (green), 2 (red)
//     (registers 8-9, 12-13, 16-17) divided by 16, taken when a write ends
//     having touched any of them; a write while MODE1's auto-increment bit
//     (0x20) is clear goes to the one register only.
//
// Same calling context as I2cDeviceModel: no kernel calls, no waits.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/board/I2cDeviceModel.hpp"

namespace sim {

class LedChipModel : public I2cDeviceModel {
public:
    enum class Kind : uint8_t { TOSHIBA, LP5562, IS31FL3195, PCA9685 };
    struct Colour {
        uint64_t t_us;
        uint8_t r, g, b;
    };

    explicit LedChipModel(Kind kind);
    // The chip's 7-bit address.
    uint8_t address() const;

    bool i2c_write(const uint8_t *data, uint32_t n) override;
    void i2c_read(uint8_t *data, uint32_t n) override;
    void i2c_stop() override;

    const std::vector<Colour> &colours() const { return _colours; }
    uint8_t reg(uint8_t r) const { return _regs[r]; }

private:
    void reset();
    void written(uint8_t reg, uint8_t value);
    void take_colour();

    Kind _kind;
    uint8_t _regs[256] = {};
    uint8_t _pointer = 0;
    bool _colour_touched = false;
    std::vector<Colour> _colours;
};

} // namespace sim
