// The barometer drivers: the chip makers' worked examples, and each driver
// against the simulator's model of its chip (written from the datasheet):
// identity, set-up, results against the world's truth, register checks,
// bus faults and the MS5611's conversion cycle.
#include "sensors/baro/HK_Baro_BMP280.hpp"
#include "sensors/baro/HK_Baro_LPS2XH.hpp"
#include "sensors/baro/HK_Baro_MS56XX.hpp"
#include "tests/sensors/baro/ModelBench.hpp"

#include <cmath>

using baro_test::ModelBench;

namespace {

class Drivers : public ModelBench {
protected:
    HK_HAL::OwnPtr<HK_HAL::Device> own(HK_HAL::Device *d)
    {
        return HK_HAL::OwnPtr<HK_HAL::Device>(d);
    }
};

HK_Baro_BMP280::Calibration datasheet_trimming()
{
    // The BMP280 datasheet's worked example.
    return {27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000};
}

} // namespace

TEST(Bmp280Compensation, ReproducesTheDatasheetExample)
{
    // adc_T 519888 -> t_fine 128422, 25.08 °C; adc_P 415148 -> 100653.27 Pa.
    int32_t temp_cdeg = 0;
    const int32_t t_fine =
        HK_Baro_BMP280::compensate_t_fine(datasheet_trimming(), 519888, temp_cdeg);
    EXPECT_EQ(t_fine, 128422);
    EXPECT_EQ(temp_cdeg, 2508);
    uint32_t q8 = 0;
    ASSERT_TRUE(HK_Baro_BMP280::compensate_pressure_q8(datasheet_trimming(), t_fine, 415148, q8));
    EXPECT_NEAR(double(q8) / 256.0, 100653.27, 0.02);
}

TEST(Bmp280Compensation, AZeroDivisorDropsTheSample)
{
    HK_Baro_BMP280::Calibration cal = datasheet_trimming();
    cal.p1 = 0;
    uint32_t q8 = 12345;
    EXPECT_FALSE(HK_Baro_BMP280::compensate_pressure_q8(cal, 128422, 415148, q8));
}

TEST(Bmp280Compensation, DriverMatchesTheModelWithinOneAdcStepOverTheRange)
{
    // The model's raw values (its datasheet inversion, rounded) through the
    // driver's integer formulas, over the chip's operating range.
    const sim::Bmp280Model::Trimming &trim = sim::Bmp280Model::EXAMPLE_TRIMMING;
    for (double t_c = -40.0; t_c <= 85.0; t_c += 12.5) {
        for (double p_pa = 30000.0; p_pa <= 110000.0; p_pa += 5000.0) {
            const int32_t adc_t =
                int32_t(std::lround(sim::Bmp280Model::raw_temperature(trim, t_c)));
            double t_fine_d = 0.0;
            (void)sim::Bmp280Model::compensate_temperature(trim, adc_t, t_fine_d);
            const int32_t adc_p =
                int32_t(std::lround(sim::Bmp280Model::raw_pressure(trim, p_pa, t_fine_d)));
            // One ADC step: what the next raw value changes.
            double tf = 0.0;
            const double t_step =
                std::fabs(sim::Bmp280Model::compensate_temperature(trim, adc_t + 1, tf) -
                          sim::Bmp280Model::compensate_temperature(trim, adc_t, tf));
            const double p_step =
                std::fabs(sim::Bmp280Model::compensate_pressure(trim, adc_p + 1, t_fine_d) -
                          sim::Bmp280Model::compensate_pressure(trim, adc_p, t_fine_d));
            // The integer formula reads the temperature in steps of 8 raw
            // counts (adc_T >> 3); the pressure may differ by one such step's
            // effect through t_fine as well.
            double t_fine_8 = 0.0;
            (void)sim::Bmp280Model::compensate_temperature(trim, adc_t - 8, t_fine_8);
            const double p_step_t =
                std::fabs(sim::Bmp280Model::compensate_pressure(trim, adc_p, t_fine_8) -
                          sim::Bmp280Model::compensate_pressure(trim, adc_p, t_fine_d));
            int32_t temp_cdeg = 0;
            const int32_t t_fine =
                HK_Baro_BMP280::compensate_t_fine(datasheet_trimming(), adc_t, temp_cdeg);
            uint32_t q8 = 0;
            ASSERT_TRUE(
                HK_Baro_BMP280::compensate_pressure_q8(datasheet_trimming(), t_fine, adc_p, q8));
            // The integer temperature is in 0.01 °C steps.
            EXPECT_NEAR(temp_cdeg * 0.01, t_c, t_step + 0.01) << t_c << " " << p_pa;
            EXPECT_NEAR(double(q8) / 256.0, p_pa, p_step + p_step_t + 0.01) << t_c << " " << p_pa;
        }
    }
}

