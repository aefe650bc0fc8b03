// Home and its restore after a watchdog reset, trim, the height datum, and
// the health, consistency and pre-arm checks against a filter standing in
// with a chosen state.
#include "tests/estimation/AhrsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using estimation_test::AhrsFixture;
using estimation_test::count_texts;

constexpr float DEG = float(M_PI) / 180.0f;

// Latitude and longitude are in units of 1e-7 degree and altitude in centimetres, so
// home_at(-350000000, 1490000000, 58000) is 35 S, 149 E at 580 m.
Location home_at(int32_t lat, int32_t lng, int32_t alt_cm)
{
    return Location(lat, lng, alt_cm, Location::AltFrame::ABSOLUTE);
}

// Each case gets its own fixture, so a home accepted in one cannot make home_is_set() true in the
// next.
TEST(AhrsHome, RefusesAnUnsetOrOutOfRangeHome)
{
    struct Case {
        const char *what;
        Location loc;
        bool accepted;
    };
    // Only all three values at zero count as unset: (0, 0, 0) is refused, while (0, 0, 100) is a
    // real place 1 m up and is accepted. 900001000 is 90.0001 degrees, just past the limit.
    const Case CASES[] = {
        {"all zero", home_at(0, 0, 0), false},
        {"latitude beyond 90", home_at(900001000, 1490000000, 58000), false},
        {"longitude beyond 180", home_at(-350000000, 1800001000, 58000), false},
        {"valid", home_at(-350000000, 1490000000, 58000), true},
        {"on the equator and meridian", home_at(0, 0, 100), true},
    };
    for (const Case &c : CASES) {
        AhrsFixture f(0);
        EXPECT_EQ(f.ahrs.set_home(c.loc), c.accepted) << c.what;
        EXPECT_EQ(f.ahrs.home_is_set(), c.accepted) << c.what;
    }
}

TEST(AhrsHome, KeepsTheAbsoluteAltitudeForAWatchdogRestore)
{
    AhrsFixture f(0);
    f.ahrs.init();
    // The first home must be in place before the second, whose altitude is given relative to it:
    // 58000 + 500 = 58500 cm.
    ASSERT_TRUE(f.ahrs.set_home(home_at(-350000000, 1490000000, 58000)));
    // A new home given 5 m above the old one.
    const Location above(-350001000, 1490002000, 500, Location::AltFrame::ABOVE_HOME);
    ASSERT_TRUE(f.ahrs.set_home(above));
    const HK_HAL::Util::PersistentData &pd = hal_test::drivers().util.persistent_data;
    // The stored record has to follow the latest home and hold the converted altitude. The bare
    // 500 would mean nothing after a reset, when the home it was relative to is gone.
    EXPECT_EQ(pd.home_lat, -350001000);
    EXPECT_EQ(pd.home_lon, 1490002000);
    EXPECT_EQ(pd.home_alt_cm, 58500);
    EXPECT_EQ(f.ahrs.get_home().alt, 58500);
    EXPECT_FALSE(f.ahrs.get_home().relative_alt);
}

TEST(AhrsHome, AWatchdogRestoreSetsAndLocksHomeBeforeTheFirstUpdateEnds)
{
    AhrsFixture f(0);
    // The reset flag and the stored home are put in place before start(). Home is still unset
    // after start(), and the first step() restores it.
    hal_test::drivers().util.watchdog_reset = true;
    HK_HAL::Util::PersistentData &pd = hal_test::drivers().util.last_persistent_data;
    pd.home_lat = -350000000;
    pd.home_lon = 1490000000;
    pd.home_alt_cm = 58123;
    f.start();
    EXPECT_FALSE(f.ahrs.home_is_set());
    f.step();
    EXPECT_TRUE(f.ahrs.home_is_set());
    EXPECT_TRUE(f.ahrs.home_is_locked());
    EXPECT_EQ(f.ahrs.get_home().lat, -350000000);
    EXPECT_EQ(f.ahrs.get_home().lng, 1490000000);
    EXPECT_EQ(f.ahrs.get_home().alt, 58123);
    // Ten more steps must not restore home again, so the text stays at one.
    f.step(10);
    EXPECT_EQ(count_texts("Restored watchdog home"), 1U);
}

TEST(AhrsHome, NoRestoreWithoutAWatchdogResetOrAStoredHome)
{
    // Each pass leaves out one condition. Without a watchdog reset a latitude is stored but must
    // be ignored; with one, only an altitude of 100 cm is stored, which does not count as a home.
    for (bool watchdog : {false, true}) {
        AhrsFixture f(0);
        hal_test::drivers().util.watchdog_reset = watchdog;
        HK_HAL::Util::PersistentData &pd = hal_test::drivers().util.last_persistent_data;
        pd.home_alt_cm = 100; // no latitude or longitude: nothing stored
        pd.home_lat = watchdog ? 0 : -350000000;
        f.start();
        f.step();
        EXPECT_FALSE(f.ahrs.home_is_set()) << watchdog;
        EXPECT_EQ(count_texts("Restored watchdog home"), 0U) << watchdog;
    }
}

