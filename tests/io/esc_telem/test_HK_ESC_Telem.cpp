// The ESC telemetry store: RPM rates and interpolation, staleness, field
// masks, the readers of the notch and the battery, the MAVLink groups and
// the ESC log record. Runs on the kernel stand-in, whose virtual clock the
// tests advance by sleeping.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "hal/HK_HAL_System.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "tests/core/logger/LoggerFakes.hpp"
#include "tests/platform/kernel/KernelTestSupport.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

namespace {

using Telem = HK_ESC_Telem_Backend;

// A source as the drivers are: it pushes through the protected calls.
class FakeSource : public HK_ESC_Telem_Backend {
public:
    void rpm(uint8_t esc, float value, float error_rate = 0.0f)
    {
        update_rpm(esc, value, error_rate);
    }
    void telem(uint8_t esc, const TelemetryData &d, uint16_t mask)
    {
        update_telem_data(esc, d, mask);
    }
};

// Sleeps in steps the board's 32-bit microsecond count can follow (its
// 16-bit counter wraps every 65.5 ms; on the board the timer thread reads
// it every millisecond).
void sleep_us(uint32_t us)
{
    while (us > 0) {
        const uint32_t step = us > 50000 ? 50000 : us;
        chThdSleepMicroseconds(step);
        (void)HK_HAL::micros();
        us -= step;
    }
}

void run(const std::function<void()> &body)
{
    ASSERT_EQ(kernel_test::run_main(body, 60ULL * 1000 * 1000),
              HK_HostKernel::RunResult::MAIN_RETURNED);
}

TEST(HK_ESC_Telem, UpdateRateFollowsTheIntervalHeldTo100usAnd10s)
{
    struct Case {
        uint32_t interval_us;
        float rate_hz;
    };
    const Case cases[] = {
        {50, 10000.0f}, // held at 100 µs
        {20000, 50.0f},
        {12000000, 0.1f}, // held at 10 s
    };
    run([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.interval_us);
            HK_ESC_Telem store;
            FakeSource src;
            src.rpm(0, 1000.0f);
            sleep_us(c.interval_us);
            src.rpm(0, 2000.0f);
            // Halfway through one interval the reading is halfway there.
            const uint32_t half_us = uint32_t(0.5f / c.rate_hz * 1e6f);
            if (half_us < 1000000) {
                sleep_us(half_us);
                float rpm = 0.0f;
                ASSERT_TRUE(store.get_rpm(0, rpm));
                EXPECT_NEAR(rpm, 1500.0f, 20.0f);
            }
        }
    });
}

TEST(HK_ESC_Telem, RpmMovesToTheNewReportOverOneIntervalThenHolds)
{
    run([] {
        HK_ESC_Telem store;
        FakeSource src;
        src.rpm(3, 1000.0f);
        sleep_us(20000);
        src.rpm(3, 2000.0f); // 50 Hz reports
        struct Step {
            uint32_t after_us;
            float expected;
        };
        const Step steps[] = {{0, 1000.0f}, {10000, 1500.0f}, {10000, 2000.0f}, {30000, 2000.0f}};
        for (const Step &s : steps) {
            sleep_us(s.after_us);
            float rpm = 0.0f, raw = 0.0f;
            ASSERT_TRUE(store.get_rpm(3, rpm));
            ASSERT_TRUE(store.get_raw_rpm(3, raw));
            EXPECT_NEAR(rpm, s.expected, 1.0f);
            EXPECT_EQ(raw, 2000.0f);
        }
    });
}

TEST(HK_ESC_Telem, RpmFailsOneSecondAfterTheLastReport)
{
    run([] {
        HK_ESC_Telem store;
        FakeSource src;
        src.rpm(1, 3000.0f);
        sleep_us(999000);
        float rpm;
        EXPECT_TRUE(store.get_rpm(1, rpm));
        store.update();
        sleep_us(2000);
        EXPECT_FALSE(store.get_rpm(1, rpm));
        EXPECT_FALSE(store.get_raw_rpm(1, rpm));
        store.update();
        // The record is marked invalid: a clock that wrapped cannot revive it.
        HK_ESC_Telem::RpmData data;
        data.last_update_us = 1;
        EXPECT_FALSE(HK_ESC_Telem::rpm_data_within_timeout(data, 2, 1000000));
        // A new report makes it valid again.
        src.rpm(1, 3100.0f);
        EXPECT_TRUE(store.get_raw_rpm(1, rpm));
        EXPECT_EQ(rpm, 3100.0f);
    });
}