TEST_F(Drivers, Bmp280MeasuresTheWorldsPressure)
{
    baro_test::SpiModelDevice *dev = bmp280_device();
    HK_Baro_Backend *b = HK_Baro_BMP280::probe(*baro, own(dev));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(baro->_add_backend(b));
    // SPI2 device 2, type 3.
    EXPECT_EQ(baro->get_bus_id(0), 0x00030212u);
    EXPECT_EQ(dev->callback_period_us, 20000u);
    EXPECT_EQ(bmp280.reg(sim::Bmp280Model::REG_CTRL_MEAS), 0x57);
    EXPECT_EQ(bmp280.reg(sim::Bmp280Model::REG_CONFIG), 0x08);
    baro->calibrate(true);
    step(20);
    EXPECT_TRUE(baro->healthy(0));
    EXPECT_NEAR(baro->get_pressure(0), truth_pa(), 3.0);
    EXPECT_NEAR(baro->get_temperature(0), truth_c(), 0.05);
}

TEST_F(Drivers, Bmp280RegisterChecksReadAndNeverWrite)
{
    baro_test::SpiModelDevice *dev = bmp280_device();
    HK_Baro_Backend *b = HK_Baro_BMP280::probe(*baro, own(dev));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(baro->_add_backend(b));
    const uint32_t writes_after_init = bmp280.write_count();
    // 200 callbacks: ten rounds of checks of both registers.
    for (int i = 0; i < 200; i++) {
        dev->callback();
    }
    EXPECT_EQ(bmp280.write_count(), writes_after_init);
    EXPECT_EQ(bmp280.reg(sim::Bmp280Model::REG_CTRL_MEAS), 0x57);
    EXPECT_EQ(bmp280.reg(sim::Bmp280Model::REG_CONFIG), 0x08);
    // The checks read 0xF4 and 0xF5 (read flag set).
    bool read_f4 = false, read_f5 = false;
    for (int first : dev->sent_first_bytes) {
        read_f4 = read_f4 || first == 0xF4;
        read_f5 = read_f5 || first == 0xF5;
    }
    EXPECT_TRUE(read_f4);
    EXPECT_TRUE(read_f5);
}

TEST_F(Drivers, Bmp280ReadFailureDropsTheSampleButStillChecksRegisters)
{
    sim::DeviceFault poke;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault("bmp280:reg=0x74:0x00@1.5", poke, error)) << error;
    ASSERT_TRUE(bmp280.add_fault(poke));
    baro_test::SpiModelDevice *dev = bmp280_device();
    HK_Baro_Backend *b = HK_Baro_BMP280::probe(*baro, own(dev));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(baro->_add_backend(b));
    dev->fail_first_byte = 0xF7; // every data read fails
    sched.advance_us(600000);    // past 1.5 s: ctrl_meas poked to sleep
    const uint32_t callbacks_before = dev->failures;
    for (int i = 0; i < 100; i++) {
        dev->callback();
    }
    EXPECT_GE(dev->failures - callbacks_before, 100u);
    // The checks found ctrl_meas changed and wrote it back.
    EXPECT_EQ(bmp280.reg(sim::Bmp280Model::REG_CTRL_MEAS), 0x57);
    // No sample reached the front end.
    baro->update();
    EXPECT_EQ(baro->get_pressure(0), 0.0f);
    // Reads working again: the chip measures again.
    dev->fail_first_byte = -1;
    baro->calibrate(true);
    step(5);
    EXPECT_NEAR(baro->get_pressure(0), truth_pa(), 3.0);
}

TEST_F(Drivers, Bmp280ProbeRefusesAnotherChip)
{
    sim::Lps22hModel other(bench.clock, bench.history, 1);
    baro_test::SpiModelDevice *dev = new baro_test::SpiModelDevice(other, 1, 2);
    EXPECT_EQ(HK_Baro_BMP280::probe(*baro, own(dev)), nullptr);
    EXPECT_EQ(baro->num_instances(), 0);
}

