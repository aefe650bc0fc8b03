// The AHRS front end: which estimator is active, the configuration checks
// at init, the announcement of the active estimator, and the attitude
// block's centidegrees and trigonometric cache, and the terrain word
// passed to every EKF lane.
#include "core/mainloop/HK_CustomRotations.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "tests/estimation/ekf3/EkfFixture.hpp"
#include "tests/estimation/AhrsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

using estimation_test::AhrsFixture;
using estimation_test::count_texts;
using estimation_test::status_texts;

// Short names for the EKF's status bits, so that a row of the table below can join them with |
// into one ekf_status word. A bit left out of a row means that the EKF does not claim that
// ability.
constexpr uint32_t ATT = NavEKF3::STATUS_ATTITUDE;
constexpr uint32_t HVEL = NavEKF3::STATUS_HORIZ_VEL;
constexpr uint32_t VVEL = NavEKF3::STATUS_VERT_VEL;
constexpr uint32_t RELPOS = NavEKF3::STATUS_HORIZ_POS_REL;
constexpr uint32_t ABSPOS = NavEKF3::STATUS_HORIZ_POS_ABS;
constexpr uint32_t VPOS = NavEKF3::STATUS_VERT_POS;
constexpr uint32_t CONSTPOS = NavEKF3::STATUS_CONST_POS_MODE;
constexpr uint32_t USING_GPS = NavEKF3::STATUS_USING_GPS;
constexpr uint32_t GPS_GOOD = NavEKF3::STATUS_GPS_QUALITY_GOOD;
// Attitude, vertical velocity and vertical position: what any EKF answer needs.
constexpr uint32_t BASE = ATT | VVEL | VPOS;
// The two answers the table below expects. The terrain test at the end also passes them to
// AhrsFixture as the configured type.
constexpr uint8_t DCM = HK_AHRS::EKF_TYPE_NONE;
constexpr uint8_t EKF = HK_AHRS::EKF_TYPE3;

// One row of inputs to choose_active_type() and the type it must return. The rows are filled by
// position, so a field added or moved here shifts the columns of the whole table.
struct ActiveCase {
    const char *what;
    uint8_t ekf_type;
    // Not the same input as options further down. Set to 1, it lets a started but unhealthy EKF be
    // chosen; options set to 2 keeps an armed vehicle on the EKF where 0 would fall back to the
    // DCM.
    uint8_t option;
    uint8_t vehicle_class;
    bool started;
    bool healthy;
    uint32_t status;
    bool compass_yaw;
    bool fly_forward;
    bool armed;
    uint8_t gps_status;
    float speed_m_s;
    int16_t options;
    uint8_t expected;
};

