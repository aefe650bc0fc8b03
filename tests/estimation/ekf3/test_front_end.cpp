// The EKF front end: cores made only when the memory is there, the timed
// wait for the GPS lag, lane selection through set scores, the north/east
// bookkeeping of a switch, the log records per level and core, the pre-arm
// texts and the origin refusal.
#include "estimation/ekf3/LogStructure_EKF3.hpp"
#include "tests/estimation/ekf3/EkfFixture.hpp"

#include <gtest/gtest.h>

namespace {

using ekf3_test::count_texts;
using ekf3_test::EkfFixture;
using ekf3_test::texts;
using T = NavEKF3_core_test;

struct Armed : HK_DAL::Sources {
    bool armed = true;
    void vehicle_state(HK_DAL::VehicleState &s) const override { s.armed = armed; }
    void set_takeoff_expected() override {}
};

TEST(EkfFrontEnd, TooLittleMemoryDisablesTheFilterInRam)
{
    struct Case {
        uint32_t free_bytes;
        bool refuse;
        const char *text;
    };
    const uint32_t need = NavEKF3::core_block_bytes(2) + 4096;
    const Case cases[] = {
        {need - 1, false, "EKF3 not enough memory"},
        {need, true, "EKF3 allocation failed"}, // the board refuses the block
        {need, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.free_bytes);
        EkfFixture f(50, 0.12f, 2);
        f.memory.free_bytes = c.free_bytes;
        f.memory.refuse = c.refuse;
        f.step(2);
        f.memory.refuse = false;
        if (c.text != nullptr) {
            EXPECT_EQ(count_texts(c.text), 1u);
            EXPECT_EQ(f.ekf.activeCores(), 0u);
            EXPECT_FALSE(f.ekf.get_enable()); // in RAM only
            f.step(5);
            EXPECT_EQ(count_texts(c.text), 1u); // no second try
            char msg[50];
            EXPECT_FALSE(f.ekf.pre_arm_check(false, msg, sizeof(msg)));
            EXPECT_STREQ(msg, "no EKF3 cores");
        } else {
            EXPECT_EQ(f.ekf.activeCores(), 2u);
            EXPECT_TRUE(f.ekf.get_enable());
        }
    }
}

TEST(EkfFrontEnd, WaitingForTheGpsLagIsToldEveryTenSecondsLouderWithTime)
{
    EkfFixture f(50, -1.0f); // the receiver has not reported its lag
    // boot at 1 s; texts at 1 s, 11 s (info), 21 s (warning), 31 s, 41 s (error)
    f.step_s(45.0f);
    ASSERT_EQ(texts().size(), 5u);
    const uint8_t severities[] = {6, 6, 4, 3, 3};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(texts()[i].text, "EKF3 waiting for GPS config data");
        EXPECT_EQ(texts()[i].severity, severities[i]) << i;
    }
    EXPECT_EQ(f.ekf.activeCores(), 1u);
    EXPECT_FALSE(f.core().statesInitialised());
    // the lag arrives: set-up completes and the core starts a second later
    f.sensors.gps_fix[0].lag_ok = true;
    f.sensors.gps_fix[0].lag_s = 0.12f;
    f.step_s(1.2f);
    EXPECT_EQ(count_texts("EKF3 IMU0 initialised"), 1u);
}

TEST(EkfFrontEnd, NoGpsSourceNeedsNoLag)
{
    EkfFixture f(50, -1.0f);
    f.ekf.sources().setPosVelYawSourceSet(1); // barometer height only
    f.step_s(1.1f);
    EXPECT_EQ(count_texts("EKF3 waiting for GPS config data"), 0u);
    EXPECT_EQ(count_texts("EKF3 IMU0 initialised"), 1u);
}

// Two started cores whose alignment, health and test ratios the test sets.
struct Lanes : EkfFixture {
    Armed vehicle;
    Lanes() : EkfFixture(50, 0.12f, 2)
    {
        step_s(3.0f);
        for (uint8_t i = 0; i < 2; i++) {
            T::tiltAligned(core(i)) = T::yawAligned(core(i)) = true;
        }
    }
    ~Lanes() { HK::dal().set_sources(nullptr); }
    void arm() { HK::dal().set_sources(&vehicle); }
    // error score = max((vel + pos) / 2, hgt)
    void score(uint8_t i, float s) { T::hgtTestRatio(core(i)) = s; }
};

