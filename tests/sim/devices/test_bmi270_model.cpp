// The BMI270 model against the datasheet's interface, initialisation and
// FIFO format, driven byte by byte as the board's SPI driver would.
#include "sim/devices/imu/Bmi270Model.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using devtest::xfer;

namespace {

// Drives the chip model through raw bus transfers and compares the bytes that come back. Time
// moves only when a test advances the bench's clock, so waits for reset, initialisation and FIFO
// frames are explicit. The order of the bring-up matters: initialise must run before start, and
// start ends with a FIFO flush so that frames are counted from a known point. The image transfer
// is one burst, the register address followed by the 328 bytes read from the source tree, with one
// bit flipped on request.
std::vector<uint8_t> image_transfer(bool corrupt)
{
    std::vector<uint8_t> tx{0x5E};
    FILE *f = fopen(HK_SOURCE_DIR "/sensors/imu/bmi270/bmi270_maximum_fifo.bin", "rb");
    EXPECT_NE(f, nullptr);
    uint8_t buf[328] = {};
    if (f != nullptr) {
        EXPECT_EQ(fread(buf, 1, sizeof(buf), f), sizeof(buf));
        fclose(f);
    }
    if (corrupt) {
        // The length stays right, so only a check of the content can tell this image from the good
        // one.
        buf[100] ^= 1;
    }
    tx.insert(tx.end(), buf, buf + sizeof(buf));
    return tx;
}

struct Bmi : devtest::Bench {
    // Clock and history belong to the base, which is constructed before this member, so both exist
    // when the chip takes them.
    sim::Bmi270Model chip{clock, history, 1};

    Bmi() { chip.set_ideal(); }

    // Bit 7 of the address marks a read. Byte 0 comes in while the address goes out and byte 1 is
    // the dummy, so the register's value is byte 2.
    uint8_t read(uint8_t reg) { return xfer(chip, {uint8_t(reg | 0x80)}, 3)[2]; }
    void write(uint8_t reg, uint8_t v) { (void)xfer(chip, {reg, v}); }

    // Out of reset into SPI mode, the image loaded, INIT_CTRL started.
    void initialise(bool corrupt = false, bool power_save = false)
    {
        advance_us(sim::Bmi270Model::RESET_TIME_US);
        (void)read(0x00); // the CSB edge selects SPI
        // Skipping this write leaves advanced power save on during the load, which the model must
        // answer with an initialisation error.
        if (!power_save) {
            write(0x7C, 0x00);
        }
        write(0x59, 0x00);
        (void)xfer(chip, image_transfer(corrupt));
        write(0x59, 0x01);
        advance_us(sim::Bmi270Model::INIT_TIME_US);
    }
    // The firmware's sensor configuration.
    void start()
    {
        // Pairs of register and value, written in this order. The flush, 0xB0 to 0x7E, comes last
        // so that the FIFO is empty once the sensors are set up and enabled.
        const uint8_t CONFIG[][2] = {{0x40, 0x8C}, {0x41, 3},    {0x42, 0xED}, {0x43, 8},
                                     {0x48, 1},    {0x49, 0xD0}, {0x45, 0x89}, {0x7C, 2},
                                     {0x7D, 0x0E}, {0x7E, 0xB0}};
        for (const auto &c : CONFIG) {
            write(c[0], c[1]);
        }
    }
};

} // namespace

TEST(Bmi270Model, AnswersOnlyInSpiModeAfterACsbEdgeAndWithADummyByte)
{
    Bmi b;
    EXPECT_EQ(b.read(0x00), 0xFF) << "busy during its reset time";
    b.advance_us(sim::Bmi270Model::RESET_TIME_US);
    EXPECT_EQ(b.read(0x00), 0xFF) << "still in I2C mode: this read is the CSB edge";
    const std::vector<uint8_t> rx = xfer(b.chip, {0x80}, 4);
    EXPECT_EQ(rx[2], 0x24) << "CHIP_ID after the dummy byte";
    EXPECT_EQ(rx[3], 0x00) << "ERR_REG follows by auto-increment";
}

TEST(Bmi270Model, SoftResetRestoresPowerOnStateAndIgnoresTheBusMeanwhile)
{
    Bmi b;
    b.initialise();
    ASSERT_EQ(b.read(0x21), 0x01);
    // Any value other than the power-on 0xA8 will do; without this write the later check of 0x40
    // would pass even if the reset restored nothing.
    b.write(0x40, 0x8C);
    b.write(0x7E, 0xB6);
    EXPECT_EQ(b.chip.soft_resets(), 1u);
    EXPECT_EQ(b.read(0x00), 0xFF) << "ignored during the reset time";
    b.advance_us(sim::Bmi270Model::RESET_TIME_US);
    (void)b.read(0x00);
    EXPECT_EQ(b.read(0x40), 0xA8) << "ACC_CONF back at its power-on value";
    EXPECT_EQ(b.read(0x21), 0x00) << "no longer initialised";
    EXPECT_EQ(b.read(0x7E), 0x00) << "CMD is write-only";
}

TEST(Bmi270Model, InitialisationReportsWhetherTheImageWasTheMakersImage)
{
    const struct {
        bool corrupt;
        bool power_save;
        uint8_t status;
    } CASES[] = {
        {false, false, 0x01}, // init_ok
        {true, false, 0x02},  // init_err: one bit off
        {false, true, 0x02},  // init_err: loaded with advanced power save on
    };
    for (const auto &c : CASES) {
        Bmi b;
        b.initialise(c.corrupt, c.power_save);
        EXPECT_EQ(b.read(0x21), c.status) << c.corrupt << c.power_save;
    }
}