TEST(AhrsActiveType, FollowsTheFallbackRulesOfAGroundVehicle)
{
    // Neighbouring rows mostly differ in one or two inputs, which shows what turns the answer.
    // With good GPS quality but no horizontal velocity or position from the EKF, 1.5 m/s keeps the
    // EKF and 2.5 m/s gives the DCM, so the speed limit lies between them. The armed rows with the
    // same status go from DCM to EKF either by adding USING_GPS or by setting options to 2.
    // Without VPOS the answer is the DCM even with options at 3.
    static const ActiveCase CASES[] = {
        // what                                  type opt cls start healthy status compass ff armed
        // fix spd  opts exp
        {"DCM configured", 0, 0, 1, true, true, BASE | HVEL | ABSPOS, false, false, false, 3, 0.0f,
         0, DCM},
        {"EKF not started", 3, 0, 1, false, true, BASE, false, false, false, 3, 0.0f, 0, DCM},
        {"EKF unhealthy", 3, 0, 1, true, false, BASE, false, false, false, 3, 0.0f, 0, DCM},
        {"compass gives DCM a yaw source", 3, 0, 1, true, true, BASE, true, false, false, 3, 0.0f,
         0, DCM},
        {"no yaw source for DCM", 3, 0, 1, true, true, BASE, false, false, false, 3, 0.0f, 0, EKF},
        {"slow with good GPS", 3, 0, 1, true, true, BASE | GPS_GOOD, false, true, false, 3, 1.5f, 0,
         EKF},
        {"fast without position", 3, 0, 1, true, true, BASE | GPS_GOOD, false, true, false, 3, 2.5f,
         0, DCM},
        {"slow without good GPS", 3, 0, 1, true, true, BASE, false, true, false, 3, 1.5f, 0, DCM},
        {"no 3-D fix", 3, 0, 1, true, true, BASE | GPS_GOOD, false, true, false, 2, 1.0f, 0, DCM},
        {"armed, GPS not used by the EKF", 3, 0, 1, true, true, BASE | HVEL | ABSPOS, true, false,
         true, 3, 0.0f, 0, DCM},
        {"armed, EKF using GPS", 3, 0, 1, true, true, BASE | HVEL | ABSPOS | USING_GPS, true, false,
         true, 3, 0.0f, 0, EKF},
        {"armed, no fallback option", 3, 0, 1, true, true, BASE | HVEL | ABSPOS, true, false, true,
         3, 0.0f, 2, EKF},
        {"armed, constant position mode", 3, 0, 1, true, true, BASE | HVEL | RELPOS | CONSTPOS,
         true, false, true, 1, 0.0f, 0, DCM},
        {"no vertical position, options set", 3, 0, 1, true, true, ATT | VVEL | HVEL | ABSPOS, true,
         false, false, 3, 0.0f, 3, DCM},
        {"relative position disarmed", 3, 0, 1, true, true, BASE | HVEL | RELPOS, true, false,
         false, 3, 0.0f, 0, EKF},
        {"class 3 is a ground vehicle too", 3, 0, 3, true, true, BASE, true, false, false, 3, 0.0f,
         0, DCM},
        {"unknown class takes the EKF", 3, 0, 0, true, true, 0, true, false, false, 0, 0.0f, 0,
         EKF},
        {"option: no faults is enough", 3, 1, 0, true, false, 0, true, false, false, 0, 0.0f, 0,
         EKF},
    };
    for (const ActiveCase &c : CASES) {
        // Built anew for each row, so no input carries over from the row before.
        HK_AHRS::ActiveInputs in;
        in.ekf_type = c.ekf_type;
        in.option = c.option;
        in.vehicle_class = c.vehicle_class;
        in.ekf_started = c.started;
        in.ekf_healthy = c.healthy;
        in.ekf_status = c.status;
        in.compass_for_yaw = c.compass_yaw;
        in.fly_forward = c.fly_forward;
        in.armed = c.armed;
        // The same in every row, so the table says nothing about other values of gps_use.
        in.gps_use = 1;
        in.gps_status = c.gps_status;
        in.gps_ground_speed_m_s = c.speed_m_s;
        in.options = c.options;
        EXPECT_EQ(HK_AHRS::choose_active_type(in), c.expected) << c.what;
    }
}

TEST(AhrsInit, EkfTypeOneIsAConfigurationError)
{
    // The statement runs in a child process, which must die with this text on its error output.
    // The fixture is built inside the statement, so its changes to the HAL and the parameters stay
    // out of the other tests.
    EXPECT_DEATH(
        {
            AhrsFixture f(1);
            f.ahrs.init();
        },
        "EKF1 not available");
}

TEST(AhrsInit, EkfTypeTwoBecomesThreeAndEnablesTheFilter)
{
    AhrsFixture f(2);
    // Switched off first, so that the enable flag checked below can only have been set by init().
    f.ahrs.ekf().set_enable(false);
    f.ahrs.init();
    // The parameter itself is rewritten from 2 to 3, not just the answer of ekf_type().
    EXPECT_EQ(f.ahrs._ekf_type.get(), 3);
    EXPECT_TRUE(f.ahrs.ekf().get_enable());
    EXPECT_EQ(f.ahrs.ekf_type(), HK_AHRS::EKF_TYPE3);
}

