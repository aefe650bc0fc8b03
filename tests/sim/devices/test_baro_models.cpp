// The barometer models against their datasheets: the worked examples,
// the inverse compensations, the SPI and I2C protocols, timing, data-ready
// bits and the freeze and stop faults.
#include "hal/HK_CRC.hpp"
#include "sim/devices/baro/Bmp280Model.hpp"
#include "sim/devices/baro/Lps22hModel.hpp"
#include "sim/devices/baro/Ms5611Model.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using devtest::Bench;
using devtest::xfer;

namespace {

// Runs three barometer models through their buses and checks their compensation formulas on their
// own. A bus test sets registers or sends a command, advances the Bench clock past the
// measurement, reads the raw counts and turns them back into pressure and temperature to compare
// with the world's truth. Temperature always comes first, since pressure compensation depends on
// it. SPI answers begin at index 1, because index 0 is clocked out during the control byte. Faults
// are given as short texts and added before the clock moves.
uint32_t raw20(const std::vector<uint8_t> &rx, size_t at)
{
    return (uint32_t(rx[at]) << 12) | (uint32_t(rx[at + 1]) << 4) | (rx[at + 2] >> 4);
}

// Turns text such as "bmp280:freeze@1" into a fault; the number is the start in seconds, and
// without one the fault holds from the beginning. A text that does not parse fails the test but
// does not end it.
sim::DeviceFault fault(const char *spec)
{
    sim::DeviceFault f;
    std::string error;
    EXPECT_TRUE(sim::parse_device_fault(spec, f, error)) << error;
    return f;
}

} // namespace

TEST(Bmp280Model, ReproducesTheDatasheetExample)
{
    // adc_T 519888 -> 25.08 °C (t_fine 128422); adc_P 415148 -> 100653.27 Pa.
    const auto &trim = sim::Bmp280Model::EXAMPLE_TRIMMING;
    // An output of the temperature step and an input of the pressure step, so the two calls below
    // cannot be swapped.
    double t_fine = 0.0;
    EXPECT_NEAR(sim::Bmp280Model::compensate_temperature(trim, 519888, t_fine), 25.08, 0.005);
    EXPECT_NEAR(t_fine, 128422.0, 1.0);
    EXPECT_NEAR(sim::Bmp280Model::compensate_pressure(trim, 415148, t_fine), 100653.27, 0.01);
    // The inverses give the example's raw values back.
    EXPECT_NEAR(sim::Bmp280Model::raw_temperature(trim, t_fine / 5120.0), 519888.0, 0.01);
    // The pressure is given with more decimals than the example prints, so that rounding does not
    // use up the tolerance of 0.05 counts.
    EXPECT_NEAR(sim::Bmp280Model::raw_pressure(trim, 100653.2668, t_fine), 415148.0, 0.05);
}

TEST(Bmp280Model, AnswersItsIdAndTrimmingOverSpi)
{
    Bench b;
    sim::Bmp280Model chip(b.clock, b.history, 1);
    EXPECT_EQ(xfer(chip, {0xD0}, 2)[1], 0x58);
    // One control byte and 24 bytes of trimming. Register r lands at index r - 0x88 + 1, which
    // puts the last pair at 23 and 24.
    const auto rx = xfer(chip, {0x88}, 25);
    // dig_T1 = 27504 = 0x6B70, little-endian; dig_P9 = 6000 = 0x1770.
    EXPECT_EQ(rx[1], 0x70);
    EXPECT_EQ(rx[2], 0x6B);
    EXPECT_EQ(rx[23], 0x70);
    EXPECT_EQ(rx[24], 0x17);
}

TEST(Bmp280Model, AControlByteWithBit7ClearWrites)
{
    Bench b;
    sim::Bmp280Model chip(b.clock, b.history, 1);
    // 0x74 is ctrl_meas (0xF4) written; two pairs in one transaction.
    (void)xfer(chip, {0x74, 0x57, 0x75, 0x08});
    // The control byte has lost bit 7, so 0x74 stands for 0xF4 and 0x75 for 0xF5. A write does not
    // advance the address by itself; each value needs its own control byte.
    EXPECT_EQ(chip.reg(0xF4), 0x57);
    EXPECT_EQ(chip.reg(0xF5), 0x08);
    EXPECT_EQ(xfer(chip, {0xF4}, 3)[1], 0x57);
    // A read of 0xF4 sent without the read bit is a write of what follows.
    (void)xfer(chip, {0x74, 0x00});
    EXPECT_EQ(chip.reg(0xF4), 0x00);
}