TEST(HK_ESC_Telem, TelemetryFieldsAnswerOnlyWhenReportedAndFresh)
{
    run([] {
        sleep_us(1000); // away from the clock's first millisecond
        HK_ESC_Telem store;
        FakeSource src;
        Telem::TelemetryData d;
        d.temperature_cdeg = 4250;
        d.current = 12.5f;
        d.voltage = 99.0f; // not in the mask: must not be taken
        src.telem(2, d, Telem::TEMPERATURE | Telem::CURRENT);
        int16_t temp = 0;
        float amps = 0.0f, volts = 0.0f, mah = 0.0f;
        EXPECT_TRUE(store.get_temperature(2, temp));
        EXPECT_EQ(temp, 4250);
        EXPECT_TRUE(store.get_current(2, amps));
        EXPECT_EQ(amps, 12.5f);
        EXPECT_FALSE(store.get_voltage(2, volts)) << "never reported";
        EXPECT_FALSE(store.get_consumption_mah(2, mah));
        d.voltage = 16.2f;
        src.telem(2, d, Telem::VOLTAGE);
        EXPECT_TRUE(store.get_voltage(2, volts));
        EXPECT_EQ(volts, 16.2f);
        EXPECT_TRUE(store.get_current(2, amps)) << "earlier fields stay";
        sleep_us(5000000);
        EXPECT_TRUE(store.get_voltage(2, volts)) << "5000 ms old";
        sleep_us(1000);
        EXPECT_FALSE(store.get_temperature(2, temp));
        EXPECT_FALSE(store.get_voltage(2, volts));
        EXPECT_FALSE(store.get_current(2, amps));
    });
}

TEST(HK_ESC_Telem, IndicesPastFifteenChangeNothing)
{
    run([] {
        HK_ESC_Telem store;
        FakeSource src;
        Telem::TelemetryData d;
        d.voltage = 12.0f;
        src.rpm(16, 1000.0f);
        src.rpm(255, 1000.0f);
        src.telem(16, d, Telem::VOLTAGE);
        float v;
        for (uint8_t i = 0; i < HK_ESC_Telem::ESC_TELEM_MAX_ESCS; i++) {
            EXPECT_FALSE(store.get_raw_rpm(i, v));
            EXPECT_FALSE(store.get_voltage(i, v));
        }
        EXPECT_FALSE(store.get_rpm(16, v));
        // Nothing was received, so nothing is sent either.
        EXPECT_EQ(store.send_esc_telemetry_mavlink(0), HK_ESC_Telem::SendResult::SENT);
    });
}

TEST(HK_ESC_Telem, AverageRpmAndMotorFrequenciesOfTheReportingEscs)
{
    run([] {
        HK_ESC_Telem store;
        FakeSource src;
        src.rpm(0, 600.0f);
        src.rpm(2, 1200.0f);
        src.rpm(5, 6000.0f);
        sleep_us(20000);
        src.rpm(0, 600.0f);
        src.rpm(2, 1200.0f);
        EXPECT_NEAR(store.get_average_motor_rpm(0b101), 900.0f, 1e-3f);
        EXPECT_NEAR(store.get_average_motor_rpm(0b010), 0.0f, 1e-6f) << "ESC 1 never reported";
        sleep_us(1500000); // ESC 5 falls silent; 0 and 2 keep reporting
        src.rpm(0, 600.0f);
        src.rpm(2, 1200.0f);
        float freqs[8] = {};
        const uint8_t n = store.get_motor_frequencies_hz(8, freqs);
        ASSERT_EQ(n, 3) << "0, 2 valid, 5 silent; the rest never reported";
        EXPECT_NEAR(freqs[0], 10.0f, 1e-3f);
        EXPECT_NEAR(freqs[1], 20.0f, 1e-3f);
        EXPECT_EQ(freqs[2], 0.0f);
        EXPECT_EQ(store.get_motor_frequencies_hz(1, freqs), 1);
    });
}

