// Rangefinder height on one EKF core through the fake DAL: the intake's
// three-sample median and its on-ground fill-in, the height observation
// and its variance under tilt and with the sensor away from the IMU, the
// fallback to the barometer when the ranges stop, and a stationary
// vehicle lifted by a metre whose height follows the rangefinder, not a
// barometer that disagrees.
#include "tests/estimation/ekf3/StillVehicle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ekf3_test::StillVehicle;
using T = NavEKF3_core_test;
using SourceZ = HK_NavEKF_Source::SourceZ;

constexpr double PI = 3.14159265358979323846;
constexpr float DEG = float(PI / 180.0);
constexpr uint8_t DOWN = 25; // pitch 270
constexpr uint8_t GOOD = 4;

// A still vehicle with one downward rangefinder (20 cm ground clearance,
// 10 m range) reading its clearance.
struct RangeVehicle : StillVehicle {
    RangeVehicle()
    {
        sensors.rf_set.num_sensors = 1;
        sensors.rf_set.ground_clearance_cm_down = 20;
        sensors.rf_set.max_distance_cm_down = 1000;
        sensors.rfs[0].orientation = DOWN;
        sensors.rfs[0].status = GOOD;
        sensors.rfs[0].distance_cm = 20;
    }
    // A new frame, so the DAL's snapshot takes the rangefinder as set now.
    void snapshot()
    {
        hal_test::set_time_us(hal_test::now_us() + 1000U);
        sensors.set.last_update_us = uint32_t(hal_test::now_us());
        HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
        HK::dal().end_frame();
    }
};

