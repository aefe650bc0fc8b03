// The ICM-45686 model against the datasheet's register map: identity,
// reset confirmation, indirect registers, FIFO enables and packets.
#include "sim/devices/imu/Icm45686Model.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

using devtest::xfer;

namespace {

// Checks the simulated chip over its bus: identity, reset, indirect registers and FIFO output. The
// constructor waits out the reset time, and a test that resets the chip again must do the same
// before its next access. Indirect registers are reached through a 16-bit address sent high byte
// first to 0x7C, with data following for a write or fetched from 0x7E for a read.
struct Icm : devtest::Bench {
    sim::Icm45686Model chip{clock, history, 1};

    Icm()
    {
        chip.set_ideal();
        advance_us(sim::Icm45686Model::RESET_TIME_US);
    }
    uint8_t read(uint8_t reg) { return xfer(chip, {uint8_t(reg | 0x80)}, 2)[1]; }
    void write(uint8_t reg, uint8_t v) { (void)xfer(chip, {reg, v}); }
    void ireg_write(uint16_t addr, uint8_t v)
    {
        (void)xfer(chip, {0x7C, uint8_t(addr >> 8), uint8_t(addr & 0xFF), v});
    }
    // Sending the address without data selects the register; the separate read of 0x7E then
    // returns its value.
    uint8_t ireg_read(uint16_t addr)
    {
        (void)xfer(chip, {0x7C, uint8_t(addr >> 8), uint8_t(addr & 0xFF)});
        return read(0x7E);
    }
};

} // namespace

TEST(Icm45686Model, IdentityResetAndIndirectRegisters)
{
    Icm c;
    EXPECT_EQ(c.read(0x72), 0xE9);
    EXPECT_EQ(c.read(0x75), 0x00) << "not the older family's identity";
    // Reading 0x19 clears the reset flag, so the order of these two reads matters; after the soft
    // reset below it is set again.
    EXPECT_EQ(c.read(0x19) & 0x80, 0x80) << "reset done, once";
    EXPECT_EQ(c.read(0x19) & 0x80, 0x00);
    EXPECT_EQ(c.read(0x7F) & 0x01, 0x01) << "IREG_DONE";
    c.ireg_write(0xA268, 0x07);
    c.ireg_write(0xA558, 0x21);
    EXPECT_EQ(c.ireg_read(0xA268), 0x07);
    EXPECT_EQ(c.ireg_read(0xA558), 0x21);
    EXPECT_EQ(c.chip.ireg(0xA269), 0x00) << "one address each";
    c.write(0x7F, 0x02); // soft reset
    EXPECT_EQ(c.read(0x72), 0xFF) << "the bus ignored while resetting";
    c.advance_us(sim::Icm45686Model::RESET_TIME_US);
    EXPECT_EQ(c.ireg_read(0xA268), 0x00);
    EXPECT_EQ(c.read(0x19) & 0x80, 0x80);
}

TEST(Icm45686Model, FifoPacketsAtTheGyroRateOnceEnabled)
{
    Icm c;
    c.write(0x10, 0x0F); // low-noise gyro and accel
    c.write(0x1C, 0x04); // 3.2 kHz, ±4000 °/s
    c.write(0x1B, 0x04); // ±32 g
    c.write(0x1D, 0x87); // stop-on-full
    c.write(0x21, 0x06); // accel and gyro, interface still off
    c.advance_us(5000);
    EXPECT_EQ(c.read(0x12), 0) << "FIFO interface off";
    // Only the interface bit changes here. The count of 16 that follows, 5 ms x 3.2 kHz, therefore
    // also shows that nothing was stored during the earlier 5 ms.
    c.write(0x21, 0x07);
    c.advance_us(5000);
    const std::vector<uint8_t> cnt = xfer(c.chip, {0x80 | 0x12}, 3);
    EXPECT_EQ(devtest::le16(&cnt[1]), 16) << "sixteen packets in 5 ms at 3.2 kHz";
    const std::vector<uint8_t> rx = xfer(c.chip, {0x80 | 0x14}, 1 + 16);
    EXPECT_EQ(rx[1], 0x68);
    // At rest, level: -g on z at 1024 LSB/g (±32 g).
    EXPECT_EQ(devtest::le16(&rx[2]), 0);
    EXPECT_EQ(devtest::le16(&rx[6]), -1024);
    c.write(0x20, 0x80); // flush
    EXPECT_EQ(c.read(0x12), 0);
}