TEST(EkfFrontEnd, AnArmedVehicleSwitchesToALaneWhoseErrorIsLower)
{
    Lanes f;
    f.arm();
    f.step_s(11.0f); // selection starts 10 s after the primary is healthy
    ASSERT_EQ(f.ekf.getPrimaryCoreIndex(), 0);
    // primary 0.5 above core 1 (0.0): d = -0.5 below -0.2 each update, so
    // the relative error reaches -0.6 on the second update... and -0.5 on
    // the first is already enough
    f.score(0, 0.5f);
    f.score(1, 0.0f);
    f.step(1);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 1);
    EXPECT_EQ(count_texts("EKF3 lane switch 1"), 1u);
    for (const auto &t : texts()) {
        if (t.text == "EKF3 lane switch 1") {
            EXPECT_EQ(t.severity, 2);
        }
    }
    EXPECT_EQ(f.ekf.coreRelativeError(1), 0.0f); // cleared by the switch
}

TEST(EkfFrontEnd, SmallScoreDifferencesDoNotAddUpAndDisarmedNothingSwitches)
{
    Lanes f;
    f.step_s(11.0f);
    f.score(0, 0.5f);
    f.score(1, 0.0f);
    f.step_s(1.0f);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 0); // disarmed
    EXPECT_EQ(f.ekf.coreRelativeError(1), 0.0f);
    f.arm();
    f.score(0, 0.1f); // d = -0.1: inside the threshold, ignored
    f.step_s(1.0f);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 0);
    EXPECT_EQ(f.ekf.coreRelativeError(1), 0.0f);
    f.score(1, 0.3f); // d = +0.2 counts against core 1, clamped at 1
    f.step_s(1.0f);
    EXPECT_EQ(f.ekf.coreRelativeError(1), 1.0f);
}

TEST(EkfFrontEnd, AFormerPrimaryWaitsTenSecondsAndManualSwitchesFiveSeconds)
{
    Lanes f;
    f.arm();
    f.step_s(11.0f);
    f.score(0, 1.5f); // primary over 1: switch at once
    f.step(1);
    ASSERT_EQ(f.ekf.getPrimaryCoreIndex(), 1);
    // core 0 is better now, but it was primary 5 s ago
    f.score(0, 0.0f);
    f.score(1, 1.5f);
    f.step_s(5.0f);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 1);
    f.step_s(5.5f);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 0);
    // manual: 3 s after a switch ignored, 5 s after taken
    f.score(0, 0.5f);
    f.score(1, 0.2f);
    f.step_s(3.0f);
    const size_t before = texts().size();
    f.ekf.checkLaneSwitch();
    EXPECT_EQ(texts().size(), before);
    f.step_s(2.1f);
    f.score(0, 0.5f);
    f.score(1, 0.2f);
    f.ekf.checkLaneSwitch();
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 1);
}

TEST(EkfFrontEnd, DisarmedThePrimaryReturnsToTheConfiguredCore)
{
    Lanes f;
    f.ekf._primary_core.set(1);
    f.step(1);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 1);
    EXPECT_EQ(count_texts("EKF3 lane switch 1"), 0u);
    f.ekf._primary_core.set(5); // out of range: core 0
    f.step(1);
    EXPECT_EQ(f.ekf.getPrimaryCoreIndex(), 0);
}

TEST(EkfFrontEnd, TheNorthEastJumpOfASwitchIsReportedOnce)
{
    Lanes f;
    f.arm();
    f.step_s(11.0f);
    // aided lanes whose north/east positions differ by (3, -4)
    for (uint8_t i = 0; i < 2; i++) {
        T::aiding(f.core(i)) = NavEKF3_core::AidingMode::AID_ABSOLUTE;
    }
    T::outputPosition(f.core(0)) = Vector3<float>(10.0f, 10.0f, 0.0f);
    T::outputPosition(f.core(1)) = Vector3<float>(13.0f, 6.0f, 0.0f);
    T::position(f.core(0)) = T::outputPosition(f.core(0));
    T::position(f.core(1)) = T::outputPosition(f.core(1));
    f.score(0, 1.5f);
    f.step(1);
    ASSERT_EQ(f.ekf.getPrimaryCoreIndex(), 1);
    // the jump is the difference of the two lanes' positions at the switch
    // (about (3, -4), moved a little by the step's output tracking)
    Vector2<float> p0, p1;
    ASSERT_TRUE(f.core(0).getPosNE(p0));
    ASSERT_TRUE(f.core(1).getPosNE(p1));
    EXPECT_NEAR(p1.x - p0.x, 3.0f, 0.5f);
    EXPECT_NEAR(p1.y - p0.y, -4.0f, 0.5f);
    Vector2<float> d;
    const uint32_t t = f.ekf.getLastPosNorthEastReset(d);
    EXPECT_NEAR(d.x, p1.x - p0.x, 1e-5f);
    EXPECT_NEAR(d.y, p1.y - p0.y, 1e-5f);
    EXPECT_EQ(t, HK::dal().millis());
    // a second query in the same millisecond still sees it, a later one not
    Vector2<float> d2;
    (void)f.ekf.getLastPosNorthEastReset(d2);
    EXPECT_EQ(d2.x, d.x);
    f.step(1);
    Vector2<float> d3;
    (void)f.ekf.getLastPosNorthEastReset(d3);
    EXPECT_EQ(d3.x, 0.0f);
    EXPECT_EQ(d3.y, 0.0f);
}

