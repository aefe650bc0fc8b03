// The VL53L0X and VL53L1X time-of-flight drivers against register models:
// identity registers (0xC0/0xC1 = 0xEE/0xAA; 0x010F/0x0110 = 0xEA/0xCC),
// the sample registers (interrupt status 0x13 and range 0x1E; data-ready
// 0x0031 bit 0 low, range status 0x0089, range 0x0096) and whatever the
// drivers write kept as a register file.

#include "sensors/rangefinder/HK_RangeFinder_VL53L0X.hpp"
#include "sensors/rangefinder/HK_RangeFinder_VL53L1X.hpp"
#include "tests/sensors/rangefinder/I2cChipFixture.hpp"

#include <cmath>
#include <map>

using namespace rangefinder_test;

namespace {

// VL53L0X: 8-bit register addresses; a write is the register and its
// bytes, a read runs on from the register.
struct L0xModel {
    std::map<uint8_t, uint8_t> regs;
    std::vector<uint8_t> range_starts; // values written to SYSRANGE_START
    bool sample_ready = false;
    uint16_t range_mm = 0;

    L0xModel()
    {
        regs[0xC0] = 0xEE;
        regs[0xC1] = 0xAA;
        regs[0x92] = 0x80 | 5; // SPAD info: aperture type, 5 reference SPADs
        for (uint8_t i = 0; i < 6; i++) {
            regs[uint8_t(0xB0 + i)] = 0xFF;
        }
        regs[0x50] = 6;    // pre-range VCSEL period (14 PCLKs)
        regs[0x70] = 4;    // final-range VCSEL period (10 PCLKs)
        regs[0x46] = 0x25; // MSRC timeout
        regs[0x51] = 0x00;
        regs[0x52] = 0x96;
        regs[0x71] = 0x01;
        regs[0x72] = 0xFE;
    }
    bool operator()(const std::vector<uint8_t> &send, uint8_t *recv, uint32_t len)
    {
        if (send.empty()) {
            return false;
        }
        const uint8_t reg = send[0];
        if (len == 0) {
            for (size_t i = 1; i < send.size(); i++) {
                regs[uint8_t(reg + i - 1)] = send[i];
            }
            // SYSRANGE_START on the default page (0xFF and 0x80 at 0); the
            // same address on the other pages is another register.
            if (reg == 0x00 && send.size() == 2 && regs[0xFF] == 0 && regs[0x80] == 0) {
                range_starts.push_back(send[1]);
                if ((send[1] & 0x01) != 0) {
                    regs[0x13] = 0x04; // a calibration completes at once
                }
            }
            if (reg == 0x0B) {
                regs[0x13] = 0x00;
            }
            return true;
        }
        for (uint32_t i = 0; i < len; i++) {
            recv[i] = regs[uint8_t(reg + i)];
        }
        if (reg == 0x83) {
            recv[0] = 0x01; // SPAD information ready
        }
        if (reg == 0x13) {
            recv[0] = sample_ready ? 0x04 : regs[0x13];
        }
        if (reg == 0x1E && len == 2) {
            recv[0] = uint8_t(range_mm >> 8);
            recv[1] = uint8_t(range_mm);
        }
        return true;
    }
};

// VL53L1X: 16-bit register addresses, multi-byte values big-endian.
struct L1xModel {
    std::map<uint16_t, uint8_t> regs;
    uint8_t range_status = 9;
    uint16_t raw_range = 0;
    bool ready = false;

