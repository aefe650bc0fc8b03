// The aiding control of one EKF3 core on a level, stationary vehicle: the
// GPS quality checks and their texts, GPS good after 10 s and not good
// after 5 s of failures, the state-index limit, the status report flags,
// the origin and the move to GPS aiding and back.
#include "tests/estimation/ekf3/StillVehicle.hpp"

#include <gtest/gtest.h>

using ekf3_test::EkfFixture;
using T = NavEKF3_core_test;

using ekf3_test::StillVehicle;

TEST(EkfAiding, EachFailingGpsCheckNamesItselfAndSetsItsBit)
{
    struct Case {
        const char *what;
        void (*spoil)(HK_AHRS_Sensors::Gps &g, NavEKF3_core &core);
        const char *text;
        uint8_t bit;
    };
    const Case cases[] = {
        {"five satellites", [](HK_AHRS_Sensors::Gps &g, NavEKF3_core &) { g.num_sats = 5; },
         "GPS numsats 5 (needs 6)", NavEKF3_core::GPS_FAIL_NSATS},
        {"HDOP 2.6", [](HK_AHRS_Sensors::Gps &g, NavEKF3_core &) { g.hdop = 260; },
         "GPS HDOP 2.6 (needs 2.5)", NavEKF3_core::GPS_FAIL_HDOP},
        {"speed accuracy 1.2 m/s",
         [](HK_AHRS_Sensors::Gps &g, NavEKF3_core &) { g.speed_accuracy_m_s = 1.2f; },
         "GPS speed error 1.2 (needs < 1.0)", NavEKF3_core::GPS_FAIL_SACC},
        {"horizontal accuracy 6 m",
         [](HK_AHRS_Sensors::Gps &g, NavEKF3_core &) { g.horizontal_accuracy_m = 6.0f; },
         "GPS horiz error 6.0m (needs 5.0)", NavEKF3_core::GPS_FAIL_HACC},
        {"vertical accuracy 8 m",
         [](HK_AHRS_Sensors::Gps &g, NavEKF3_core &) { g.vertical_accuracy_m = 8.0f; },
         "GPS vert error 8.0m (needs < 7.5)", NavEKF3_core::GPS_FAIL_VACC},
        {"compass test ratio 2",
         [](HK_AHRS_Sensors::Gps &, NavEKF3_core &core) {
             T::magTestRatio(core) = Vector3<float>(2.0f, 0.5f, 0.0f);
         },
         "Mag yaw error x=2.0 y=0.5", NavEKF3_core::GPS_FAIL_YAW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StillVehicle f;
        f.run_s(3.0f);
        ASSERT_TRUE(f.started);
        NavEKF3_core &core = f.core();
        ASSERT_STREQ(core.prearm_failure_reason(), "EKF starting GPS checks");
        EXPECT_EQ(T::gpsCheckStatus(core), 0u);
        c.spoil(f.sensors.gps_fix[0], core);
        f.run_s(1.0f);
        ASSERT_NE(core.prearm_failure_reason(), nullptr);
        EXPECT_STREQ(core.prearm_failure_reason(), c.text);
        EXPECT_EQ(T::gpsCheckStatus(core), 1u << c.bit);
        // still failing ten seconds on: never good
        f.run_s(10.0f);
        EXPECT_FALSE(T::gpsGoodToAlign(core));
        EXPECT_EQ(core.getFilterStatus() & (1u << NavEKF3_core::STATUS_GPS_QUALITY_GOOD), 0u);
    }
}

TEST(EkfAiding, DriftAndSpeedChecksAreOffByDefault)
{
    // default EK3_GPS_CHECK 31 leaves bits 5-7 clear: a receiver walking
    // off at 1 m/s while on the ground does not fail
    StillVehicle f;
    f.run_s(2.0f);
    HK_AHRS_Sensors::Gps &g = f.sensors.gps_fix[0];
    g.velocity_ned_m_s = Vector3<float>(1.0f, 0.0f, 0.8f);
    g.have_vertical_velocity = true;
    for (int i = 0; i < 15; i++) {
        g.location.offset(1.0f, 0.0f);
        f.run_s(1.0f);
    }
    EXPECT_EQ(T::gpsCheckStatus(f.core()), 0u);
    EXPECT_TRUE(T::gpsGoodToAlign(f.core()));
}

TEST(EkfAiding, GpsTurnsGoodTenSecondsAfterTheFirstCheck)
{
    StillVehicle f;
    f.run(1);
    // first GPS sample at the first loop of the core; the check starts then
    while (!f.started) {
        f.run(1);
    }
    f.run_s(0.5f);
    const unsigned start = f.text_index("EKF3 IMU0 initialised");
    ASSERT_NE(start, ~0U);
    // the first check ran at the first GPS sample after the core's start
    // (within 0.2 s), counting as a failure
    f.run_s(9.0f);
    EXPECT_FALSE(T::gpsGoodToAlign(f.core()));
    f.run_s(1.5f);
    EXPECT_TRUE(T::gpsGoodToAlign(f.core()));
    EXPECT_EQ(f.core().prearm_failure_reason(), nullptr);
    EXPECT_NE(f.core().getFilterStatus() & (1u << NavEKF3_core::STATUS_GPS_QUALITY_GOOD), 0u);
}

TEST(EkfAiding, AGoodGpsNeedsFiveSecondsOfFailuresAndWidensItsAccuracyLimits)
{
    struct Case {
        const char *what;
        uint16_t hdop;
        float hacc_m;
        bool fails; // while good: limits 1.3 x 5 m for accuracy, 2.5 fixed for HDOP
    };
    const Case cases[] = {
        {"horizontal accuracy 6 m, inside 6.5 m", 80, 6.0f, false},
        {"horizontal accuracy 7 m, outside 6.5 m", 80, 7.0f, true},
        {"HDOP 2.6 against the fixed 2.5", 260, 1.0f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StillVehicle f;
        f.run_s(13.0f);
        NavEKF3_core &core = f.core();
        ASSERT_TRUE(T::gpsGoodToAlign(core));
        f.sensors.gps_fix[0].hdop = c.hdop;
        f.sensors.gps_fix[0].horizontal_accuracy_m = c.hacc_m;
        f.run_s(4.5f);
        EXPECT_TRUE(T::gpsGoodToAlign(core));
        f.run_s(1.0f);
        EXPECT_EQ(T::gpsGoodToAlign(core), !c.fails);
    }
}

TEST(EkfAiding, StateIndexLimitFollowsTheLearnedGroups)
{
    struct Case {
        bool wind, mag, accel, gyro; // inhibited
        uint8_t limit;
    };
    const Case cases[] = {
        {false, false, false, false, 23}, {true, false, false, false, 21},
        {true, true, false, false, 15},   {true, true, true, false, 12},
        {true, true, true, true, 9},
    };
    StillVehicle f;
    f.run_s(2.0f);
    NavEKF3_core &core = f.core();
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.limit));
        T::inhibitWind(core) = c.wind;
        T::inhibitMag(core) = c.mag;
        T::inhibitDelVel(core) = c.accel;
        T::inhibitDelAng(core) = c.gyro;
        T::updateStateIndexLim(core);
        EXPECT_EQ(T::stateIndexLim(core), c.limit);
    }
}