TEST(Bmp280Model, NormalModeMeasuresEveryCycleAndFreezeHoldsTheData)
{
    Bench b;
    sim::Bmp280Model chip(b.clock, b.history, 1);
    chip.set_ideal();
    ASSERT_TRUE(chip.add_fault(fault("bmp280:freeze@1")));
    // x2 / x16, normal mode, filter off, standby 0.5 ms: 38 ms cycles.
    (void)xfer(chip, {0x75, 0x00, 0x74, 0x57});
    // Before the first measurement ends: the reset value 0x80000.
    b.advance_us(30000);
    // Only 30 ms of the 38 ms cycle have passed. The 20 bits come high byte first: 0x80, 0, 0
    // gives 0x80000.
    EXPECT_EQ(raw20(xfer(chip, {0xF7}, 7), 1), 0x80000u);
    // Now 40 ms in total, just past the first cycle.
    b.advance_us(10000);
    const auto rx = xfer(chip, {0xF7}, 7);
    // One burst holds both results, pressure in bytes 1 to 3 and temperature in bytes 4 to 6.
    const uint32_t adc_p = raw20(rx, 1), adc_t = raw20(rx, 4);
    double t_fine = 0.0;
    const auto &trim = sim::Bmp280Model::EXAMPLE_TRIMMING;
    EXPECT_NEAR(sim::Bmp280Model::compensate_temperature(trim, adc_t, t_fine),
                b.world.world.truth().temperature_c, 0.001);
    EXPECT_NEAR(sim::Bmp280Model::compensate_pressure(trim, adc_p, t_fine),
                b.world.world.truth().pressure_pa, 0.2);
    // Frozen from 1 s: the data registers keep their values.
    b.advance_us(1000000);
    // Taken when the freeze has already begun, so the later read must match it byte for byte,
    // though about 13 more cycles would have ended in between.
    const auto before = xfer(chip, {0xF7}, 7);
    b.advance_us(500000);
    EXPECT_EQ(xfer(chip, {0xF7}, 7), before);
}

TEST(Bmp280Model, StoppedAnswersFF)
{
    Bench b;
    sim::Bmp280Model chip(b.clock, b.history, 1);
    ASSERT_TRUE(chip.add_fault(fault("bmp280:stop")));
    EXPECT_EQ(xfer(chip, {0xD0}, 2)[1], 0xFF);
}

TEST(Lps22hModel, ScalesPressureAndTemperatureAndClearsDataReady)
{
    Bench b;
    sim::Lps22hModel chip(b.clock, b.history, 1);
    chip.set_ideal();
    EXPECT_EQ(xfer(chip, {0x8F}, 2)[1], 0xB1);
    (void)xfer(chip, {0x10, 0x5E});
    // No data yet: both ready bits stay clear until the first period has ended.
    EXPECT_EQ(xfer(chip, {0xA7}, 2)[1] & 0x03, 0x00);
    b.advance_us(14000); // one 75 Hz period
    EXPECT_EQ(xfer(chip, {0xA7}, 2)[1] & 0x03, 0x03);
    const auto rx = xfer(chip, {0xA8}, 6);
    const uint32_t p_raw = uint32_t(rx[1]) | (uint32_t(rx[2]) << 8) | (uint32_t(rx[3]) << 16);
    // Unlike the BMP280's results, these come low byte first, and the temperature is signed.
    const int16_t t_raw = devtest::le16(&rx[4]);
    // 4096 LSB/hPa, 100 LSB/°C.
    EXPECT_NEAR(p_raw / 4096.0 * 100.0, b.world.world.truth().pressure_pa, 0.03);
    // One count is 0.01 °C, so 0.006 allows for rounding by half a count and little more. The 0.03
    // Pa above is likewise about one pressure count of 0.024 Pa.
    EXPECT_NEAR(t_raw / 100.0, b.world.world.truth().temperature_c, 0.006);
    // Reading PRESS_OUT_H and TEMP_OUT_H cleared both bits.
    EXPECT_EQ(xfer(chip, {0xA7}, 2)[1] & 0x03, 0x00);
}

TEST(Lps22hModel, FrozenKeepsDataAndDataReadyClear)
{
    Bench b;
    sim::Lps22hModel chip(b.clock, b.history, 1);
    ASSERT_TRUE(chip.add_fault(fault("lps22h:freeze@0.5")));
    (void)xfer(chip, {0x10, 0x5E});
    b.advance_us(400000);
    (void)xfer(chip, {0xA8}, 6);
    b.advance_us(200000);
    // This read inside the freeze does two jobs: it records the held data and clears the ready
    // bits left by measurements between 0.4 s and 0.5 s. Without it, the check for clear bits
    // below could fail.
    const auto before = xfer(chip, {0xA8}, 6);
    b.advance_us(200000);
    EXPECT_EQ(xfer(chip, {0xA7}, 2)[1] & 0x03, 0x00);
    EXPECT_EQ(xfer(chip, {0xA8}, 6), before);
}

