// The direction-cosine estimator against set sensor readings: levelling at
// reset, the time-step limit, the gain floor, yaw from the GPS course, dead
// reckoning without GPS, gyro drift learnt from the accelerometers, and
// the attitude restore after a watchdog reset.
#include "tests/estimation/AhrsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using estimation_test::AhrsFixture;
using estimation_test::count_texts;

constexpr float G = 9.80665f;
constexpr float DEG = float(M_PI) / 180.0f;

// The specific force an accelerometer at rest reads at roll and pitch (rad):
// minus gravity in the body frame.
Vector3<float> at_rest(float roll, float pitch)
{
    return Vector3<float>(G * std::sin(pitch), -G * std::sin(roll) * std::cos(pitch),
                          -G * std::cos(roll) * std::cos(pitch));
}

TEST(DcmReset, LevelsFromTheAccelerometer)
{
    struct Case {
        const char *what;
        Vector3<float> accel;
        float roll_deg, pitch_deg;
        unsigned waits;
    };
    const Case CASES[] = {
        {"level", Vector3<float>(0.0f, 0.0f, -9.8f), 0.0f, 0.0f, 0},
        {"rolled 10 deg", at_rest(10.0f * DEG, 0.0f), 10.0f, 0.0f, 0},
        {"pitched -10 deg", at_rest(0.0f, -10.0f * DEG), 0.0f, -10.0f, 0},
        {"rolled and pitched", at_rest(-20.0f * DEG, 15.0f * DEG), -20.0f, 15.0f, 0},
        // Outside 9..11 m/s/s: waits 20 samples for a better one, then
        // levels from a reading above 5 m/s/s, else assumes level.
        {"3 m/s/s", Vector3<float>(0.0f, -3.0f, 0.0f), 0.0f, 0.0f, 20},
        {"7 m/s/s rolled",
         Vector3<float>(0.0f, -7.0f * std::sin(30 * DEG), -7.0f * std::cos(30 * DEG)), 30.0f, 0.0f,
         20},
    };
    for (const Case &c : CASES) {
        AhrsFixture f(0);
        f.sensors.imu[0].accel_m_s2 = c.accel;
        f.start();
        EXPECT_NEAR(f.ahrs.dcm().roll(), c.roll_deg * DEG, 1e-4f) << c.what;
        EXPECT_NEAR(f.ahrs.dcm().pitch(), c.pitch_deg * DEG, 1e-4f) << c.what;
        EXPECT_EQ(f.ahrs.dcm().yaw(), 0.0f) << c.what;
        EXPECT_EQ(f.sensors.ins_waits, c.waits) << c.what;
        EXPECT_EQ(f.sensors.ins_updates, c.waits) << c.what;
    }
}

TEST(DcmUpdate, AStepLongerThanTheLimitIsNotIntegrated)
{
    AhrsFixture f(0);
    f.start();
    f.sensors.imu[0].gyro_rad_s = Vector3<float>(0.0f, 0.0f, 0.5f);
    const Matrix3<float> before = f.ahrs.dcm().get_dcm_matrix();
    f.step(1, 0.25f);
    EXPECT_EQ(f.ahrs.dcm().get_dcm_matrix(), before);
    // A step within the limit turns it by rate x dt.
    f.step(1, 0.2f);
    EXPECT_NEAR(f.ahrs.dcm().yaw(), 0.1f, 2e-3f);
}

TEST(DcmUpdate, GainsBelowTheFloorAreRaisedInMemory)
{
    AhrsFixture f(0);
    f.ahrs._kp.set(0.01f);
    f.ahrs._kp_yaw.set(0.3f);
    f.start();
    f.step();
    EXPECT_FLOAT_EQ(f.ahrs._kp.get(), 0.05f);
    EXPECT_FLOAT_EQ(f.ahrs._kp_yaw.get(), 0.3f);
}

TEST(DcmUpdate, PGainRisesWithSpin)
{
    struct Case {
        float spin_rad_s, gain;
    };
    static const Case CASES[] = {
        {0.0f, 1.0f},       {0.87f, 1.0f}, // just below 50 deg/s
        {1.7453293f, 2.0f},                // 100 deg/s
        {8.72f, 9.99235f},                 // just below 500 deg/s
        {9.0f, 10.0f},
    };
    for (const Case &c : CASES) {
        EXPECT_NEAR(HK_AHRS_DCM::P_gain(c.spin_rad_s), c.gain, 1e-3f) << c.spin_rad_s;
    }
}

// A GPS at home with a 3-D fix moving at speed along course (deg).
void set_gps(estimation_test::FakeSensors &s, float speed_m_s, float course_deg, uint32_t fix_ms)
{
    s.num_gps = 1;
    HK_AHRS_Sensors::Gps &g = s.gps_fix[0];
    g.status = HK_AHRS_Sensors::GPS_FIX_3D;
    g.num_sats = 10;
    g.location.lat = -350000000;
    g.location.lng = 1490000000;
    g.location.alt = 58000;
    g.ground_speed_m_s = speed_m_s;
    g.ground_course_deg = course_deg;
    g.velocity_ned_m_s = Vector3<float>(speed_m_s * std::cos(course_deg * DEG),
                                        speed_m_s * std::sin(course_deg * DEG), 0.0f);
    g.last_fix_ms = fix_ms;
}