TEST(EkfFrontEnd, LogRecordsPerLevelCoreAndSample)
{
    struct Case {
        int8_t level;
        unsigned xkf4, xkf1, xkq;
    };
    const Case cases[] = {{0, 2, 2, 2}, {1, 2, 0, 0}, {2, 2, 0, 0}, {3, 0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EkfFixture f(50, 0.12f, 2);
        f.ekf._log_level.set(c.level);
        f.step_s(3.0f);
        f.log.records.clear();
        f.ekf.Log_Write();
        f.ekf.Log_Write(); // the same IMU sample: nothing new
        EXPECT_EQ(f.log.count(LOG_XKF4_MSG), c.xkf4);
        EXPECT_EQ(f.log.count(LOG_XKF1_MSG), c.xkf1);
        EXPECT_EQ(f.log.count(LOG_XKQ_MSG), c.xkq);
        if (c.level == 0) {
            EXPECT_EQ(f.log.count(LOG_XKF4_MSG, 0), 1u);
            EXPECT_EQ(f.log.count(LOG_XKF4_MSG, 1), 1u);
            // the primary's own records
            EXPECT_EQ(f.log.count(LOG_XKF5_MSG, 0), 1u);
            EXPECT_EQ(f.log.count(LOG_XKF5_MSG, 1), 0u);
            EXPECT_EQ(f.log.count(LOG_XKV1_MSG, 1), 0u);
            EXPECT_EQ(f.log.count(LOG_XKV2_MSG, 1), 0u);
        }
    }
}

TEST(EkfFrontEnd, CovarianceDiagonalEvery491MsAndTimingEveryFiveSeconds)
{
    EkfFixture f;
    f.step(1);
    f.ekf.Log_Write();
    EXPECT_EQ(f.log.count(LOG_XKV1_MSG), 0u); // no covariance before the start
    f.step_s(3.0f);
    f.log.records.clear();
    for (int i = 0; i < 500; i++) { // 10 s
        f.step(1);
        f.ekf.Log_Write();
    }
    // 10 s / 0.5 s (491 ms rounded up to the 20 ms loop)
    EXPECT_NEAR(double(f.log.count(LOG_XKV1_MSG)), 20.0, 1.0);
    EXPECT_EQ(f.log.count(LOG_XKV1_MSG), f.log.count(LOG_XKV2_MSG));
    EXPECT_NEAR(double(f.log.count(LOG_XKT_MSG)), 2.0, 1.0);
}

TEST(EkfFrontEnd, SettingTheOriginIsRefusedWhileGpsGivesPosition)
{
    EkfFixture f;
    f.step_s(3.0f);
    const Location loc(-353632620, 1491652370, 58400, Location::AltFrame::ABSOLUTE);
    EXPECT_FALSE(f.ekf.setOriginLLH(loc));
    EXPECT_EQ(count_texts("EKF3 refusing set origin"), 1u);
    for (const auto &t : texts()) {
        if (t.text == "EKF3 refusing set origin") {
            EXPECT_EQ(t.severity, 4);
        }
    }
}

TEST(EkfFrontEnd, PreArmTexts)
{
    EkfFixture f;
    char msg[50] = "";
    EXPECT_FALSE(f.ekf.pre_arm_check(false, msg, sizeof(msg)));
    EXPECT_STREQ(msg, "no EKF3 cores");
    f.ekf._magCal.set(5);
    EXPECT_FALSE(f.ekf.pre_arm_check(false, msg, sizeof(msg)));
    EXPECT_STREQ(msg, "EK3_MAG_CAL and EK3_SRC1_YAW inconsistent");
    f.ekf._magCal.set(2);
    f.step(2);
    EXPECT_FALSE(f.ekf.pre_arm_check(false, msg, sizeof(msg)));
    EXPECT_STREQ(msg, "EKF3 still initialising");
}

} // namespace