TEST_F(Drivers, Lps22hMeasuresTheWorldsPressure)
{
    baro_test::SpiModelDevice *dev = lps22h_device();
    HK_Baro_Backend *b = HK_Baro_LPS2XH::probe(*baro, own(dev));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(baro->_add_backend(b));
    EXPECT_NE(hal_test::drivers().console.text.find("LPS2XH whoami 0xb1\n"), std::string::npos);
    // SPI1 device 2, type 10.
    EXPECT_EQ(baro->get_bus_id(0), 0x000A020Au);
    EXPECT_EQ(dev->callback_period_us, 13333u);
    EXPECT_EQ(lps22h.reg(sim::Lps22hModel::CTRL_REG1), 0x5E);
    EXPECT_EQ(lps22h.reg(sim::Lps22hModel::CTRL_REG2), 0x18);
    baro->calibrate(true);
    step(20);
    EXPECT_TRUE(baro->healthy(0));
    // Whole pascals, truncated: up to 1 Pa low, plus noise.
    EXPECT_NEAR(baro->get_pressure(0), truth_pa() - 0.5, 2.0);
    EXPECT_NEAR(baro->get_temperature(0), truth_c(), 0.05);
}

TEST_F(Drivers, Lps22hFrozenGoesUnhealthyHalfASecondAfterItsLastSample)
{
    sim::DeviceFault freeze;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault("lps22h:freeze@4", freeze, error));
    ASSERT_TRUE(lps22h.add_fault(freeze));
    baro_test::SpiModelDevice *dev = lps22h_device();
    ASSERT_TRUE(baro->_add_backend(HK_Baro_LPS2XH::probe(*baro, own(dev))));
    baro->calibrate(true);
    while (hal_test::now_us() < 4000000) {
        step();
    }
    const uint32_t last_ms = baro->get_last_update(0);
    EXPECT_TRUE(baro->healthy(0));
    while (baro->healthy(0)) {
        step();
        ASSERT_LT(hal_test::now_us(), 6000000u);
    }
    const uint32_t unhealthy_ms = uint32_t(hal_test::now_us() / 1000);
    EXPECT_GE(unhealthy_ms - last_ms, 500u);
    EXPECT_LE(unhealthy_ms - last_ms, 600u);
}

TEST(Ms5611Compensation, ReproducesTheDatasheetExample)
{
    // C1..C6 40127, 36924, 23317, 23282, 33464, 28312; D1 9085466, D2
    // 8569150 -> TEMP 2007 (20.07 °C), P 100009 (1000.09 mbar).
    const uint16_t c[7] = {0, 40127, 36924, 23317, 23282, 33464, 28312};
    float p = 0.0f, t = 0.0f;
    HK_Baro_MS56XX::calculate(c, 9085466.0f, 8569150.0f, p, t);
    EXPECT_NEAR(p, 100009.0f, 1.0f);
    EXPECT_NEAR(t, 20.07f, 0.01f);
}

TEST(Ms5611Compensation, SecondOrderBelowTwentyDegrees)
{
    // A second calculation in double precision, from the same words, with
    // the datasheet's second-order terms at 10 °C and -20 °C.
    const uint16_t c[7] = {0, 40127, 36924, 23317, 23282, 33464, 28312};
    for (const double d2 : {8569150.0 - 300000.0, 8569150.0 - 1200000.0}) {
        const double d1 = 9085466.0;
        const double dt = d2 - 33464.0 * 256.0;
        double temp = 2000.0 + dt * 28312.0 / 8388608.0;
        double off = 36924.0 * 65536.0 + 23282.0 * dt / 128.0;
        double sens = 40127.0 * 32768.0 + 23317.0 * dt / 256.0;
        const double t2 = dt * dt / 2147483648.0;
        double off2 = 2.5 * (temp - 2000.0) * (temp - 2000.0);
        double sens2 = 1.25 * (temp - 2000.0) * (temp - 2000.0);
        if (temp < -1500.0) {
            off2 += 7.0 * (temp + 1500.0) * (temp + 1500.0);
            sens2 += 5.5 * (temp + 1500.0) * (temp + 1500.0);
        }
        temp -= t2;
        off -= off2;
        sens -= sens2;
        const double p_ref = (d1 * sens / 2097152.0 - off) / 32768.0;
        float p = 0.0f, t = 0.0f;
        HK_Baro_MS56XX::calculate(c, float(d1), float(d2), p, t);
        EXPECT_NEAR(p, p_ref, 2.0) << d2;
        EXPECT_NEAR(t, temp / 100.0, 0.01) << d2;
    }
}