struct GpsCourseCase {
    const char *what;
    float speed_m_s;
    bool resets;
};

TEST(DcmYaw, GpsCourseResetsYawOnlyForLargeErrorsAtSpeed)
{
    static const GpsCourseCase CASES[] = {
        {"10 m/s, 90 deg off", 10.0f, true},
        {"5 m/s, 90 deg off: blended", 5.0f, false},
    };
    for (const GpsCourseCase &c : CASES) {
        AhrsFixture f(0);
        f.start(true);
        uint32_t fix_ms = 1200;
        // A first course at 4 m/s gives the initial yaw, 0.
        set_gps(f.sensors, 4.0f, 0.0f, fix_ms);
        f.step(10);
        ASSERT_NEAR(f.ahrs.dcm().yaw(), 0.0f, 1e-3f) << c.what;
        fix_ms += 200;
        set_gps(f.sensors, c.speed_m_s, 90.0f, fix_ms);
        f.step(1);
        if (c.resets) {
            EXPECT_NEAR(f.ahrs.dcm().yaw(), 90.0f * DEG, 1e-3f) << c.what;
        } else {
            EXPECT_LT(std::fabs(f.ahrs.dcm().yaw()), 2.0f * DEG) << c.what;
            // Blended in: a few seconds of the same course turn it there.
            for (int i = 0; i < 100; i++) {
                fix_ms += 200;
                set_gps(f.sensors, c.speed_m_s, 90.0f, fix_ms);
                f.step(10);
            }
            EXPECT_NEAR(f.ahrs.dcm().yaw(), 90.0f * DEG, 5.0f * DEG) << c.what;
        }
    }
}

TEST(DcmPosition, WithoutGpsOrAirspeedThePositionHoldsAndTheVelocityIsZero)
{
    AhrsFixture f(0);
    f.start();
    set_gps(f.sensors, 0.0f, 0.0f, 1100);
    f.step(20);
    Location fix_loc;
    ASSERT_TRUE(f.ahrs.get_location(fix_loc));
    f.sensors.gps_fix[0].status = HK_AHRS_Sensors::GPS_NO_FIX;
    f.step(250); // 5 s
    Location loc;
    EXPECT_TRUE(f.ahrs.get_location(loc));
    EXPECT_EQ(loc.lat, fix_loc.lat);
    EXPECT_EQ(loc.lng, fix_loc.lng);
    EXPECT_EQ(f.ahrs.groundspeed_vector().length(), 0.0f);
    Vector3<float> vel;
    EXPECT_FALSE(f.ahrs.get_velocity_NED(vel));
}

TEST(DcmPosition, TheAltitudeIsTheGpsUntilHomeThenTheBarometerAboveHome)
{
    // The GPS says 580.00 m above sea level; the barometer 1.5 m above the
    // point it was calibrated at, which is where home will be.
    AhrsFixture f(0);
    f.start();
    set_gps(f.sensors, 0.0f, 0.0f, 1100);
    f.sensors.baros[0].healthy = true;
    f.sensors.baros[0].altitude_m = 1.5f;
    f.step(20);
    Location loc;
    ASSERT_TRUE(f.ahrs.get_location(loc));
    EXPECT_EQ(loc.alt, 58000) << "no home yet: the GPS's altitude, not 1.5 m above sea level";
    Location home = loc;
    ASSERT_TRUE(f.ahrs.set_home(home));
    f.step(1);
    ASSERT_TRUE(f.ahrs.get_location(loc));
    EXPECT_EQ(loc.alt, 58150) << "home's altitude plus the barometer's height";
}

TEST(DcmDrift, LearnsAConstantGyroBiasFromTheAccelerometers)
{
    AhrsFixture f(0);
    f.start();
    // A bias of about 0.2 deg/s on each level axis, with the vehicle still.
    const Vector3<float> bias(0.0035f, -0.0030f, 0.0f);
    f.sensors.imu[0].gyro_rad_s = bias;
    f.step(50 * 300); // 5 minutes
    const Vector3<float> drift = f.ahrs.dcm().get_gyro_drift();
    EXPECT_NEAR(drift.x, -bias.x, 0.2f * std::fabs(bias.x));
    EXPECT_NEAR(drift.y, -bias.y, 0.2f * std::fabs(bias.y));
    // Level all along, to the accelerometers' reading.
    EXPECT_LT(std::fabs(f.ahrs.roll), 0.5f * DEG);
    EXPECT_LT(std::fabs(f.ahrs.pitch), 0.5f * DEG);
}

struct RestoreCase {
    const char *what;
    uint64_t boot_time_us;
    bool restored;
};