TEST(AhrsAnnouncement, DefaultTypeAnnouncesTheDcmOnceAndStillGivesAttitude)
{
    AhrsFixture f(3);
    // Tilted 10 degrees right: the DCM levels from it at reset.
    const float tilt = 10.0f * float(M_PI) / 180.0f;
    // The y and z forces are about -1.70 and -9.66 m/s/s. Their length is still 9.81, inside the 9
    // to 11 band in which the DCM levels at once without waiting for more samples.
    f.sensors.imu[0].accel_m_s2 =
        Vector3<float>(0.0f, -9.80665f * sinf(tilt), -9.80665f * cosf(tilt));
    f.start();
    // After the reset the configured type counts as already announced, though no update has run.
    // The fallback to the DCM is then a change, and earns its one text.
    EXPECT_EQ(f.ahrs.last_announced_type(), 3);
    // 200 loops of 20 ms are 4 s, less than the 5 s start-up hold that the terrain test steps
    // past. A longer run could let the EKF start and break the checks below.
    f.step(200);
    EXPECT_EQ(count_texts("AHRS: DCM active"), 1U);
    EXPECT_EQ(f.ahrs.active_EKF_type(), HK_AHRS::EKF_TYPE_NONE);
    EXPECT_FALSE(f.ahrs.ekf3_started());
    EXPECT_NEAR(f.ahrs.roll, tilt, 1.0e-3f);
    // 10 degrees are 1000 centidegrees; the margin of 10 is a tenth of a degree.
    EXPECT_NEAR(f.ahrs.roll_cd, 1000, 10);
}

TEST(AhrsAnnouncement, DcmTypeAnnouncesNothing)
{
    AhrsFixture f(0);
    f.start();
    f.step(100);
    // the EKF may report on its own start; the AHRS says nothing
    for (const std::string &t : status_texts()) {
        // rfind() with position 0 can match only at the start of the text, so a result of 0 means
        // that the text begins with AHRS.
        EXPECT_NE(t.rfind("AHRS", 0), 0U) << t;
    }
    EXPECT_EQ(f.ahrs.active_EKF_type(), HK_AHRS::EKF_TYPE_NONE);
}

TEST(AhrsAttitudeBlock, CentidegreesTruncateAndYawWrapsToPositive)
{
    struct Case {
        float roll_deg, pitch_deg, yaw_deg;
        int32_t roll_cd, pitch_cd, yaw_cd;
    };
    // Roll and pitch drop the fraction: 0.129 degrees is 12.9 centidegrees and gives 12, where
    // rounding would give 13. A negative yaw gains a full turn: -0.5 degrees is -50, and -50 +
    // 36000 is 35950.
    static const Case CASES[] = {
        {0.0f, 0.0f, -0.5f, 0, 0, 35950},    // just west of north
        {-0.123f, 0.129f, 0.0f, -12, 12, 0}, // toward zero, both signs
        {45.0f, -30.0f, 179.0f, 4500, -3000, 17900},
        {0.0f, 0.0f, -179.0f, 0, 0, 18100},
    };
    for (const Case &c : CASES) {
        int32_t r = 0, p = 0, y = 0;
        const float k = float(M_PI) / 180.0f;
        HK_AHRS::centidegrees(c.roll_deg * k, c.pitch_deg * k, c.yaw_deg * k, r, p, y);
        EXPECT_EQ(r, c.roll_cd) << c.roll_deg;
        EXPECT_EQ(p, c.pitch_cd) << c.pitch_deg;
        // Yaw may be off by one, because a tiny float error from the conversion through radians
        // can push the truncated value to the next whole number.
        EXPECT_NEAR(y, c.yaw_cd, 1) << c.yaw_deg;
    }
}

TEST(AhrsAttitudeBlock, TrigCacheMatchesTheAnglesIncludingRollAtNinety)
{
    struct Case {
        double roll, pitch, yaw; // rad
    };
    // At roll +90 and -90 the cosine is zero both times, and the sign of the sine alone tells them
    // apart. Each row has its own roll, which is why the roll is enough to name the row when a
    // check fails.
    static const Case CASES[] = {
        {0.3, -0.2, 1.0},
        {M_PI / 2, 0.3, 0.5},    // roll +90
        {-M_PI / 2, -0.3, -2.5}, // roll -90
        {0.0, 0.0, -M_PI + 0.01},
    };
    for (const Case &c : CASES) {
        Matrix3<float> m;
        m.from_euler(float(c.roll), float(c.pitch), float(c.yaw));
        float cr, cp, cy, sr, sp, sy;
        HK_AHRS::calc_trig(m, cr, cp, cy, sr, sp, sy);
        EXPECT_NEAR(cr, std::cos(c.roll), 1e-4) << c.roll;
        EXPECT_NEAR(sr, std::sin(c.roll), 1e-4) << c.roll;
        EXPECT_NEAR(cp, std::cos(c.pitch), 1e-4) << c.roll;
        EXPECT_NEAR(sp, std::sin(c.pitch), 1e-4) << c.roll;
        EXPECT_NEAR(cy, std::cos(c.yaw), 1e-4) << c.roll;
        EXPECT_NEAR(sy, std::sin(c.yaw), 1e-4) << c.roll;
    }
}