TEST(AhrsTrim, IsLimitedToTenDegrees)
{
    struct Case {
        Vector3<float> asked, stored;
    };
    // The limit is 10 degrees, 0.17453292 rad. An angle of 0.3 rad, about 17 degrees, is cut to it
    // with its sign kept, while 0.1 rad and a value exactly at the limit pass unchanged.
    const Case CASES[] = {
        {{0.3f, 0.0f, 0.0f}, {0.17453292f, 0.0f, 0.0f}},
        {{-0.3f, 0.1f, -0.17453292f}, {-0.17453292f, 0.1f, -0.17453292f}},
    };
    for (const Case &c : CASES) {
        AhrsFixture f(0);
        f.ahrs.set_trim(c.asked);
        EXPECT_FLOAT_EQ(f.ahrs.get_trim().x, c.stored.x);
        EXPECT_FLOAT_EQ(f.ahrs.get_trim().y, c.stored.y);
        EXPECT_FLOAT_EQ(f.ahrs.get_trim().z, c.stored.z);
        // Reads the value back from the parameter store, so the limited trim and not the requested
        // one is what gets saved.
        EXPECT_FLOAT_EQ(mainloop_test::ParamStore::stored(f.ahrs._trim).x, c.stored.x);
    }
}

// A filter standing in with one core at a chosen attitude, and a chosen
// answer to the height-datum reset.
class OneCoreEkf : public NavEKF3 {
public:
    QuaternionT<float> core_attitude;
    bool datum_reset_ok = true;
    uint8_t activeCores() const override { return 1; }
    // Gives the same attitude for whatever core index is asked; with activeCores() at 1 there is
    // one core to compare.
    void getQuaternionBodyToNED(int8_t core, QuaternionT<float> &q) const override
    {
        (void)core;
        q = core_attitude;
    }
    bool resetHeightDatum() override { return datum_reset_ok; }
};

TEST(AhrsConsistency, ACoreFifteenDegreesOffInRollFails)
{
    AhrsFixture f(3);
    OneCoreEkf ekf;
    ekf.core_attitude.from_euler(15.0f * DEG, 0.0f, 0.0f);
    // The AHRS works on the test's own object through this pointer, so a later change to ekf's
    // fields shows at the next call that reads them.
    f.ahrs.set_ekf(&ekf);
    f.start();
    f.step();
    char msg[60] = {};
    EXPECT_FALSE(f.ahrs.attitudes_consistent(msg, sizeof(msg)));
    EXPECT_STREQ(msg, "EKF3 Roll/Pitch inconsistent 15 deg. Wait or reboot");
    // Within 10 degrees it passes.
    ekf.core_attitude.from_euler(8.0f * DEG, 0.0f, 0.0f);
    // No step() is needed after the attitude changes: the check asks the filter for its quaternion
    // when called, and 8 degrees is within the limit.
    EXPECT_TRUE(f.ahrs.attitudes_consistent(msg, sizeof(msg)));
    // ekf is declared after f and so is destroyed before it. Clearing the pointer keeps the AHRS
    // from holding a dead filter during its own teardown.
    f.ahrs.set_ekf(nullptr);
}

TEST(AhrsHeightDatum, TypeZeroResetsTheFilterButAnswersFalse)
{
    for (int8_t type : {0, 3}) {
        AhrsFixture f(type);
        OneCoreEkf ekf;
        f.ahrs.set_ekf(&ekf);
        EXPECT_EQ(f.ahrs.resetHeightDatum(), type == 3) << int(type);
        f.ahrs.set_ekf(nullptr);
    }
}

TEST(AhrsPreArm, TextsOfTheConfiguredEstimator)
{
    struct Case {
        int8_t type;
        bool passes;
        const char *text;
    };
    static const Case CASES[] = {
        {0, true, ""},
        {3, false, "EKF3 not started"},
    };
    for (const Case &c : CASES) {
        AhrsFixture f(c.type);
        f.start();
        f.step(10);
        // Starts empty so that the passing case can be compared with "": a check that passes must
        // leave the buffer without text.
        char msg[60] = {};
        // One expected value serves the pre-arm check, healthy() and initialised(), since the
        // three have to agree for each configured type.
        EXPECT_EQ(f.ahrs.pre_arm_check(false, msg, sizeof(msg)), c.passes) << int(c.type);
        EXPECT_STREQ(msg, c.text) << int(c.type);
        EXPECT_EQ(f.ahrs.healthy(), c.passes) << int(c.type);
        EXPECT_EQ(f.ahrs.initialised(), c.passes) << int(c.type);
    }
}

} // namespace