TEST(DcmReset, RestoresTheAttitudeOnlyEarlyAfterAWatchdogReset)
{
    static const RestoreCase CASES[] = {
        {"9.9 s after boot", 9900000, true},
        {"10 s after boot", 10000000, false},
    };
    for (const RestoreCase &c : CASES) {
        AhrsFixture f(0);
        hal_test::drivers().util.watchdog_reset = true;
        HK_HAL::Util::PersistentData &pd = hal_test::drivers().util.last_persistent_data;
        pd.roll_rad = 5.0f * DEG;
        pd.pitch_rad = -3.0f * DEG;
        pd.yaw_rad = 120.0f * DEG;
        hal_test::set_time_us(c.boot_time_us);
        f.start();
        EXPECT_EQ(count_texts("Restored watchdog attitude 5 -3 120"), c.restored ? 1U : 0U)
            << c.what;
        EXPECT_NEAR(f.ahrs.dcm().yaw(), c.restored ? 120.0f * DEG : 0.0f, 1e-4f) << c.what;
        EXPECT_NEAR(f.ahrs.dcm().roll(), c.restored ? 5.0f * DEG : 0.0f, 1e-4f) << c.what;
    }
}

} // namespace

namespace {

// A turn at constant speed and rate, level: the gyro reads the rate, the
// accelerometer gravity plus the centripetal acceleration, the GPS (5 Hz)
// a velocity turning with the course.
void drive_circle(AhrsFixture &f, float speed_m_s, float rate_rad_s, float seconds, float &yaw_rad,
                  uint32_t &fix_ms)
{
    f.sensors.imu[0].gyro_rad_s = Vector3<float>(0.0f, 0.0f, rate_rad_s);
    f.sensors.imu[0].accel_m_s2 = Vector3<float>(0.0f, speed_m_s * rate_rad_s, -G);
    const unsigned loops = unsigned(seconds * 50.0f);
    for (unsigned i = 0; i < loops; i++) {
        yaw_rad = std::fmod(yaw_rad + rate_rad_s * 0.02f, 2.0f * float(M_PI));
        if (i % 10 == 0) {
            fix_ms += 200;
            set_gps(f.sensors, speed_m_s, yaw_rad / DEG, fix_ms);
        }
        f.step();
    }
}

float yaw_error_deg(float a_rad, float b_rad)
{
    float d = std::fmod(a_rad - b_rad + 3.0f * float(M_PI), 2.0f * float(M_PI)) - float(M_PI);
    return std::fabs(d) / DEG;
}

} // namespace

TEST(DcmGps, GpsAccelerationKeepsATurnLevel)
{
    AhrsFixture f(0);
    f.start(true);
    uint32_t fix_ms = 1000;
    float yaw = 0.0f;
    set_gps(f.sensors, 3.0f, 0.0f, fix_ms);
    f.step(50);
    // 3 m/s round a 5 m circle: 1.8 m/s/s sideways, which read as gravity
    // alone would be a 10 deg roll.
    drive_circle(f, 3.0f, 0.6f, 60.0f, yaw, fix_ms);
    EXPECT_LT(std::fabs(f.ahrs.roll), 2.0f * DEG);
    EXPECT_LT(std::fabs(f.ahrs.pitch), 2.0f * DEG);
    EXPECT_LT(yaw_error_deg(f.ahrs.yaw, yaw), 5.0f);
    EXPECT_TRUE(f.ahrs.dcm().healthy());
}

TEST(DcmCompass, YawFollowsTheFieldToTheTrueHeading)
{
    struct Case {
        float yaw_deg;
        float start_error_deg; // of the first heading the compass gives
    };
    static const Case CASES[] = {{30.0f, 4.0f}, {-120.0f, -4.0f}, {175.0f, 3.0f}};
    for (const Case &c : CASES) {
        AhrsFixture f(0);
        // The earth's field (mGauss, north-east-down), 12.3 deg east.
        const Vector3<float> earth(230.0f, 50.0f, -520.0f);
        const float declination = std::atan2(earth.y, earth.x);
        Matrix3<float> body_to_ned;
        body_to_ned.from_euler(0.0f, 0.0f, c.yaw_deg * DEG);
        f.sensors.cset.count = 1;
        f.sensors.cset.available = f.sensors.cset.enabled = true;
        f.sensors.cset.use_for_yaw = true;
        f.sensors.cset.declination_rad = declination;
        f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
        f.sensors.compasses[0].field_mgauss = body_to_ned.mul_transpose(earth);
        f.sensors.heading_rad = (c.yaw_deg + c.start_error_deg) * DEG;
        f.start();
        for (int i = 0; i < 50 * 60; i++) {
            if (i % 5 == 0) {
                f.sensors.compasses[0].last_update_us += 100000;
            }
            f.step();
        }
        EXPECT_LT(yaw_error_deg(f.ahrs.yaw, c.yaw_deg * DEG), 0.5f) << c.yaw_deg;
    }
}