TEST(AhrsAttitudeBlock, TrigCacheOfPitchNinetyTakesRollFromTheAngles)
{
    Matrix3<float> m;
    // At pitch 90 the matrix terms that carry roll are multiplied by the cosine of pitch and
    // vanish, so dividing by that cosine to get roll back would give nonsense.
    m.from_euler(0.4f, float(M_PI) / 2.0f, 0.0f);
    float cr, cp, cy, sr, sp, sy;
    HK_AHRS::calc_trig(m, cr, cp, cy, sr, sp, sy);
    EXPECT_NEAR(cp, 0.0f, 1e-3f);
    EXPECT_NEAR(sp, 1.0f, 1e-3f);
    EXPECT_TRUE(std::isfinite(cr) && std::isfinite(sr));
    // Asks only that the pair lies on the unit circle. It is not compared with the 0.4 rad put in,
    // since roll and yaw turn about the same axis at this pitch.
    EXPECT_NEAR(cr * cr + sr * sr, 1.0f, 1e-4f);
}

TEST(AhrsAttitudeBlock, TrigCacheOfANanMatrixGivesNorth)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Matrix3<float> m(nan, nan, nan, nan, nan, nan, nan, nan, nan);
    float cr, cp, cy, sr, sp, sy;
    HK_AHRS::calc_trig(m, cr, cp, cy, sr, sp, sy);
    // A NaN equals nothing, itself included, so these exact checks also prove that no NaN got
    // through. The roll and pitch pairs are not checked here.
    EXPECT_EQ(cy, 1.0f);
    EXPECT_EQ(sy, 0.0f);
}

} // namespace