    L1xModel()
    {
        regs[0x010F] = 0xEA;
        regs[0x0110] = 0xCC;
        regs[0x0006] = 0xB0; // fast oscillator frequency 0xB000
        regs[0x0007] = 0x00;
        regs[0x00DE] = 0x01; // oscillator calibration 0x0100
        regs[0x00DF] = 0x00;
        regs[0x0022] = 0x00; // outer offset 0x0005
        regs[0x0023] = 0x05;
        regs[0x0008] = 0x0B;
        regs[0x000B] = 0xA9;
        regs[0x00D8] = 0x1D;
    }
    bool operator()(const std::vector<uint8_t> &send, uint8_t *recv, uint32_t len)
    {
        if (send.size() < 2) {
            return false;
        }
        const uint16_t reg = uint16_t(send[0] << 8 | send[1]);
        if (len == 0) {
            for (size_t i = 2; i < send.size(); i++) {
                regs[uint16_t(reg + i - 2)] = send[i];
            }
            return true;
        }
        for (uint32_t i = 0; i < len; i++) {
            recv[i] = regs[uint16_t(reg + i)];
        }
        if (reg == 0x0031) {
            recv[0] = ready ? 0x00 : 0x01; // active low
        } else if (reg == 0x0089) {
            recv[0] = range_status;
        } else if (reg == 0x0096 && len == 2) {
            recv[0] = uint8_t(raw_range >> 8);
            recv[1] = uint8_t(raw_range);
        }
        return true;
    }
    uint32_t u32(uint16_t reg)
    {
        return uint32_t(regs[reg]) << 24 | uint32_t(regs[uint16_t(reg + 1)]) << 16 |
               uint32_t(regs[uint16_t(reg + 2)]) << 8 | regs[uint16_t(reg + 3)];
    }
};

} // namespace

TEST_F(I2cChipFixture, Vl53l0xIsSetUpAndStartsContinuousRanging)
{
    L0xModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    ASSERT_NE(make(16, 41), nullptr);
    EXPECT_EQ(bus.addresses, std::vector<uint8_t>{41});
    EXPECT_NE(console().find("Detected VL53L0X on bus 0x0\n"), std::string::npos) << console();
    EXPECT_EQ(bus.chip->period_us, 33000U);
    // Five reference SPADs of the aperture type from SPAD 12: bits 12-16.
    const uint8_t map[6] = {0x00, 0xF0, 0x01, 0x00, 0x00, 0x00};
    for (uint8_t i = 0; i < 6; i++) {
        EXPECT_EQ(chip.regs[uint8_t(0xB0 + i)], map[i]) << int(i);
    }
    EXPECT_EQ(chip.regs[0x44], 0x00); // signal rate limit 0.25 MCPS in 9.7
    EXPECT_EQ(chip.regs[0x45], 0x20);
    EXPECT_EQ(chip.regs[0x01], 0xE8);
    // Two reference calibrations, then back-to-back ranging.
    const std::vector<uint8_t> starts = {0x41, 0x00, 0x01, 0x00, 0x02};
    EXPECT_EQ(chip.range_starts, starts);
}

TEST_F(I2cChipFixture, Vl53l0xSamplesBelow8mCount)
{
    L0xModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    ASSERT_NE(make(16, 41), nullptr);
    struct Row {
        uint16_t mm;
        float expected_m;
        RangeFinder::Status status;
    };
    const Row rows[] = {
        {1234, 1.234f, RangeFinder::Status::Good},
        {7999, 7.999f, RangeFinder::Status::OutOfRangeHigh},
        {8000, 7.999f, RangeFinder::Status::OutOfRangeHigh}, // the chip's "no target": dropped
        {150, 0.150f, RangeFinder::Status::OutOfRangeLow},
    };
    for (const Row &r : rows) {
        chip.range_mm = r.mm;
        chip.sample_ready = true;
        tick();
        chip.sample_ready = false;
        rf->update();
        EXPECT_NEAR(state(0).distance_m, r.expected_m, 1e-4f) << r.mm;
        EXPECT_EQ(state(0).status, r.status) << r.mm;
    }
}