TEST_F(Drivers, Ms5611MeasuresTheWorldsPressure)
{
    baro_test::I2cModelDevice *dev = ms5611_device();
    HK_Baro_Backend *b = HK_Baro_MS56XX::probe(*baro, own(dev));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(baro->_add_backend(b));
    EXPECT_NE(hal_test::drivers().console.text.find("MS5611 found on bus 0 address 0x77\n"),
              std::string::npos);
    EXPECT_EQ(baro->get_bus_id(0), 0x000B7701u);
    EXPECT_TRUE(baro->_have_i2c_driver(0, 0x77));
    EXPECT_FALSE(baro->_have_i2c_driver(1, 0x77));
    baro->calibrate(true);
    step(20);
    EXPECT_TRUE(baro->healthy(0));
    EXPECT_NEAR(baro->get_pressure(0), truth_pa(), 3.0);
    EXPECT_NEAR(baro->get_temperature(0), truth_c(), 0.05);
}

TEST_F(Drivers, Ms5611ProbeRefusesABadProm)
{
    const struct {
        const char *what;
        bool all_zero;
        uint8_t word;
        uint16_t xor_mask;
    } CASES[] = {
        {"a calibration word changed", false, 3, 0x0100},
        {"the CRC nibble changed", false, 7, 0x0001},
        {"every word zero", true, 0, 0},
    };
    for (const auto &c : CASES) {
        sim::Ms5611Model chip(bench.clock, bench.history, 1);
        for (uint8_t k = 0; k < 8; k++) {
            if (c.all_zero) {
                chip.set_prom_word(k, 0);
            } else if (k == c.word) {
                chip.set_prom_word(k, uint16_t(chip.prom_word(k) ^ c.xor_mask));
            }
        }
        auto *dev = new baro_test::I2cModelDevice(chip, 0, 0x77);
        EXPECT_EQ(HK_Baro_MS56XX::probe(*baro, own(dev)), nullptr) << c.what;
    }
    EXPECT_EQ(baro->num_instances(), 0);
}

TEST_F(Drivers, Ms5611DropsASaturatedResultAndTheNextAndRepeatsAZeroOne)
{
    // The callback is run by hand, 10 ms apart (each conversion has ended).
    auto *dev = new baro_test::I2cModelDevice(ms5611, 0, 0x77);
    auto *ms = static_cast<HK_Baro_MS56XX *>(HK_Baro_MS56XX::probe(*baro, own(dev)));
    ASSERT_NE(ms, nullptr);
    ASSERT_TRUE(baro->_add_backend(ms));
    auto run = [&](int n) {
        for (int i = 0; i < n; i++) {
            sched.advance_us(10000);
            dev->callback();
        }
    };
    auto last_command = [&]() { return dev->sent_first_bytes.back(); };
    // One cycle: a temperature, then four pressures.
    run(5);
    EXPECT_EQ(ms->temperature_count(), 1u);
    EXPECT_EQ(ms->pressure_count(), 4u);
    EXPECT_EQ(ms->state(), 0);
    EXPECT_EQ(last_command(), HK_Baro_MS56XX::CMD_CONVERT_D2_OSR1024);

    // A zero read at state 0 repeats the temperature conversion.
    ms5611.set_next_result(0);
    run(1);
    EXPECT_EQ(ms->state(), 0);
    EXPECT_EQ(last_command(), HK_Baro_MS56XX::CMD_CONVERT_D2_OSR1024);
    EXPECT_EQ(ms->temperature_count(), 1u);
    // A zero read also marks the next value suspect: dropped, state on.
    run(1);
    EXPECT_EQ(ms->temperature_count(), 1u);
    EXPECT_EQ(ms->state(), 1);

    // 0xFFFFFF at a pressure: neither it nor the next is kept.
    run(1);
    EXPECT_EQ(ms->pressure_count(), 5u);
    ms5611.set_next_result(0xFFFFFF);
    run(2);
    EXPECT_EQ(ms->pressure_count(), 5u);
    run(1);
    EXPECT_EQ(ms->pressure_count(), 6u);
    // The average holds only good values.
    baro->update();
    EXPECT_NEAR(baro->get_pressure(0), truth_pa(), 5.0);
}

TEST_F(Drivers, Ms5611StoppedGoesUnhealthy)
{
    sim::DeviceFault stop;
    std::string error;
    ASSERT_TRUE(sim::parse_device_fault("ms5611:stop@4", stop, error));
    ASSERT_TRUE(ms5611.add_fault(stop));
    baro_test::I2cModelDevice *dev = ms5611_device();
    ASSERT_TRUE(baro->_add_backend(HK_Baro_MS56XX::probe(*baro, own(dev))));
    baro->calibrate(true);
    while (hal_test::now_us() < 4000000) {
        step();
    }
    EXPECT_TRUE(baro->healthy(0));
    step(5);
    EXPECT_FALSE(baro->healthy(0));
}