// A channel glue whose free space shrinks by what was written.
class BudgetIO : public HK_MAVLinkTestIO {
public:
    uint16_t txspace(uint8_t chan) override
    {
        const size_t used = out[chan].size();
        return used >= budget ? 0 : uint16_t(budget - used);
    }
    size_t budget = 8192;
};

struct Group {
    uint32_t msgid;
    std::vector<uint16_t> voltage, current, total, rpm, count;
    std::vector<uint8_t> temperature;
};

std::vector<Group> decode_groups(HK_MAVLinkTestIO &io)
{
    std::vector<Group> groups;
    mavlink_reset_channel_status(1);
    mavlink_message_t rx{};
    for (uint8_t b : io.out[0]) {
        if (mavlink_parse_char(1, b, &rx) != MAVLINK_FRAMING_OK) {
            continue;
        }
        mavlink_esc_telemetry_1_to_4_t m;
        mavlink_msg_esc_telemetry_1_to_4_decode(&rx, &m); // all four groups share the layout
        groups.push_back({rx.msgid,
                          {m.voltage, m.voltage + 4},
                          {m.current, m.current + 4},
                          {m.totalcurrent, m.totalcurrent + 4},
                          {m.rpm, m.rpm + 4},
                          {m.count, m.count + 4},
                          {m.temperature, m.temperature + 4}});
    }
    return groups;
}

class ESCTelemMAVLink : public MAVLinkFixture {
protected:
    void SetUp() override
    {
        MAVLinkFixture::SetUp();
        mavlink_set_channel_io(&budget_io);
    }
    BudgetIO budget_io;
};

TEST_F(ESCTelemMAVLink, GroupsCarryScaledClampedValues)
{
    run([&] {
        HK_ESC_Telem store;
        FakeSource src;
        Telem::TelemetryData d;
        d.voltage = 16.5f;
        d.current = -2.0f;         // regenerating: clamped to 0
        d.consumption_mah = 70000; // beyond 16 bits: clamped
        d.temperature_cdeg = -150; // -1.5 °C: the unsigned byte says 0
        src.telem(0, d, Telem::VOLTAGE | Telem::CURRENT | Telem::CONSUMPTION | Telem::TEMPERATURE);
        d.temperature_cdeg = 30000; // 300 °C: 255
        d.voltage = 700.0f;         // 70000 cV: clamped
        src.telem(1, d, Telem::TEMPERATURE | Telem::VOLTAGE);
        src.rpm(1, 80000.0f);
        src.rpm(1, 80000.0f);
        ASSERT_EQ(store.send_esc_telemetry_mavlink(0), HK_ESC_Telem::SendResult::SENT);
        const std::vector<Group> g = decode_groups(budget_io);
        ASSERT_EQ(g.size(), 1u) << "only the first group has data";
        EXPECT_EQ(g[0].msgid, 11030u);
        EXPECT_EQ(g[0].voltage, (std::vector<uint16_t>{1650, 65535, 0, 0}));
        EXPECT_EQ(g[0].current, (std::vector<uint16_t>{0, 0, 0, 0}));
        EXPECT_EQ(g[0].total, (std::vector<uint16_t>{65535, 0, 0, 0}));
        EXPECT_EQ(g[0].rpm, (std::vector<uint16_t>{0, 65535, 0, 0}));
        EXPECT_EQ(g[0].count, (std::vector<uint16_t>{1, 1, 0, 0}));
        EXPECT_EQ(g[0].temperature, (std::vector<uint8_t>{0, 255, 0, 0}));
    });
}

TEST_F(ESCTelemMAVLink, AnOffsetOf14LeavesOnlyTheFirstGroup)
{
    run([&] {
        HK_ESC_Telem store;
        store.params().mavlink_offset = 14;
        FakeSource src;
        Telem::TelemetryData d;
        d.voltage = 12.0f;
        for (uint8_t i = 0; i < 16; i++) {
            src.telem(i, d, Telem::VOLTAGE);
        }
        ASSERT_EQ(store.send_esc_telemetry_mavlink(0), HK_ESC_Telem::SendResult::SENT);
        const std::vector<Group> g = decode_groups(budget_io);
        ASSERT_EQ(g.size(), 1u) << budget_io.out[0].size() << " bytes, " << budget_io.frames[0]
                                << " frames";
        EXPECT_EQ(g[0].msgid, 11030u);
        EXPECT_EQ(g[0].voltage, (std::vector<uint16_t>{1200, 1200, 0, 0}));
    });
}

