// The ICM-42688 model against the datasheet's register banks, FIFO packet
// and count formats.
#include "sim/devices/imu/Icm42688Model.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

using devtest::xfer;

namespace {

// Drives the simulated chip with whole bus transactions and compares registers, FIFO bytes and
// sample timing with fixed values. The constructor selects ideal mode and lets the reset time
// pass, so a test can use the bus at once. Tests that need samples call start(), then
// advance_us(), then a transaction; those that ask the chip directly for fifo_bytes() after a wait
// make a throwaway register read first.
struct Icm : devtest::Bench {
    sim::Icm42688Model chip{clock, history, 1};

    Icm()
    {
        chip.set_ideal();
        advance_us(sim::Icm42688Model::RESET_TIME_US);
    }
    // Bit 7 of the address marks a read, so 0x75 goes out as 0xF5. Byte 0 of the reply arrives
    // during the address; the value is byte 1.
    uint8_t read(uint8_t reg) { return xfer(chip, {uint8_t(reg | 0x80)}, 2)[1]; }
    void write(uint8_t reg, uint8_t v) { (void)xfer(chip, {reg, v}); }
    // FIFO in stop-on-full mode, accel, gyro and temperature in it, count
    // in packets, both little-endian; sensors in low-noise mode at odr.
    void start(uint8_t odr = 6, uint8_t intf0 = 0xC0)
    {
        // Sensors stay off until the last write of the sequence, so no sample is taken with half
        // the setup in place.
        write(0x4E, 0x00);
        write(0x4F, odr);
        write(0x50, odr);
        write(0x16, 0x80);
        write(0x5F, 0x07);
        write(0x4C, intf0);
        write(0x4B, 0x02);
        write(0x4E, 0x0F);
    }
};

} // namespace

TEST(Icm42688Model, IdentifiesItselfAndSelectsBanks)
{
    Icm c;
    EXPECT_EQ(c.read(0x75), 0x47);
    EXPECT_EQ(c.read(0x4D), 0x91) << "INTF_CONFIG1 power-on value";
    c.write(0x76, 1);
    EXPECT_EQ(c.read(0x0B), 0xA0) << "GYRO_CONFIG_STATIC2 in bank 1";
    c.write(0x0C, 6);
    // The bank choice persists between transactions, so bank 0 must be selected again before its
    // 0x0C can be read.
    c.write(0x76, 0);
    EXPECT_EQ(c.read(0x0C), 0x00) << "bank 0 has its own 0x0C";
    EXPECT_EQ(c.chip.reg(1, 0x0C), 6);
}

TEST(Icm42688Model, FifoPacketsCarryAccelGyroAndTemperatureLittleEndian)
{
    Icm c;
    c.start();
    c.advance_us(5000);
    const std::vector<uint8_t> cnt = xfer(c.chip, {0x80 | 0x2E}, 3);
    EXPECT_EQ(devtest::le16(&cnt[1]), 5) << "five packets in 5 ms at 1 kHz";
    const std::vector<uint8_t> rx = xfer(c.chip, {0x80 | 0x30}, 1 + 16);
    EXPECT_EQ(rx[1], 0x68);
    // At rest: -g on z, 2048 LSB per g at +-16 g; no rotation.
    EXPECT_EQ(devtest::le16(&rx[2]), 0);
    EXPECT_EQ(devtest::le16(&rx[4]), 0);
    EXPECT_EQ(devtest::le16(&rx[6]), -2048);
    EXPECT_EQ(devtest::le16(&rx[8]), 0);
    const double air = c.world.world.truth().temperature_c;
    // One count is 1/2.07 degree, so rounding may miss by half a count, about 0.24 degree. Air at
    // 15 gives -20.7, stored as -21, which reads back as 14.86.
    EXPECT_NEAR(int8_t(rx[14]) / 2.07 + 25.0, air, 0.5 / 2.07 + 1e-9);
}

TEST(Icm42688Model, CountFormatFollowsIntfConfig0)
{
    const struct {
        uint8_t intf0;
        uint16_t expected; // FIFO_COUNT as read, 0x2E first
    } CASES[] = {
        {0xC0, 3},      // packets, little-endian
        {0x80, 48},     // bytes, little-endian
        {0xE0, 3 << 8}, // packets, big-endian: 0x2E is the high byte
    };
    for (const auto &c : CASES) {
        Icm i;
        i.start(6, c.intf0);
        i.advance_us(3000);
        const std::vector<uint8_t> cnt = xfer(i.chip, {0x80 | 0x2E}, 3);
        // The bytes are joined low first whatever the format, so a big-endian 3, sent as 00 03,
        // shows up as 0x0300.
        EXPECT_EQ(uint16_t(cnt[1] | cnt[2] << 8), c.expected) << int(c.intf0);
    }
}

TEST(Icm42688Model, OdrCodesSetThePacketRate)
{
    const struct {
        uint8_t code;
        uint32_t period_us;
    } CASES[] = {{6, 1000}, {5, 500}, {4, 250}, {3, 125}};
    for (const auto &c : CASES) {
        Icm i;
        i.start(c.code);
        EXPECT_EQ(i.chip.sample_period_us(), c.period_us);
        i.advance_us(2000);
        (void)i.read(0x75);
        // Whole 16-byte packets: code 3 gives 2000 / 125 = 16 of them, 256 bytes.
        EXPECT_EQ(i.chip.fifo_bytes(), 16u * (2000u / c.period_us)) << int(c.code);
    }
}

TEST(Icm42688Model, StopOnFullKeepsTheOldestAndFlushEmpties)
{
    Icm c;
    c.start();
    // 200 ms at 1 kHz offers 200 packets, 3200 bytes, to overfill the FIFO.
    c.advance_us(200000);
    (void)c.read(0x75);
    EXPECT_EQ(c.chip.fifo_bytes(), sim::Icm42688Model::FIFO_BYTES);
    c.write(0x4B, 0x02);
    EXPECT_EQ(c.chip.fifo_bytes(), 0u);
    const std::vector<uint8_t> rx = xfer(c.chip, {0x80 | 0x30}, 3);
    EXPECT_EQ(rx[1], 0x80) << "the empty header past the data";
}

TEST(Icm42688Model, FifoAndRegisterFaultsHappenOnce)
{
    Icm c;
    sim::DeviceFault fifo, reg;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault("icm42688:fifo@0.01", fifo, error));
    ASSERT_TRUE(sim::parse_device_fault("icm42688:reg=0x4D:0x00@0.01", reg, error));
    ASSERT_TRUE(c.chip.add_fault(fifo));
    ASSERT_TRUE(c.chip.add_fault(reg));
    c.start();
    c.write(0x4D, 0x51);
    // Fault times count from clock zero, so this runs to 11000 us absolute, 1 ms past the 0.01 s
    // trigger, however long the setup took.
    c.advance_us(10000 - c.clock.now + 1000);
    EXPECT_EQ(c.read(0x4D), 0x00);
    std::vector<uint8_t> rx = xfer(c.chip, {0x80 | 0x30}, 1 + 32);
    EXPECT_NE(rx[1] & 0xFC, 0x68) << "the first packet's header garbled";
    EXPECT_EQ(rx[17], 0x68) << "the next one is sound";
    c.write(0x4D, 0x51);
    c.advance_us(5000);
    EXPECT_EQ(c.read(0x4D), 0x51) << "a one-off fault does not come back";
}
