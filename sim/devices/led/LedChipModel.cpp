/*
 * Emulates several I2C LED drivers with one 256-byte register file and a history of the colours
 * shown. i2c_write() sets the pointer from its first byte and hands the others to written(), which
 * stores them and applies the chip's special registers. For three of the chips a touched colour
 * register only sets a mark, and i2c_stop() then records the colour, so a write must be followed
 * by its stop; the IS31FL3195 records at once on its update key.
 */
#include "sim/devices/led/LedChipModel.hpp"

#include <cstring>

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

namespace {
constexpr uint8_t LP5562_RESET_REG = 0x0D;
constexpr uint8_t LP5562_RESET_VALUE = 0xFF;
constexpr uint8_t LP5562_CURRENT_RESET = 0xAF;
constexpr uint8_t IS31_RESET_REG = 0x5F;
constexpr uint8_t IS31_UPDATE_REG = 0x50;
constexpr uint8_t IS31_KEY = 0xC5;
constexpr uint8_t IS31_SHUTDOWN_RESET = 0xF0;
constexpr uint8_t PCA_MODE1_RESET = 0x11;
constexpr uint8_t PCA_MODE1_AI = 0x20;

// Channel n's 12-bit off count, divided by 16.
uint8_t pca_level(const uint8_t *regs, uint8_t channel)
{
    // Each channel takes four registers from 6 on, the off count in the last two, low byte first.
    // Channel 2 starts at 14; 0xF0 in 16 and 0x07 in 17 make 0x7F0, or 2032, and give level 127.
    const uint8_t base = uint8_t(6 + 4 * channel);
    const uint16_t off = uint16_t(regs[base + 2] | ((regs[base + 3] & 0x0F) << 8));
    return uint8_t(off >> 4);
}
} // namespace

LedChipModel::LedChipModel(Kind kind) : _kind(kind)
{
    reset();
}

uint8_t LedChipModel::address() const
{
    switch (_kind) {
    case Kind::TOSHIBA:
        return 0x55;
    case Kind::LP5562:
        return 0x30;
    case Kind::IS31FL3195:
        return 0x54;
    case Kind::PCA9685:
    default:
        return 0x40;
    }
}

void LedChipModel::reset()
{
    // Only the registers go back to their start values: the pointer, the touched mark and the
    // recorded colours survive a reset.
    memset(_regs, 0, sizeof(_regs));
    if (_kind == Kind::LP5562) {
        _regs[5] = _regs[6] = _regs[7] = LP5562_CURRENT_RESET;
    } else if (_kind == Kind::IS31FL3195) {
        _regs[0] = uint8_t(0x54 << 1);
        _regs[1] = IS31_SHUTDOWN_RESET;
    } else if (_kind == Kind::PCA9685) {
        _regs[0] = PCA_MODE1_RESET;
    }
}

void LedChipModel::take_colour()
{
    Colour c{HK_HostKernel::now_us(), 0, 0, 0};
    switch (_kind) {
    case Kind::TOSHIBA:
        c.b = _regs[1];
        c.g = _regs[2];
        c.r = _regs[3];
        break;
    case Kind::LP5562:
        c.b = _regs[2];
        c.g = _regs[3];
        c.r = _regs[4];
        break;
    case Kind::IS31FL3195:
        c.r = _regs[0x10];
        c.g = _regs[0x21];
        c.b = _regs[0x32];
        break;
    case Kind::PCA9685:
        c.b = pca_level(_regs, 0);
        c.g = pca_level(_regs, 1);
        c.r = pca_level(_regs, 2);
        break;
    }
    _colours.push_back(c);
}

void LedChipModel::written(uint8_t reg, uint8_t value)
{
    // The reset returns before the store, so the key itself is not kept and the reset register
    // reads 0 afterwards.
    if (_kind == Kind::LP5562 && reg == LP5562_RESET_REG && value == LP5562_RESET_VALUE) {
        reset();
        return;
    }
    if (_kind == Kind::IS31FL3195 && reg == IS31_RESET_REG && value == IS31_KEY) {
        reset();
        return;
    }
    _regs[reg] = value;
    switch (_kind) {
    case Kind::TOSHIBA:
        // Or-ing keeps the mark when later bytes of the same write fall outside the colour
        // registers.
        _colour_touched |= reg >= 1 && reg <= 3;
        break;
    case Kind::LP5562:
        _colour_touched |= reg >= 2 && reg <= 4;
        break;
    case Kind::IS31FL3195:
        // New colour values only sit in their registers until this key arrives, so a change of all
        // three shows as one colour.
        if (reg == IS31_UPDATE_REG && value == IS31_KEY) {
            take_colour();
        }
        break;
    case Kind::PCA9685:
        // Three channels of four registers span 6 to 17, so touching an on count also marks the
        // colour.
        _colour_touched |= reg >= 6 && reg <= 17;
        break;
    }
}

bool LedChipModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (n == 0) {
        return true;
    }
    _pointer = data[0];
    // The PCA9685 moves its pointer only with auto-increment on.
    const bool increment = _kind != Kind::PCA9685 || (_regs[0] & PCA_MODE1_AI) != 0;
    // The increment choice was made before this loop, so a write that changes the PCA9685's MODE1
    // bit affects only later writes.
    for (uint32_t i = 1; i < n; i++) {
        written(_pointer, data[i]);
        if (increment) {
            // The cast wraps 255 to 0, which keeps the index inside the 256 registers.
            _pointer = uint8_t(_pointer + 1);
        }
    }
    return true;
}

void LedChipModel::i2c_read(uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        data[i] = _regs[_pointer];
        _pointer = uint8_t(_pointer + 1);
    }
}

void LedChipModel::i2c_stop()
{
    // One transaction that touches several colour registers adds a single entry, taken after its
    // last byte is stored.
    if (_colour_touched) {
        _colour_touched = false;
        take_colour();
    }
}

} // namespace sim