TEST_F(ESCTelemMAVLink, ANextCallResumesAtTheGroupThatDidNotFit)
{
    run([&] {
        HK_ESC_Telem store;
        FakeSource src;
        Telem::TelemetryData d;
        d.voltage = 12.0f;
        for (uint8_t i = 0; i < 16; i++) {
            src.telem(i, d, Telem::VOLTAGE);
        }
        // Room for two frames (12 bytes of framing each, 44 of payload) and
        // less than a third.
        budget_io.budget = 2 * (12 + 44) + 40;
        EXPECT_EQ(store.send_esc_telemetry_mavlink(0), HK_ESC_Telem::SendResult::OUT_OF_SPACE);
        std::vector<Group> g = decode_groups(budget_io);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[0].msgid, 11030u);
        EXPECT_EQ(g[1].msgid, 11031u);
        budget_io.out[0].clear();
        budget_io.budget = 8192;
        EXPECT_EQ(store.send_esc_telemetry_mavlink(0), HK_ESC_Telem::SendResult::SENT);
        g = decode_groups(budget_io);
        ASSERT_EQ(g.size(), 4u);
        EXPECT_EQ(g[0].msgid, 11032u) << "resumed at group 2";
        EXPECT_EQ(g[1].msgid, 11040u);
        EXPECT_EQ(g[2].msgid, 11030u);
        EXPECT_EQ(g[3].msgid, 11031u);
    });
}

// The core's records plus the common ones, which hold the ESC record.
const LogStructure ESC_TEST_STRUCTURES[] = {
    LOG_CORE_STRUCTURES,
    LOG_COMMON_STRUCTURES,
    TEST_VEHICLE_STRUCTURES,
};

class ESCTelemLog : public LoggerFixture {};

TEST_F(ESCTelemLog, OneRecordPerEscWithNewData)
{
    run([&] {
        start(1, 16, ESC_TEST_STRUCTURES,
              sizeof(ESC_TEST_STRUCTURES) / sizeof(ESC_TEST_STRUCTURES[0]));
        run_until_logging();
        HK_ESC_Telem store;
        FakeSource src;
        Telem::TelemetryData d;
        d.voltage = 15.5f;
        d.current = 3.25f;
        d.temperature_cdeg = 3150;
        d.consumption_mah = 120.0f;
        src.telem(4, d, Telem::VOLTAGE | Telem::CURRENT | Telem::TEMPERATURE | Telem::CONSUMPTION);
        src.rpm(7, 4200.0f, 2.5f);
        store.update();
        store.update(); // nothing new: no more records
        sleep_us(1100000);
        store.update(); // ESC 7's RPM went invalid: that is no new data either
        flush();
    });
    std::string csv;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "--csv ESC", csv), 0) << csv;
    std::istringstream lines(csv);
    std::string header, row;
    std::getline(lines, header);
    EXPECT_EQ(header, "TimeUS,Instance,RPM,RawRPM,Volt,Curr,Temp,CTot,MotTemp,Err");
    std::vector<std::string> rows;
    while (std::getline(lines, row)) {
        // The reader's remarks on the file (a record cut at its end) are
        // not rows.
        if (row.empty() || row.find(": warning:") != std::string::npos) {
            continue;
        }
        rows.push_back(row.substr(row.find(',') + 1)); // without the time
    }
    ASSERT_EQ(rows.size(), 2u) << csv;
    // Instance, RPM, RawRPM, Volt, Curr, Temp (°C after its multiplier),
    // CTot, MotTemp, Err.
    EXPECT_EQ(rows[0], "4,0.0,0.0,15.5,3.25,31.5,120.0,0.0,0.0");
    // Right after its first report the interpolated RPM is still the one
    // before it (0); the raw RPM is the report.
    EXPECT_EQ(rows[1], "7,0.0,4200.0,0.0,0.0,0.0,0.0,0.0,2.5");
}

} // namespace
