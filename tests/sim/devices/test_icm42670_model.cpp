// The ICM-42670 model against the datasheet's register map, MREG access,
// FIFO packet and count formats.
#include "sim/devices/imu/Icm42670Model.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using devtest::xfer;

namespace {

struct Icm : devtest::Bench {
    sim::Icm42670Model chip{clock, history, 1};

    Icm()
    {
        chip.set_ideal();
        advance_us(sim::Icm42670Model::RESET_TIME_US);
    }
    uint8_t read(uint8_t reg) { return xfer(chip, {uint8_t(reg | 0x80)}, 2)[1]; }
    void write(uint8_t reg, uint8_t v) { (void)xfer(chip, {reg, v}); }
    void mreg_write(uint8_t block, uint8_t reg, uint8_t v)
    {
        write(0x79, block);
        write(0x7A, reg);
        write(0x7B, v);
        write(0x79, 0);
    }
    uint8_t mreg_read(uint8_t block, uint8_t reg)
    {
        write(0x7C, block);
        write(0x7D, reg);
        const uint8_t v = read(0x7E);
        write(0x7C, 0);
        return v;
    }
    // Accel and gyro into the FIFO (MREG1 FIFO_CONFIG5), stop-on-full,
    // count in packets, both little-endian; low-noise mode at 1.6 kHz.
    void start(uint8_t intf0 = 0x40)
    {
        mreg_write(0x00, 0x01, 0x03);
        write(0x28, 0x02);
        write(0x35, intf0);
        write(0x20, 0x05);
        write(0x21, 0x05);
        write(0x1F, 0x0F);
        write(0x02, 0x04); // flush
    }
};

} // namespace

TEST(Icm42670Model, IdentifiesItselfAndReachesItsMregBanks)
{
    Icm c;
    EXPECT_EQ(c.read(0x75), 0x67);
    EXPECT_EQ(c.read(0x00), 0x00) << "MCLK_RDY: no clock with every sensor off";
    c.write(0x1F, 0x0F);
    EXPECT_EQ(c.read(0x00), 0x08);
    c.mreg_write(0x00, 0x06, 0x40);
    c.mreg_write(0x28, 0x06, 0x11);
    EXPECT_EQ(c.mreg_read(0x00, 0x06), 0x40);
    EXPECT_EQ(c.mreg_read(0x28, 0x06), 0x11) << "MREG2 has its own 0x06";
    EXPECT_EQ(c.read(0x06), 0x00) << "user bank 0 is untouched";
    // A soft reset brings back the power-on values and ignores the bus for
    // a millisecond.
    c.write(0x02, 0x10);
    EXPECT_EQ(c.read(0x75), 0xFF);
    c.advance_us(sim::Icm42670Model::RESET_TIME_US);
    EXPECT_EQ(c.mreg_read(0x00, 0x06), 0x00);
    EXPECT_EQ(c.read(0x35), 0x30) << "INTF_CONFIG0 power-on value";
}

TEST(Icm42670Model, FifoPacketsCarryAccelGyroAndTemperature)
{
    struct Case {
        uint8_t intf0;
        bool count_in_packets;
        bool big_endian;
    };
    const Case cases[] = {{0x40, true, false}, {0x00, false, false}, {0x70, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.intf0));
        Icm ic;
        ic.start(c.intf0);
        ic.advance_us(5000);
        const std::vector<uint8_t> cnt = xfer(ic.chip, {0x80 | 0x3D}, 3);
        const uint16_t count =
            c.big_endian ? uint16_t(cnt[1] << 8 | cnt[2]) : uint16_t(cnt[2] << 8 | cnt[1]);
        EXPECT_EQ(count, c.count_in_packets ? 8 : 128) << "eight packets in 5 ms at 1.6 kHz";
        const std::vector<uint8_t> rx = xfer(ic.chip, {0x80 | 0x3F}, 1 + 16);
        EXPECT_EQ(rx[1], 0x68);
        auto s16 = [&](int i) {
            return c.big_endian ? int16_t(rx[i] << 8 | rx[i + 1]) : int16_t(rx[i + 1] << 8 | rx[i]);
        };
        // At rest, level: specific force -g on z at 2048 LSB/g (±16 g).
        EXPECT_EQ(s16(2), 0);
        EXPECT_EQ(s16(6), -2048);
        EXPECT_EQ(s16(8), 0); // gyro x
        // Temperature byte: (T - 25) x 2 of the air the world gives.
        const double air_c = ic.world.world.truth().temperature_c;
        EXPECT_EQ(int8_t(rx[14]), int8_t(std::lround((air_c - 25.0) * 2.0)));
    }
}

TEST(Icm42670Model, NoPacketsInBypassOrWithoutTheFifoEnables)
{
    Icm c;
    c.write(0x1F, 0x0F);
    c.write(0x20, 0x05);
    // Each transaction brings the chip up to date first.
    c.advance_us(5000);
    (void)c.read(0x75);
    EXPECT_EQ(c.chip.fifo_bytes(), 0u) << "FIFO in bypass after power-on";
    c.write(0x28, 0x02);
    c.advance_us(5000);
    (void)c.read(0x75);
    EXPECT_EQ(c.chip.fifo_bytes(), 0u) << "accel and gyro not enabled in FIFO_CONFIG5";
    c.mreg_write(0x00, 0x01, 0x03);
    c.advance_us(5000);
    (void)c.read(0x75);
    EXPECT_EQ(c.chip.fifo_bytes(), 8u * 16u);
}