TEST_F(I2cChipFixture, Vl53l0xOnTimeNeverFlickersAndStoppedIsNoData)
{
    L0xModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    ASSERT_NE(make(16, 41), nullptr);
    chip.range_mm = 1000;
    // Samples every 33 ms, updates every 20 ms, on a 1 ms clock.
    uint32_t next_sample_ms = 0;
    for (uint32_t t_ms = 0; t_ms < 1000; t_ms++) {
        if (t_ms == next_sample_ms) {
            chip.sample_ready = true;
            tick();
            chip.sample_ready = false;
            next_sample_ms += 33;
        }
        if (t_ms % 20 == 0) {
            rf->update();
            if (t_ms > 0) {
                ASSERT_EQ(state(0).status, RangeFinder::Status::Good) << t_ms;
            }
        }
        advance_ms(1);
    }
    // Stopped (a sample still waiting is read first): no data once the
    // reading is older than 33 + 20 ms.
    bool saw_no_data = false;
    for (int i = 0; i < 6; i++) {
        advance_ms(20);
        rf->update();
        const uint32_t age_ms = uint32_t(hal_test::now_us() / 1000U) - state(0).last_reading_ms;
        EXPECT_EQ(state(0).status == RangeFinder::Status::NoData, age_ms > 53U) << age_ms;
        saw_no_data = saw_no_data || state(0).status == RangeFinder::Status::NoData;
    }
    EXPECT_TRUE(saw_no_data);
}

TEST_F(I2cChipFixture, Vl53l0xStalledIsRestarted)
{
    L0xModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    ASSERT_NE(make(16, 41), nullptr);
    chip.range_starts.clear();
    advance_ms(200);
    tick();
    EXPECT_TRUE(chip.range_starts.empty()); // 200 ms: not yet
    advance_ms(1);
    tick();
    EXPECT_EQ(chip.range_starts, std::vector<uint8_t>{0x02});
    // A sensor sampling on time is left alone.
    chip.range_starts.clear();
    for (int i = 0; i < 20; i++) {
        advance_ms(33);
        chip.sample_ready = true;
        tick();
    }
    EXPECT_TRUE(chip.range_starts.empty());
}

TEST_F(I2cChipFixture, Vl53l0xBudgetAddsTheEnabledSteps)
{
    using V = HK_RangeFinder_VL53L0X;
    struct Case {
        V::Steps en;
        uint32_t expected_us;
    };
    const V::StepTimeouts t{100, 1000, 20000};
    const Case cases[] = {
        {{false, false, false, false, false}, 2870},
        {{true, false, false, false, false}, 2870 + 100 + 590},
        {{false, true, true, false, false}, 2870 + 2 * (100 + 690)}, // DSS wins over MSRC
        {{false, false, true, false, false}, 2870 + 100 + 660},
        {{false, false, false, true, true}, 2870 + 1000 + 660 + 20000 + 550},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(V::budget_us(c.en, t), c.expected_us);
    }
    // Macro period of 14 PCLKs: 14 × 2304 × 1.655 ns.
    EXPECT_EQ(V::macro_period_ns(14), uint32_t(std::lround(14 * 2304 * 1.655)));
}

TEST_F(I2cChipFixture, Vl53l1xIsFoundWhenTheOlderChipIsNot)
{
    struct Case {
        int8_t type;
        uint8_t vcsel_a, vcsel_b, phase_high;
    };
    const Case cases[] = {{16, 15, 13, 0xB8}, {28, 7, 5, 0x38}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        TearDown();
        SetUp();
        L1xModel chip;
        bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
            return chip(s, r, n);
        };
        ASSERT_NE(make(c.type, 41), nullptr);
        EXPECT_EQ(bus.addresses, (std::vector<uint8_t>{41, 41}));
        EXPECT_NE(console().find("Detected VL53L1X on bus 0x0\n"), std::string::npos) << console();
        EXPECT_EQ(bus.chip->period_us, 50000U);
        EXPECT_EQ(chip.regs[0x0000], 1); // soft reset released (factory address 0x29)
        EXPECT_GE(hal_test::drivers().scheduler.slept_ms, 1000U);
        EXPECT_EQ(chip.regs[0x0060], c.vcsel_a);
        EXPECT_EQ(chip.regs[0x0063], c.vcsel_b);
        EXPECT_EQ(chip.regs[0x0069], c.phase_high);
        EXPECT_EQ(chip.regs[0x002E] & 0x01, 1);                       // 2.8 V I/O
        EXPECT_EQ(chip.regs[0x001E] << 8 | chip.regs[0x001F], 4 * 5); // 4 × outer offset
        // 50 ms × 1.064 = 53, times the oscillator calibration 0x0100.
        EXPECT_EQ(chip.u32(0x006C), 53U * 0x0100U);
        EXPECT_EQ(chip.regs[0x0087], 0x40);
    }
}