TEST(EkfRangeHeight, TheIntakeTakesTheMedianOfThreeReadings)
{
    struct Case {
        const char *what;
        uint16_t cm[3]; // readings 60 ms apart
        float expected_m;
        int median; // which reading's time the sample takes
    };
    const Case cases[] = {
        {"middle reading", {100, 300, 200}, 2.0f, 2},
        {"a spike is dropped", {100, 110, 900}, 1.1f, 1},
        {"a drop-out is dropped", {500, 120, 300}, 3.0f, 2},
        {"falling", {300, 200, 100}, 2.0f, 1},
        {"below the clearance: the clearance", {5, 8, 10}, 0.2f, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RangeVehicle f;
        f.run_s(3.0f);
        ASSERT_TRUE(f.started);
        NavEKF3_core &c = f.core();
        ASSERT_TRUE(T::rangeBufferAllocated(c));
        T::onGround(c) = false; // no on-ground fill-in
        uint32_t t = T::imuTimeRef(c);
        uint32_t times[3] = {};
        float rng = 0.0f;
        uint32_t when = 0;
        while (T::newestRange(c, rng, when)) {
        }
        for (int i = 0; i < 3; i++) {
            f.sensors.rfs[0].distance_cm = k.cm[i];
            f.snapshot();
            t += 60;
            times[i] = t;
            T::imuTimeRef(c) = t;
            T::readRangeFinder(c);
        }
        ASSERT_TRUE(T::newestRange(c, rng, when));
        EXPECT_FLOAT_EQ(rng, k.expected_m);
        // stamped 25 ms before the reading was taken
        EXPECT_EQ(when, times[k.median] - 25U);
    }
}

TEST(EkfRangeHeight, WithoutAGoodReadingOnlyTheGroundIsAssumed)
{
    struct Case {
        const char *what;
        uint8_t orientation, status;
        bool on_ground;
        bool pushed; // the clearance is pushed as the range
    };
    const Case cases[] = {
        {"no data, on the ground", DOWN, 2, true, true},
        {"no data, in flight", DOWN, 2, false, false},
        {"good but facing forward, on the ground", 0, GOOD, true, true},
        {"good but facing forward, in flight", 0, GOOD, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RangeVehicle f;
        f.run_s(3.0f);
        NavEKF3_core &c = f.core();
        f.sensors.rfs[0].orientation = k.orientation;
        f.sensors.rfs[0].status = k.status;
        f.sensors.rfs[0].distance_cm = 500;
        f.snapshot();
        T::onGround(c) = k.on_ground;
        float rng = 0.0f;
        uint32_t when = 0;
        while (T::newestRange(c, rng, when)) {
        }
        // the stored readings age out, then 200 ms pass without one
        uint32_t t = T::imuTimeRef(c);
        bool any = false;
        for (int i = 0; i < 12; i++) {
            t += 60;
            T::imuTimeRef(c) = t;
            T::readRangeFinder(c);
            while (T::newestRange(c, rng, when)) {
                any = true;
                EXPECT_FLOAT_EQ(rng, 0.2f);
            }
        }
        EXPECT_EQ(any, k.pushed);
    }
}

TEST(EkfRangeHeight, HeightObservationFromTheRangeUnderTilt)
{
    // height = range x cos(tilt) - terrain (0.2 m, the ground's down
    // position at rest); variance = 0.5^2 + sin^2(tilt) (range x 0.1)^2
    struct Case {
        const char *what;
        float roll_deg, pitch_deg;
        float range_m;
        Vector3<float> offset_m; // sensor position, body frame
        bool fused;
        double height_m, variance;
    };
    const double c30 = std::cos(30.0 * PI / 180.0), c40 = std::cos(40.0 * PI / 180.0);
    // a sensor 0.4 m right of the IMU at 30 deg roll sits 0.2 m lower:
    // its slant range is 0.2 / cos 30 short of the IMU's
    const double slant = 2.0 + 0.2 / c30;
    const Case cases[] = {
        {"level", 0, 0, 2.0f, {}, true, 1.8, 0.25},
        {"roll 30", 30, 0, 2.0f, {}, true, 2.0 * c30 - 0.2, 0.25 + 0.25 * 0.04},
        {"pitch 40", 0, 40, 2.0f, {}, true, 2.0 * c40 - 0.2, 0.25 + (1 - c40 * c40) * 0.04},
        {"roll 50: too tilted", 50, 0, 2.0f, {}, false, 0, 0},
        {"below the clearance", 0, 0, 0.1f, {}, true, 0.0, 0.25},
        {"sensor 0.3 m below the IMU", 0, 0, 2.0f, {0, 0, 0.3f}, true, 2.1, 0.25},
        {"sensor right of the IMU, roll 30",
         30,
         0,
         2.0f,
         {0, 0.4f, 0},
         true,
         slant * c30 - 0.2,
         0.25 + 0.25 * (slant * 0.1) * (slant * 0.1)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RangeVehicle f;
        StillVehicle::set_param("EK3_SRC1_POSZ", 2.0f);
        f.run_s(3.0f);
        NavEKF3_core &c = f.core();
        f.sensors.rfs[0].pos_offset_m = k.offset_m;
        f.snapshot();
        T::setAttitude(c, k.roll_deg * DEG, k.pitch_deg * DEG, 0.3f);
        T::terrain(c) = 0.2f;
        float rng = 0.0f;
        uint32_t when = 0;
        while (T::newestRange(c, rng, when)) {
        }
        T::lastRngRun(c) = T::imuTimeRef(c); // the intake adds nothing
        T::rngValidTime(c) = T::imuTimeRef(c);
        T::pushRange(c, k.range_m, T::imuDelayed(c).time_ms);
        T::fuseHgt(c) = false;
        T::selectHeight(c);
        EXPECT_EQ(T::activeHgtSource(c), SourceZ::RANGEFINDER);
        EXPECT_EQ(T::fuseHgt(c), k.fused);
        if (k.fused) {
            EXPECT_NEAR(T::hgtMea(c), k.height_m, 1e-5);
            EXPECT_NEAR(T::posDownObsNoise(c), k.variance, 1e-6);
        }
    }
}

TEST(EkfRangeHeight, StaleRangesHandTheHeightToTheBarometer)
{
    struct Case {
        const char *what;
        bool on_ground;
        SourceZ expected;
    };
    const Case cases[] = {
        // the clearance stands in for the missing readings
        {"on the ground", true, SourceZ::RANGEFINDER},
        {"in flight", false, SourceZ::BARO},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RangeVehicle f;
        StillVehicle::set_param("EK3_SRC1_POSZ", 2.0f);
        f.run_s(3.0f);
        NavEKF3_core &c = f.core();
        ASSERT_EQ(T::activeHgtSource(c), SourceZ::RANGEFINDER);
        f.sensors.rfs[0].status = 1; // no data
        f.snapshot();
        T::onGround(c) = k.on_ground;
        uint32_t t = T::imuTimeRef(c);
        for (int i = 0; i < 15; i++) {
            t += 60;
            T::imuTimeRef(c) = t;
            T::selectHeight(c);
        }
        EXPECT_EQ(T::activeHgtSource(c), k.expected);
    }
}

TEST(EkfRangeHeight, ALiftedVehicleFollowsTheRangefinderNotTheBarometer)
{
    RangeVehicle f;
    StillVehicle::set_param("EK3_SRC1_POSZ", 2.0f);
    f.sensors.baros[0].altitude_m = 4.0f; // a barometer 4 m off
    f.run_s(10.0f);
    NavEKF3_core &c = f.core();
    EXPECT_EQ(T::activeHgtSource(c), SourceZ::RANGEFINDER);
    const float before = T::position(c).z;
    f.run_s(5.0f);
    EXPECT_NEAR(T::position(c).z, before, 0.02f);
    // raised by a metre onto a platform: the range reads 1.2 m
    f.sensors.rfs[0].distance_cm = 120;
    f.run_s(20.0f);
    EXPECT_NEAR(T::position(c).z - before, -1.0f, 0.05f);
}

} // namespace