TEST(Bmi270Model, FifoHoldsHeaderedFramesAtSixteenHundredHertz)
{
    Bmi b;
    b.initialise();
    b.start();
    b.advance_us(6250); // ten instants of 625 µs
    const std::vector<uint8_t> len = xfer(b.chip, {0x80 | 0x24}, 4);
    // The length is little-endian with 6 valid bits in its high byte. A frame is 13 bytes, one of
    // header and six each of gyro and accel, so ten frames give 130: 0x82, then 0x00.
    const unsigned n = unsigned(len[2]) | unsigned(len[3] & 0x3F) << 8;
    EXPECT_EQ(n, 10u * 13u);
    // Address and dummy byte, one whole frame, and one byte more to see the next header.
    std::vector<uint8_t> rx = xfer(b.chip, {0x80 | 0x26}, 2 + 13 + 1);
    EXPECT_EQ(rx[2], 0x8C) << "gyro and accel frame";
    // At rest the board feels -g on z; the chip's z is the board's -z, and
    // at +-16 g an LSB is 1/2048 g.
    const int16_t gyr[3] = {devtest::le16(&rx[3]), devtest::le16(&rx[5]), devtest::le16(&rx[7])};
    const int16_t acc[3] = {devtest::le16(&rx[9]), devtest::le16(&rx[11]), devtest::le16(&rx[13])};
    EXPECT_EQ(gyr[0], 0);
    EXPECT_EQ(gyr[1], 0);
    EXPECT_EQ(gyr[2], 0);
    EXPECT_EQ(acc[0], 0);
    EXPECT_EQ(acc[1], 0);
    EXPECT_EQ(acc[2], 2048);
    EXPECT_EQ(rx[15], 0x8C) << "the next frame follows in the same burst";
}

TEST(Bmi270Model, ReadingPastTheDataGivesTheOverReadHeaderAndFlushEmpties)
{
    Bmi b;
    b.initialise();
    b.start();
    // One sample period makes a single frame, so the two bytes asked for beyond its 13 lie past
    // the data.
    b.advance_us(625);
    std::vector<uint8_t> rx = xfer(b.chip, {0x80 | 0x26}, 2 + 13 + 2);
    EXPECT_EQ(rx[15], 0x80);
    EXPECT_EQ(rx[16], 0x80);
    b.advance_us(3125);
    (void)b.read(0x00); // frames are made when the chip is touched
    EXPECT_GT(b.chip.fifo_bytes(), 0u);
    b.write(0x7E, 0xB0);
    EXPECT_EQ(b.chip.fifo_bytes(), 0u);
}

TEST(Bmi270Model, TemperatureIsTwentyThreeDegreesAtZeroInStepsOfA512thKelvin)
{
    Bmi b;
    b.initialise();
    b.start();
    b.chip.set_die_offset_c(0.0);
    const double air = b.world.world.truth().temperature_c;
    const std::vector<uint8_t> rx = xfer(b.chip, {0x80 | 0x22}, 4);
    const int16_t raw = devtest::le16(&rx[2]);
    // The register counts 1/512 K from 23 °C, so air at 25 °C would read 1024. The die offset is
    // zeroed above, as it would otherwise add to the air temperature.
    EXPECT_NEAR(raw / 512.0 + 23.0, air, 1.0 / 512.0);
    b.write(0x7D, 0x06); // temperature sensor off
    const std::vector<uint8_t> off = xfer(b.chip, {0x80 | 0x22}, 4);
    EXPECT_EQ(devtest::le16(&off[2]), -32768);
}

TEST(Bmi270Model, FaultsStopCorruptAndPokeAtTheirTime)
{
    Bmi b;
    sim::DeviceFault stop, fifo, reg;
    std::string error;
    // Fault times count from the clock's zero and not from the end of the bring-up: two one-off
    // faults at 20 ms, and a stop from 30 to 40 ms.
    ASSERT_TRUE(sim::parse_device_fault("bmi270:fifo@0.02", fifo, error));
    ASSERT_TRUE(sim::parse_device_fault("bmi270:reg=0x40:0x11@0.02", reg, error));
    ASSERT_TRUE(sim::parse_device_fault("bmi270:stop@0.03+0.01", stop, error));
    EXPECT_TRUE(b.chip.add_fault(fifo));
    EXPECT_TRUE(b.chip.add_fault(reg));
    EXPECT_TRUE(b.chip.add_fault(stop));
    sim::DeviceFault other;
    ASSERT_TRUE(sim::parse_device_fault("icm42688:stop", other, error));
    EXPECT_FALSE(b.chip.add_fault(other)) << "another chip's fault";
    b.initialise();
    b.start();
    EXPECT_EQ(b.read(0x02) & 0x40, 0) << "no FIFO error before its time";
    // Lands on exactly 20 ms however long the bring-up took, which requires it to have taken less
    // than that.
    b.advance_us(20000 - b.clock.now);
    EXPECT_EQ(b.read(0x02) & 0x40, 0x40) << "fifo_err at 20 ms";
    EXPECT_EQ(b.read(0x40), 0x11) << "ACC_CONF poked once";
    b.write(0x7E, 0xB0);
    // The fault fires once, so the error bit must not come back after the flush.
    EXPECT_EQ(b.read(0x02) & 0x40, 0) << "cleared by the flush";
    b.advance_us(10000);
    EXPECT_EQ(b.read(0x00), 0xFF) << "stopped from 30 ms";
    b.advance_us(10000);
    EXPECT_EQ(b.read(0x00), 0x24) << "answers again after 10 ms";
}
