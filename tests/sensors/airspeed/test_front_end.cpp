// The air and water speed front end over drivers whose readings the test
// sets: speed from pressure and the tube order, the zero-offset
// calibration, use and health, the primary, and the failure watch against
// the GPS speed and the estimator's innovation.
#include "tests/sensors/airspeed/AirspeedFixture.hpp"

#include <cmath>

using airspeed_test::AirspeedFixture;
using airspeed_test::count_text;
using airspeed_test::FakeBackend;
using airspeed_test::texts;

namespace {

// Puts fake drivers into the front end, sets their readings and the neighbours' values, runs 10 Hz
// cycles with step() and compares the results and recorded texts. Many tests walk a table of
// cases, and those that need a fresh front end call TearDown() and SetUp() inside the loop.
// FailureWatch builds on this class and counts in checks rather than cycles, because the watch
// runs on every third one. Health needs either a zero offset from calibration or skip_cal, so
// tests that are not about calibration often set skip_cal first.
class FrontEnd : public AirspeedFixture {
protected:
    // Checks of the failure watch run when more than 200 ms passed since
    // the last: every third 10 Hz cycle.
    static constexpr uint32_t CYCLES_PER_CHECK = 3;
};

TEST_F(FrontEnd, SpeedFollowsThePressureByTubeOrder)
{
    struct Case {
        int8_t tube_order;
        float pressure_pa;
        float expected_diff_pa;
        float expected_speed_m_s; // sqrt(2 x pressure) where it counts
    };
    // Order 0 keeps the sign, 1 flips it and 2 takes the magnitude. With 50 Pa the speed is sqrt(2
    // x 50) = 10 m/s; a pressure still negative after that step gives 0 rather than the root of a
    // negative number.
    const Case CASES[] = {
        {0, 50.0f, 50.0f, 10.0f}, {0, -50.0f, -50.0f, 0.0f}, {1, -50.0f, 50.0f, 10.0f},
        {1, 50.0f, -50.0f, 0.0f}, {2, -50.0f, 50.0f, 10.0f}, {2, 50.0f, 50.0f, 10.0f},
        {2, 0.0f, 0.0f, 0.0f},    {0, 8.0f, 8.0f, 4.0f},
    };
    for (const Case &c : CASES) {
        // The test framework has already run SetUp once, so tearing down first keeps the calls
        // paired. A fresh front end makes the read below the first one, which seeds the filter.
        TearDown();
        SetUp();
        FakeBackend &b = fake_sensor();
        p1().skip_cal.set(1);
        p1().tube_order.set(c.tube_order);
        b.pressure_pa = c.pressure_pa;
        step(1);
        EXPECT_FLOAT_EQ(airspeed->get_differential_pressure(0), c.expected_diff_pa)
            << int(c.tube_order) << " " << c.pressure_pa;
        EXPECT_NEAR(airspeed->get_raw_airspeed(0), c.expected_speed_m_s, 1e-5f);
        // The first healthy read seeds the filter, so both speeds agree.
        EXPECT_NEAR(airspeed->get_airspeed(0), c.expected_speed_m_s, 1e-5f);
        // The corrected pressure is taken before the tube order applies: with order 1 and -50 Pa
        // it stays -50 while the differential pressure is 50.
        EXPECT_FLOAT_EQ(airspeed->get_corrected_pressure(0), c.pressure_pa);
    }
}

TEST_F(FrontEnd, FilteredSpeedLagsTheRawOne)
{
    FakeBackend &b = fake_sensor();
    p1().skip_cal.set(1);
    b.pressure_pa = 0.0f;
    // Seeds the filter with 0 Pa, the starting point for the steps below.
    step(1);
    b.pressure_pa = 100.0f;
    step(1);
    // filtered = 0.7 x 0 + 0.3 x 100 = 30 Pa.
    EXPECT_NEAR(airspeed->get_raw_airspeed(0), std::sqrt(200.0f), 1e-4f);
    // The filter works on pressure, not on speed: sqrt(2 x 30) is 7.75 m/s, whereas filtering the
    // speed would give 0.3 x 14.14 = 4.24.
    EXPECT_NEAR(airspeed->get_airspeed(0), std::sqrt(60.0f), 1e-4f);
    step(1);
    // 0.7 x 30 + 30 = 51 Pa.
    EXPECT_NEAR(airspeed->get_airspeed(0), std::sqrt(102.0f), 1e-4f);
}

TEST_F(FrontEnd, NotEnabledReadsAsMinusOneAndZero)
{
    fake_sensor();
    airspeed->_enable.set(0);
    // -1 marks a missing speed, which 0 could not do because a sensor at rest reads 0 too.
    EXPECT_FLOAT_EQ(airspeed->get_airspeed(0), -1.0f);
    EXPECT_FLOAT_EQ(airspeed->get_raw_airspeed(0), -1.0f);
    EXPECT_FLOAT_EQ(airspeed->get_differential_pressure(0), 0.0f);
    float t = 0.0f;
    EXPECT_FALSE(airspeed->get_temperature(0, t));
    EXPECT_FALSE(airspeed->enabled(0));
    EXPECT_FALSE(airspeed->enabled(2));
    EXPECT_FALSE(airspeed->healthy(5));
    // With no sensor enabled there is none that could be unhealthy, so the answer is true.
    EXPECT_TRUE(airspeed->all_healthy());
}

TEST_F(FrontEnd, CalibrationAveragesFromTheSeventhReadAndEndsAfterOneSecondAndSixteenReads)
{
    FakeBackend &b = fake_sensor();
    airspeed->calibrate(true);
    EXPECT_EQ(count_text("Airspeed 1 calibration started"), 1);
    EXPECT_EQ(airspeed->get_calibration_state(), HK_Airspeed::CalibrationState::IN_PROGRESS);
    // The first six reads carry a settling transient the offset must not
    // contain.
    b.pressure_pa = 500.0f;
    step(6);
    b.pressure_pa = 12.5f;
    // Sixteen reads in all, so more than a second has passed, yet the calibration must still be
    // running. A single 500 Pa read among these ten would lift the average to about 57 Pa.
    step(10);
    EXPECT_EQ(airspeed->get_calibration_state(), HK_Airspeed::CalibrationState::IN_PROGRESS);
    EXPECT_FALSE(airspeed->healthy(0)); // not zeroed yet
    step(1);                            // the 17th read finishes it
    EXPECT_EQ(count_text("Airspeed 1 calibrated"), 1);
    EXPECT_EQ(airspeed->get_calibration_state(), HK_Airspeed::CalibrationState::SUCCESS);
    EXPECT_FLOAT_EQ(p1().offset.get(), 12.5f);
    // The save is queued; draining carries it out, so the next line checks the stored copy and not
    // just the value in memory.
    mainloop_test::ParamStore::drain();
    EXPECT_FLOAT_EQ(mainloop_test::ParamStore::stored(p1().offset), 12.5f);
    // The new offset takes effect with the next read: 12.5 - 12.5 = 0 Pa.
    step(1);
    EXPECT_TRUE(airspeed->healthy(0));
    EXPECT_NEAR(airspeed->get_corrected_pressure(0), 0.0f, 1e-6f);
}

TEST_F(FrontEnd, CalibrationWithoutAHealthySampleFailsAndKeepsTheOffset)
{
    FakeBackend &b = fake_sensor();
    // A recognisable old offset, to show that a failed calibration does not overwrite it.
    p1().offset.set(3.0f);
    b.pressure_ok = false;
    airspeed->calibrate(false);
    // As many reads as a successful calibration takes; the outcome is decided at the same point,
    // but with nothing to average.
    step(17);
    EXPECT_EQ(count_text("Airspeed 1 unhealthy"), 1);
    EXPECT_EQ(airspeed->get_calibration_state(), HK_Airspeed::CalibrationState::FAILED);
    EXPECT_FLOAT_EQ(p1().offset.get(), 3.0f);
}

TEST_F(FrontEnd, CalibrationRequestsBySensorSetup)
{
    struct Case {
        const char *what;
        bool startup;
        int8_t skip_cal;
        bool driver;
        bool watchdog;
        const char *text;
        bool runs;
    };
    // A null text means that no text at all may be sent. skip_cal counts only for the start-up
    // request, so the same setting still calibrates when asked later.
    const Case CASES[] = {
        {"plain", true, 0, true, false, "Airspeed 1 calibration started", true},
        {"skip at start-up", true, 1, true, false, nullptr, false},
        {"skip ignored later", false, 1, true, false, "Airspeed 1 calibration started", true},
        {"no driver", true, 0, false, false, "Airspeed 1 not initalized, cannot cal", false},
        {"after a watchdog reset", true, 0, true, true, "Airspeed: skipping cal", false},
    };
    for (const Case &c : CASES) {
        TearDown();
        SetUp();
        if (c.driver) {
            fake_sensor();
        } else {
            // Enabled and given a type, but with no driver behind it, since init() is not called.
            airspeed->_enable.set(1);
            p1().type.set(HK_Airspeed::TYPE_I2C_MS4525);
        }
        p1().skip_cal.set(c.skip_cal);
        hal_test::drivers().util.watchdog_reset = c.watchdog;
        airspeed->calibrate(c.startup);
        if (c.text != nullptr) {
            EXPECT_EQ(count_text(c.text), 1) << c.what;
        } else {
            EXPECT_TRUE(texts().empty()) << c.what;
        }
        EXPECT_EQ(airspeed->get_calibration_state() == HK_Airspeed::CalibrationState::IN_PROGRESS,
                  c.runs)
            << c.what;
        // The flag sits in the shared HAL fakes, not in the front end, so it is put back by hand.
        hal_test::drivers().util.watchdog_reset = false;
    }
}

TEST_F(FrontEnd, HealthNeedsAZero)
{
    struct Case {
        float offset;
        int8_t skip_cal;
        bool reads;
        bool healthy;
    };
    // An offset of exactly 0 counts as never calibrated, while 0.1 or -2 is accepted. skip_cal
    // lifts that rule, but no offset makes up for a failing read, as the last row shows.
    const Case CASES[] = {
        {0.0f, 0, true, false}, {0.1f, 0, true, true},   {-2.0f, 0, true, true},
        {0.0f, 1, true, true},  {5.0f, 0, false, false},
    };
    for (const Case &c : CASES) {
        FakeBackend &b = fake_sensor();
        p1().offset.set(c.offset);
        p1().skip_cal.set(c.skip_cal);
        b.pressure_ok = c.reads;
        step(1);
        EXPECT_EQ(airspeed->healthy(0), c.healthy) << c.offset << " " << int(c.skip_cal);
        // Only one sensor is enabled, so the overall answer must equal its own.
        EXPECT_EQ(airspeed->all_healthy(), c.healthy);
    }
}

TEST_F(FrontEnd, UseByParameterThrottleAndAuxSwitch)
{
    struct Case {
        int8_t use;
        float throttle;
        bool force_disable;
        bool expected;
    };
    // Use 2 allows the sensor only at exactly zero throttle: 0.01 and -0.3 both rule it out. The
    // forced disable wins over use 1.
    const Case CASES[] = {
        {0, 0.0f, false, false},  {1, 0.5f, false, true},   {2, 0.0f, false, true},
        {2, 0.01f, false, false}, {2, -0.3f, false, false}, {1, 0.0f, true, false},
        {3, 1.0f, false, true},
    };
    fake_sensor();
    for (const Case &c : CASES) {
        p1().use.set(c.use);
        neighbours.throttle = c.throttle;
        // Set in each case, because the front end is kept through the loop and would remember the
        // previous value.
        airspeed->set_force_disable_use(c.force_disable);
        EXPECT_EQ(airspeed->use(0), c.expected) << int(c.use) << " " << c.throttle;
    }
}

TEST_F(FrontEnd, PrimaryPrefersTheParameterThenTheFirstHealthy)
{
    struct Case {
        int8_t preferred;
        bool healthy0, healthy1;
        uint8_t start, expected;
    };
    // With preferred 1 and only sensor 0 healthy, the primary moves to 0. With none healthy it
    // stays where it started, even if the parameter names the other one.
    const Case CASES[] = {
        {1, true, true, 0, 1},   {1, true, false, 1, 0},  {0, false, true, 0, 1},
        {0, false, false, 1, 1}, {0, false, false, 0, 0}, {1, false, false, 1, 1},
    };
    for (const Case &c : CASES) {
        TearDown();
        SetUp();
        FakeBackend &b0 = fake_sensor(0);
        FakeBackend &b1 = fake_sensor(1);
        // With calibration skipped on both sensors, health depends only on whether their reads
        // succeed.
        p1().skip_cal.set(1);
        airspeed->params(1).skip_cal.set(1);
        // Reach the starting primary first.
        airspeed->_primary_index.set(int8_t(c.start));
        // Both sensors read well here, so the primary follows the parameter to the start value.
        // The rows with no healthy sensor need this, as they expect it to stay.
        step(1);
        ASSERT_EQ(airspeed->get_primary(), c.start);
        airspeed->_primary_index.set(c.preferred);
        b0.pressure_ok = c.healthy0;
        b1.pressure_ok = c.healthy1;
        step(1);
        EXPECT_EQ(airspeed->get_primary(), c.expected) << int(c.preferred);
    }
}

TEST_F(FrontEnd, SecondSensorSpeedGoesToTheGroundStation)
{
    fake_sensor(0);
    FakeBackend &b1 = fake_sensor(1);
    b1.pressure_pa = 32.0f;
    step(1);
    ASSERT_FALSE(neighbours.named.empty());
    EXPECT_EQ(neighbours.named.back().first, "AS2");
    // sqrt(2 x 32) = 8 m/s.
    EXPECT_FLOAT_EQ(neighbours.named.back().second, 8.0f);
}

TEST_F(FrontEnd, FirstStartEnablesButOnlySensorOneCreatesDrivers)
{
    airspeed->params(1).type.set(HK_Airspeed::TYPE_I2C_MS4525);
    airspeed->init();
    EXPECT_EQ(airspeed->_enable.get(), 1);
    mainloop_test::ParamStore::drain();
    EXPECT_EQ(mainloop_test::ParamStore::stored(airspeed->_enable), 1);
    EXPECT_EQ(airspeed->driver(1), nullptr);
    EXPECT_EQ(airspeed->get_num_sensors(), 0);
    // An empty request list shows that no probe for sensor 2 reached the bus.
    EXPECT_TRUE(i2c.requests.empty());
}

TEST_F(FrontEnd, ADriverThatFailsInitIsDeletedAndReported)
{
    // An MS4525 on an empty board.
    airspeed->_enable.set(1);
    p1().type.set(HK_Airspeed::TYPE_I2C_MS4525);
    // Stands for an id saved by an earlier start; the failed init must clear it to 0.
    p1().bus_id.set(141313);
    airspeed->init();
    EXPECT_EQ(count_text("MS4525[0]: no sensor found"), 1);
    EXPECT_EQ(count_text("Airspeed 1 init failed"), 1);
    EXPECT_EQ(airspeed->driver(0), nullptr);
    EXPECT_EQ(p1().bus_id.get(), 0);
    // A cycle must also run with the driver gone, and report the sensor as unhealthy.
    step(1);
    EXPECT_FALSE(airspeed->healthy(0));
}

// The failure watch: a constant 5 m/s between airspeed and GPS speed
// against ARSPD_WIND_MAX 3 m/s.
class FailureWatch : public FrontEnd {
protected:
    // Assigned again by each SetUp, because a case loop that rebuilds the front end also gets a
    // new driver.
    FakeBackend *b = nullptr;
    void SetUp() override
    {
        FrontEnd::SetUp();
        // Past the first 15 s, so the first difference warns at once.
        sched.advance_us(15000000);
        b = &fake_sensor();
        p1().skip_cal.set(1);
        p1().use.set(1);
        airspeed->_wind_max.set(3.0f);
        b->pressure_pa = 12.5f; // 5 m/s at RATIO 2
        neighbours.gps_speed = 0.0f;
        // Runs check number 1, already with 5 m/s of difference, so the health probability leaves
        // here at 0.9.
        step(1);
    }
    // Carries over from one checks_until() call to the next, so the numbers keep rising through a
    // test.
    int checks_run = 1;
    // Runs cycles until the text appears; returns the number of the check
    // that sent it (SetUp's cycle ran the first), or -1.
    int checks_until(const char *text, int max_checks)
    {
        // max_checks is the last check number allowed, not a number of further checks. The search
        // covers all texts recorded so far, so a text sent before the call would match at the
        // first check.
        for (int n = checks_run + 1; n <= max_checks; n++) {
            checks_run = n;
            step(CYCLES_PER_CHECK);
            if (count_text(text) > 0) {
                return n;
            }
        }
        return -1;
    }
};

TEST_F(FailureWatch, DisablesAtTheCheckWhereTheProbabilityFallsBelowATenth)
{
    // Independent count: p = 0.9^n < 0.1.
    int expected = 0;
    // 0.9^21 is 0.109 and 0.9^22 is 0.098, so the 22nd check is the first below a tenth.
    for (double p = 1.0; p >= 0.1; p *= 0.9) {
        expected++;
    }
    ASSERT_EQ(expected, 22);
    EXPECT_EQ(checks_until("Airspeed sensor 1 failure. Disabling", 40), expected);
    EXPECT_EQ(p1().use.get(), 0);
    EXPECT_FALSE(airspeed->use(0));
    // 22 checks at 300 ms take under 7 s, well inside the 15 s between warnings, so a single one
    // is expected below.
    EXPECT_NEAR(airspeed->get_health_probability(0), std::pow(0.9, 22), 1e-4);
    // The warning said the difference, at most once per 15 s.
    EXPECT_EQ(count_text("Airspeed 1 warning 5.0m/s air to gnd speed diff"), 1);
}

TEST_F(FailureWatch, RecoversWhenTheProbabilityPassesNinetyFivePercent)
{
    ASSERT_EQ(checks_until("Airspeed sensor 1 failure. Disabling", 40), 22);
    // Matches the airspeed, so from here each check finds no difference.
    neighbours.gps_speed = 5.0f;
    // Independent count: 1 - p shrinks by 0.98 per good check.
    int expected = 0;
    // Starts from 0.098 and moves 2% of the way to 1 per check. 0.902 x 0.98^n drops below 0.05 at
    // n = 144, so recovery takes far longer than the 22 checks to disable.
    for (double p = std::pow(0.9, 22); p <= 0.95; p = 0.98 * p + 0.02) {
        expected++;
    }
    ASSERT_EQ(expected, 144);
    // checks_until() returns the overall check number, so the 22 spent on disabling are taken off.
    EXPECT_EQ(checks_until("Airspeed sensor 1 now OK. Re-enabled", 300) - 22, expected);
    EXPECT_EQ(p1().use.get(), 1);
}

TEST_F(FailureWatch, GpsLossRestoresTheSensorAsFallBack)
{
    ASSERT_EQ(checks_until("Airspeed sensor 1 failure. Disabling", 40), 22);
    neighbours.fix_3d = false;
    // Check 23 is the very next one: losing the fix restores the sensor at once, without waiting
    // for the probability to recover.
    EXPECT_EQ(checks_until("Airspeed sensor 1, Re-enabled as GPS fall-back", 30), 23);
    EXPECT_EQ(p1().use.get(), 1);
    // The backup is spent: no second announcement.
    step(30);
    EXPECT_EQ(count_text("Airspeed sensor 1, Re-enabled as GPS fall-back"), 1);
}

TEST_F(FailureWatch, WithoutTheOptionBitTheSensorStaysInUse)
{
    // Replaces the whole option mask, so this is the only bit left set.
    airspeed->_options.set(HK_Airspeed::OPTION_USE_EKF_CONSISTENCY);
    // 40 checks, well past the 22 that would disable the sensor; the probability still falls, but
    // use stays at 1.
    step(CYCLES_PER_CHECK * 40);
    EXPECT_EQ(count_text("Airspeed sensor 1 failure. Disabling"), 0);
    EXPECT_EQ(p1().use.get(), 1);
    EXPECT_LT(airspeed->get_health_probability(0), 0.1f);
}

TEST_F(FailureWatch, InnovationGateCountsAsInconsistentByUse)
{
    struct Case {
        int8_t use;
        float test_ratio; // innovation / sqrt(variance)
        bool falls;
    };
    // Gate 5 in use, 3.5 while not used.
    const Case CASES[] = {
        {1, 4.9f, false},
        {1, 5.1f, true},
        {0, 3.4f, false},
        {0, 3.6f, true},
    };
    for (const Case &c : CASES) {
        TearDown();
        SetUp();
        // Turns off the comparison with GPS speed, so that only the innovation can lower the
        // probability.
        airspeed->_wind_max.set(0.0f);
        p1().use.set(c.use);
        neighbours.have_health = true;
        // Ratio 4.9 gives innovation -9.8 and a square root of variance of 2, so 9.8 / 2 = 4.9.
        // The negative sign shows that only the magnitude counts.
        neighbours.innovation = -c.test_ratio * 2.0f;
        neighbours.innovation_variance = 4.0f;
        // SetUp's check has already brought this to 0.9, so a good check raises it (0.98 x 0.9 +
        // 0.02 = 0.902) and a bad one lowers it.
        const float before = airspeed->get_health_probability(0);
        step(CYCLES_PER_CHECK);
        EXPECT_NEAR(airspeed->get_test_ratio(0), c.test_ratio, 1e-5f);
        EXPECT_EQ(airspeed->get_health_probability(0) < before, c.falls)
            << int(c.use) << " " << c.test_ratio;
    }
}

TEST_F(FrontEnd, WarningThresholdIsTheSmallerOfWarnAndMax)
{
    struct Case {
        float warn, max, diff;
        bool warns;
    };
    // A limit of 0 is left out of the comparison: warn 4 with max 0 leaves 4, so 3.5 m/s stays
    // silent, while warn 0 with max 3 leaves 3.
    const Case CASES[] = {
        {4.0f, 3.0f, 3.5f, true},  {4.0f, 0.0f, 3.5f, false}, {0.0f, 3.0f, 3.5f, true},
        {0.0f, 3.0f, 2.5f, false}, {2.0f, 3.0f, 2.5f, true},
    };
    for (const Case &c : CASES) {
        TearDown();
        SetUp();
        sched.advance_us(15000000);
        FakeBackend &b = fake_sensor();
        p1().skip_cal.set(1);
        p1().use.set(1);
        airspeed->_wind_warn.set(c.warn);
        airspeed->_wind_max.set(c.max);
        b.pressure_pa = 0.5f * 6.0f * 6.0f; // 6 m/s
        // Below the airspeed by exactly the case's difference, for example 6 - 3.5 = 2.5 m/s.
        neighbours.gps_speed = 6.0f - c.diff;
        step(CYCLES_PER_CHECK);
        // Looks for part of the text, because the number printed in the warning changes from case
        // to case.
        bool warned = false;
        for (const std::string &t : texts()) {
            warned = warned || t.find("air to gnd speed diff") != std::string::npos;
        }
        EXPECT_EQ(warned, c.warns) << c.warn << " " << c.max << " " << c.diff;
    }
}

TEST_F(FrontEnd, DirectSpeedSensorsBypassPressureAndZero)
{
    FakeBackend &b = fake_sensor(0, HK_Airspeed::TYPE_NMEA_WATER);
    b.direct = true;
    b.speed_m_s = 2.5f;
    // Without a zero offset in use, the sensor is healthy on its read alone, with neither
    // calibration nor skip_cal.
    airspeed->set_use_zero_offset(0);
    step(1);
    EXPECT_FLOAT_EQ(airspeed->get_airspeed(0), 2.5f);
    EXPECT_FLOAT_EQ(airspeed->get_raw_airspeed(0), 2.5f);
    EXPECT_TRUE(airspeed->healthy(0));
    // A sensor that delivers speed itself has no pressure to zero, so the request must start
    // nothing.
    airspeed->calibrate(true);
    EXPECT_EQ(count_text("Airspeed 1 calibration started"), 0);
}

} // namespace