TEST(EkfAiding, StatusReportFlagsFromTheStatusWord)
{
    struct Case {
        uint32_t status;
        uint16_t flags;
    };
    const Case cases[] = {
        {0x00000, 0x0400},              // not initialised: bit 10 alone
        {1UL << 16, 0x0000},            // initialised, nothing valid
        {0x103FF, 0x03FF},              // bits 0-9 pass through
        {(1UL << 16) | 0x3C00, 0x0000}, // bits 10-13 are not copied
        {(1UL << 16) | (1UL << 14), 0x8000},
        {(1UL << 14) | (1UL << 15) | (1UL << 17) | (1UL << 18), 0x8400},
        {107327, 0x033F}, // a lane navigating with GPS
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(NavEKF3_core::statusReportFlags(c.status), c.flags);
    }
}

TEST(EkfAiding, TiltAlignsAtRestAndBiasLearningStartsThen)
{
    StillVehicle f;
    f.run_s(1.5f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &core = f.core();
    EXPECT_FALSE(core.tiltAlignComplete());
    EXPECT_EQ(T::stateIndexLim(core), 9);
    f.run_s(20.0f);
    EXPECT_TRUE(core.tiltAlignComplete());
    EXPECT_LT(core.getTiltErrorVariance(), 0.007615435f);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 tilt alignment complete"), 1u);
    // the rover's default: no wind, no field states
    EXPECT_EQ(T::stateIndexLim(core), 15);
    EXPECT_GT(T::P(core)[10][10], 0.0f);
    EXPECT_GT(T::P(core)[13][13], 0.0f);
}

TEST(EkfAiding, OriginThenGpsAidingThenStoppedAidingWhenGpsIsLost)
{
    StillVehicle f;
    // heading from the yaw estimator, held aligned: at rest only the
    // horizontal gyro bias must be learned before GPS is used
    StillVehicle::set_param("EK3_SRC1_YAW", 8.0f);
    f.yaw_aligned = true;
    f.run_s(80.0f);
    NavEKF3_core &core = f.core();
    ASSERT_EQ(ekf3_test::count_texts("EKF3 IMU0 origin set"), 1u);
    ASSERT_EQ(ekf3_test::count_texts("EKF3 IMU0 is using GPS"), 1u);
    EXPECT_LT(f.text_index("EKF3 IMU0 tilt alignment complete"),
              f.text_index("EKF3 IMU0 origin set"));
    EXPECT_LT(f.text_index("EKF3 IMU0 origin set"), f.text_index("EKF3 IMU0 is using GPS"));
    EXPECT_EQ(core.getAidingMode(), NavEKF3_core::AidingMode::AID_ABSOLUTE);
    EXPECT_TRUE(f.ekf.common_origin_valid);
    // bits 0-5, 8, 9, 13, 15, 16: navigating with GPS, no constant position
    EXPECT_EQ(core.getFilterStatus(), 107327u);
    Location origin;
    ASSERT_TRUE(core.getOriginLLH(origin));
    EXPECT_EQ(origin.lat, -353632610);
    EXPECT_EQ(origin.lng, 1491652300);

    // GPS lost: the position times out (7 s without velocity aiding),
    // then after 15 s without any aiding the core stops aiding
    f.gps_on = false;
    f.run_s(6.0f);
    EXPECT_NE(core.getFilterStatus() & (1u << NavEKF3_core::STATUS_HORIZ_POS_ABS), 0u);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 stopped aiding"), 0u);
    f.run_s(3.0f);
    EXPECT_TRUE(T::posTimeout(core));
    EXPECT_EQ(core.getFilterStatus() & (1u << NavEKF3_core::STATUS_USING_GPS), 0u);
    f.run_s(8.0f);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 stopped aiding"), 1u);
    EXPECT_EQ(core.getAidingMode(), NavEKF3_core::AidingMode::AID_NONE);
    EXPECT_NE(core.getFilterStatus() & (1u << NavEKF3_core::STATUS_CONST_POS_MODE), 0u);

    // back: GPS aiding again
    f.gps_on = true;
    f.run_s(3.0f);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 is using GPS"), 2u);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 origin set"), 1u);
}

TEST(EkfAiding, AnUnhealthyCoreClearsTheInitialisedBit)
{
    StillVehicle f;
    f.run_s(10.0f);
    NavEKF3_core &core = f.core();
    ASSERT_NE(core.getFilterStatus() & (1u << NavEKF3_core::STATUS_INITIALIZED), 0u);
    T::badXMag(core) = true;
    f.run(2);
    EXPECT_EQ(core.getFilterStatus() & (1u << NavEKF3_core::STATUS_INITIALIZED), 0u);
}