TEST_F(I2cChipFixture, Vl53l1xCountsValidRangesUpTo4m)
{
    L1xModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    ASSERT_NE(make(16, 41), nullptr);
    struct Row {
        uint8_t status;
        uint16_t raw;
        float expected_m; // raw × 2011 / 2048, to the whole mm
    };
    const Row rows[] = {
        {9, 1000, 0.982f}, // 981.9 mm
        {4, 2000, 0.982f}, // not a valid range: nothing new
        {9, 4073, 3.999f}, // 3999.9 mm
        {9, 4075, 3.999f}, // 4001.9 mm: beyond the sensor's reach, dropped
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.raw);
        chip.range_status = r.status;
        chip.raw_range = r.raw;
        chip.ready = true;
        tick();
        rf->update();
        EXPECT_NEAR(state(0).distance_m, r.expected_m, 1e-4f);
    }
    // The manual calibration after the first good reading.
    EXPECT_EQ(chip.regs[0x0047], 0x1D);
    EXPECT_EQ(chip.regs[0x004D], 0x01);
    EXPECT_EQ(chip.regs[0x0008], (0x0B & 3) | 0x0C);
    EXPECT_EQ(chip.regs[0x000B], 0x29);
    // Nothing for 200 ms: no data.
    chip.ready = false;
    advance_ms(200);
    tick();
    rf->update();
    EXPECT_NE(state(0).status, RangeFinder::Status::NoData);
    advance_ms(1);
    rf->update();
    EXPECT_EQ(state(0).status, RangeFinder::Status::NoData);
}

TEST_F(I2cChipFixture, Vl53TimeoutEncoding)
{
    struct Case {
        uint32_t mclks;
        uint16_t reg;
    };
    // (mclks - 1) as mantissa << exponent, the exponent in the high byte.
    const Case cases[] = {{0, 0x0000}, {1, 0x0000}, {256, 0x00FF}, {257, 0x0180}, {1021, 0x02FF}};
    for (const Case &c : cases) {
        EXPECT_EQ(HK_RangeFinder_VL53L1X::encode_timeout(c.mclks), c.reg) << c.mclks;
        if (c.mclks > 0) {
            EXPECT_EQ(HK_RangeFinder_VL53L1X::decode_timeout(c.reg), c.mclks);
        }
    }
    // Register values no sane chip holds: the decoded timeout saturates.
    const Case wide[] = {
        {0xFF000001U, 0x18FF}, {UINT32_MAX, 0x19FF}, {UINT32_MAX, 0x61FF}, {1, 0xFF00}};
    for (const Case &c : wide) {
        EXPECT_EQ(HK_RangeFinder_VL53L1X::decode_timeout(c.reg), c.mclks) << std::hex << c.reg;
    }
}

TEST_F(I2cChipFixture, Vl53NeedAddrAndSkipAWatchdogResetWhileArmed)
{
    EXPECT_EQ(make(16, 0), nullptr);
    EXPECT_TRUE(bus.addresses.empty());
    TearDown();
    SetUp();
    L1xModel chip;
    bus.handler = [&](const std::vector<uint8_t> &s, uint8_t *r, uint32_t n) {
        return chip(s, r, n);
    };
    hal_test::drivers().util.watchdog_reset = true;
    hal_test::drivers().util.last_persistent_data.armed = 1;
    EXPECT_EQ(make(16, 41), nullptr);
    EXPECT_EQ(chip.regs[0x0000], 0); // not reset in the middle of a run
}