TEST(Ms5611Model, ReproducesTheDatasheetExample)
{
    // D1 9085466, D2 8569150 -> 2007 (20.07 °C), 100009 (1000.09 mbar).
    double p = 0.0, t = 0.0;
    // Pressure comes out in hundredths of a millibar, which are pascals, and temperature in °C,
    // not in the example's hundredths.
    sim::Ms5611Model::compensate(sim::Ms5611Model::EXAMPLE_C, 9085466.0, 8569150.0, p, t);
    EXPECT_NEAR(p, 100009.0, 1.0);
    EXPECT_NEAR(t, 20.07, 0.01);
    // And back.
    const double d2 = sim::Ms5611Model::raw_d2(sim::Ms5611Model::EXAMPLE_C, t);
    EXPECT_NEAR(d2, 8569150.0, 0.01);
    // The pressure inverse needs the raw temperature as well, so d2 is worked out first.
    EXPECT_NEAR(sim::Ms5611Model::raw_d1(sim::Ms5611Model::EXAMPLE_C, p, d2), 9085466.0, 0.01);
}

TEST(Ms5611Model, PromCarriesItsCrc)
{
    Bench b;
    sim::Ms5611Model chip(b.clock, b.history, 1);
    uint16_t prom[8];
    for (uint8_t k = 0; k < 8; k++) {
        // The eight words sit at even commands, from 0xA0 for k = 0 to 0xAE for k = 7.
        const uint8_t cmd = uint8_t(0xA0 + 2 * k);
        ASSERT_TRUE(chip.i2c_write(&cmd, 1));
        uint8_t rx[2];
        chip.i2c_read(rx, 2);
        prom[k] = uint16_t((rx[0] << 8) | rx[1]);
    }
    EXPECT_EQ(prom[1], 40127);
    EXPECT_EQ(prom[6], 28312);
    // A second implementation of the same CRC-4 agrees.
    const uint16_t stored = prom[7] & 0x000F;
    // The checksum is stored in the low four bits of the last word, and it is computed with those
    // bits at zero. They must be saved and cleared first.
    prom[7] &= 0xFFF0;
    EXPECT_EQ(crc_crc4(prom), stored);
}

TEST(Ms5611Model, ReadsZeroBeforeTheConversionEndsAndWhenRepeated)
{
    Bench b;
    sim::Ms5611Model chip(b.clock, b.history, 1);
    chip.set_ideal();
    const uint8_t convert = 0x54, read = 0x00;
    uint8_t rx[3];
    // Each read sends its own read command first, then takes three bytes, high byte first.
    auto adc = [&]() {
        EXPECT_TRUE(chip.i2c_write(&read, 1));
        chip.i2c_read(rx, 3);
        return (uint32_t(rx[0]) << 16) | (uint32_t(rx[1]) << 8) | rx[2];
    };
    ASSERT_TRUE(chip.i2c_write(&convert, 1));
    b.advance_us(2000); // OSR 1024 takes up to 2.28 ms
    // Reading too early gives zero but does not spoil the conversion, which still delivers at 2.5
    // ms.
    EXPECT_EQ(adc(), 0u);
    b.advance_us(500);
    const uint32_t d2 = adc();
    EXPECT_NE(d2, 0u);
    // A result can be fetched once; a second read without a new conversion gives zero again.
    EXPECT_EQ(adc(), 0u);
    double p = 0.0, t = 0.0;
    // The pressure count is only a filler, as no pressure was converted; just the temperature is
    // checked.
    sim::Ms5611Model::compensate(sim::Ms5611Model::EXAMPLE_C, 9000000.0, d2, p, t);
    EXPECT_NEAR(t, b.world.world.truth().temperature_c, 0.01);
}

TEST(Ms5611Model, StoppedDoesNotAcknowledge)
{
    Bench b;
    sim::Ms5611Model chip(b.clock, b.history, 1);
    ASSERT_TRUE(chip.add_fault(fault("ms5611:stop")));
    const uint8_t cmd = 0x1E;
    // A stopped chip on I2C shows as a missing acknowledge, where the stopped BMP280 on SPI reads
    // 0xFF.
    EXPECT_FALSE(chip.i2c_write(&cmd, 1));
}