namespace {

// The AHRS group as older firmware stored it: the orientation (index 9)
// and a custom roll, pitch and yaw (indices 15 to 17, degrees).
struct LegacyAhrs {
    HK_Int8 orientation;
    HK_Float roll, pitch, yaw;
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The indices, types and group number must stay as they were stored, since the new layout finds
// the old values by them. The row of type HK_PARAM_NONE ends the table.
const HK_Param::GroupInfo LEGACY_INFO[] = {
    {"ORIENTATION", offsetof(LegacyAhrs, orientation), {0.0f}, 0, 9, HK_PARAM_INT8},
    {"CUST_ROLL", offsetof(LegacyAhrs, roll), {0.0f}, 0, 15, HK_PARAM_FLOAT},
    {"CUST_PIT", offsetof(LegacyAhrs, pitch), {0.0f}, 0, 16, HK_PARAM_FLOAT},
    {"CUST_YAW", offsetof(LegacyAhrs, yaw), {0.0f}, 0, 17, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

} // namespace

TEST(AhrsInit, ALegacyCustomOrientationBecomesUserRotationOne)
{
    // AhrsFixture is not used here, because it would build the AHRS and its own store before the
    // old values had been written.
    estimation_test::HalReset hal_reset;
    {
        // Stored by the old layout.
        LegacyAhrs legacy;
        // Declared after the variables it points to, so it is destroyed before them.
        mainloop_test::ParamStore old_store;
        old_store.add_group("AHRS_", &legacy, LEGACY_INFO, 241);
        old_store.start();
        legacy.orientation.set_and_save(100);
        legacy.roll.set_and_save(10.0f);
        legacy.pitch.set_and_save(-5.0f);
        legacy.yaw.set_and_save(45.0f);
        // Completes the saves while the old store and its variables still exist; the new layout
        // loads these values further down.
        mainloop_test::ParamStore::drain();
    }
    // The new layout over the same store: the AHRS and the user rotations.
    estimation_test::FakeSensors sensors;
    HK_AHRS ahrs(sensors);
    HK_CustomRotations rotations;
    // AHRS_ keeps number 241 from the old store, which lets the stored orientation load into the
    // new AHRS. The user rotations have a number of their own, 250, with nothing stored under it
    // yet.
    const HK_Param::Info info[] = {
        {"AHRS_", &ahrs, {HK_AHRS::var_info}, 0, 241, HK_PARAM_GROUP},
        {"CUST_ROT", &rotations, {HK_CustomRotations::var_info}, 0, 250, HK_PARAM_GROUP},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    {
        HK_Param registry(info);
        HK_Param::setup();
        (void)HK_Param::load_all();
        // Shows that the old value was really loaded before init() converts it. Without it a
        // failed load would look like a failed conversion.
        ASSERT_EQ(ahrs._board_orientation.get(), 100);
        ahrs._ekf_type.set(0);
        ahrs.init();
        mainloop_test::ParamStore::drain();
        EXPECT_EQ(ahrs._board_orientation.get(), 101);
        // The new orientation must reach the store as well as memory, or the next start would load
        // 100 again.
        EXPECT_EQ(mainloop_test::ParamStore::stored(ahrs._board_orientation), 101);
        // Orientation 101 is the first user rotation, held at index 0.
        EXPECT_FLOAT_EQ(rotations.params[0].roll.get(), 10.0f);
        EXPECT_FLOAT_EQ(rotations.params[0].pitch.get(), -5.0f);
        EXPECT_FLOAT_EQ(rotations.params[0].yaw.get(), 45.0f);
        EXPECT_EQ(rotations.enable.get(), 1);
        mainloop_test::ParamStore::drain();
    }
}

// Reads a lane's record of the vehicle's terrain word.
class NavEKF3_flow_test {
public:
    static bool stable(const NavEKF3_core &c) { return c.terrainHgtStable; }
};

namespace {

TEST(AhrsTerrain, TheTerrainWordReachesEveryLaneWhicheverEstimatorIsActive)
{
    struct Case {
        const char *what;
        uint8_t ekf_type;
    };
    // The lanes run in both cases because the filter is enabled by hand below. With the DCM
    // configured, the word must still reach them.
    const Case cases[] = {{"EKF3 configured", EKF}, {"DCM configured", DCM}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // fast memory for two lanes, outliving them
        ekf3_test::MemoryUtil memory;
        AhrsFixture f(k.ekf_type);
        // Puts the old pointer back even when an ASSERT leaves the test early. Being declared
        // after the fixture, it is undone first, while the fixture and the lanes' memory still
        // exist.
        struct UtilSwap {
            HK_HAL::Util *saved;
            explicit UtilSwap(HK_HAL::Util *u) : saved(HK_HAL::get_HAL_mutable().util)
            {
                HK_HAL::get_HAL_mutable().util = u;
            }
            ~UtilSwap() { HK_HAL::get_HAL_mutable().util = saved; }
        } swap(&memory);
        // the data access layer snapshots only new sample times: off the
        // other tests' 20 ms grid, so the first frame reads this memory
        hal_test::set_time_us(1000777);
        f.ahrs.ekf().set_enable(true);
        // Two lanes need two usable IMUs, and FakeSensors leaves the second one unused by default.
        // This has to be set before start(), as does the enable flag.
        f.sensors.set.gyro_count = f.sensors.set.accel_count = 2;
        f.sensors.imu[1].use_gyro = f.sensors.imu[1].use_accel = true;
        f.sensors.num_gps = 1;
        f.sensors.gps_fix[0].status = HK_AHRS_Sensors::GPS_NO_FIX;
        f.sensors.gps_fix[0].lag_ok = true;
        f.sensors.gps_fix[0].lag_s = 0.12f;
        f.start();
        // past the filter's start-up hold (5 s without a logger)
        f.step(300);
        NavEKF3 &ekf = f.ahrs.ekf();
        // An ASSERT, since the loop below dereferences core(0) and core(1).
        ASSERT_EQ(ekf.activeCores(), 2u);
        // The first false could be just the starting value; true and then false again show that
        // the word can be both given and withdrawn. No step() runs in between, so it must reach
        // the lanes within the call itself.
        for (bool stable : {false, true, false}) {
            f.ahrs.set_terrain_hgt_stable(stable);
            for (uint8_t i = 0; i < 2; i++) {
                EXPECT_EQ(NavEKF3_flow_test::stable(*ekf.core(i)), stable) << int(i);
            }
        }
    }
}

} // namespace