namespace {

// A filter standing in with a chosen health, position and last reset.
class PositionEkf : public NavEKF3 {
public:
    bool is_healthy = true;
    Vector2<float> pos_ne;
    uint32_t reset_ms = 0;
    Vector2<float> reset_delta;
    // Starting succeeds at once and updating does nothing, so the filter's state changes only when
    // the test writes its fields.
    bool InitialiseFilter() override { return true; }
    void UpdateFilter() override {}
    bool healthy() const override { return is_healthy; }
    uint16_t getFilterFaults() const override { return 0; }
    // Reports attitude, velocity, absolute position and GPS use together, whatever is_healthy
    // says. The test therefore moves the AHRS off this filter through healthy() alone.
    uint32_t getFilterStatus() const override
    {
        return NavEKF3::STATUS_ATTITUDE | NavEKF3::STATUS_HORIZ_VEL | NavEKF3::STATUS_VERT_VEL |
               NavEKF3::STATUS_HORIZ_POS_ABS | NavEKF3::STATUS_VERT_POS | NavEKF3::STATUS_USING_GPS;
    }
    bool getPosNE(Vector2<float> &p) const override
    {
        p = pos_ne;
        return true;
    }
    uint32_t getLastPosNorthEastReset(Vector2<float> &d) const override
    {
        d = reset_delta;
        return reset_ms;
    }
};

// A change of the active estimator steps the position the controllers
// see: it is reported as a north/east reset (new minus old position, at
// the time of the change), until the active filter resets after it.
TEST(AhrsPositionReset, AChangeOfEstimatorIsReportedAsAReset)
{
    AhrsFixture f(3);
    PositionEkf ekf;
    f.ahrs.set_ekf(&ekf);
    f.start();
    // GPS at home: the DCM's position is the origin
    f.sensors.num_gps = 1;
    HK_AHRS_Sensors::Gps &g = f.sensors.gps_fix[0];
    g.status = HK_AHRS_Sensors::GPS_FIX_3D;
    g.num_sats = 10;
    g.location = home_at(-350000000, 1490000000, 58000);
    g.last_fix_ms = HK_HAL::millis();
    // Home is set to the fix's own location, which makes the DCM's north/east position (0, 0) and
    // the expected steps plain differences from pos_ne.
    ASSERT_TRUE(f.ahrs.set_home(g.location));
    ekf.pos_ne = Vector2<float>(2.0f, -3.0f);
    ekf.reset_ms = 500; // a reset of its own long ago
    ekf.reset_delta = Vector2<float>(0.5f, 0.5f);
    f.step(200);
    ASSERT_EQ(f.ahrs.active_EKF_type(), HK_AHRS::EKF_TYPE3);
    Vector2<float> d;
    // The time reported once the filter is active is the baseline; each later change must be
    // reported with a later time.
    const uint32_t first = f.ahrs.getLastPosNorthEastReset(d);

    struct Stage {
        const char *what;
        bool ekf_healthy;
        uint8_t active;
        float dn, de; // expected step, m
    };
    // Each step is new minus old: (0, 0) - (2, -3) = (-2, 3) on leaving the filter, and (2, -3) -
    // (0, 0) = (2, -3) on returning.
    const Stage stages[] = {
        {"to the DCM: from the filter's (2, -3) to the origin", false, HK_AHRS::EKF_TYPE_NONE,
         -2.0f, 3.0f},
        {"back to the filter", true, HK_AHRS::EKF_TYPE3, 2.0f, -3.0f},
    };
    uint32_t last = first;
    for (const Stage &s : stages) {
        SCOPED_TRACE(s.what);
        ekf.is_healthy = s.ekf_healthy;
        f.step(5);
        // Renews the fix time after the steps, so the GPS does not grow stale as the stages
        // advance the clock.
        g.last_fix_ms = HK_HAL::millis();
        ASSERT_EQ(f.ahrs.active_EKF_type(), s.active);
        const uint32_t t = f.ahrs.getLastPosNorthEastReset(d);
        // Strictly later, because a consumer recognises a new reset by its changed time.
        EXPECT_GT(t, last);
        EXPECT_NEAR(d.x, s.dn, 1e-3f);
        EXPECT_NEAR(d.y, s.de, 1e-3f);
        last = t;
    }
    // the filter's own reset after the change wins again
    f.step(5);
    // The steps before this move the clock past the last change of estimator, so the filter's own
    // reset is the more recent and its delta of (1, 0) is the one returned.
    ekf.reset_ms = HK_HAL::millis();
    ekf.reset_delta = Vector2<float>(1.0f, 0.0f);
    EXPECT_EQ(f.ahrs.getLastPosNorthEastReset(d), ekf.reset_ms);
    EXPECT_FLOAT_EQ(d.x, 1.0f);
    f.ahrs.set_ekf(nullptr);
}

} // namespace
