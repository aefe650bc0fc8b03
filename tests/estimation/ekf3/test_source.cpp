// The estimator's source sets: the defaults, switching sets, which
// velocity sources may be fused (with and without the all-sets option),
// the yaw source without a compass, and the pre-arm texts.
#include "estimation/HK_NavEKF_Source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Src = HK_NavEKF_Source;

// Pairs a source object with the sensor flags it consults. The constructor hands src the address
// of have, so a test can clear a flag later and the next call on src sees it; have is declared
// first and so outlives src.
struct SourceFixture {
    SourceFixture()
    {
        have.baro = have.compass = have.gps = true;
        src.set_sensors_override(&have);
    }
    // Sets a parameter of the group by name, e.g. "2_POSXY".
    void set(const char *name, float value)
    {
        // Names in the table carry no group prefix, and the entry of type HK_PARAM_NONE ends the
        // walk. An entry's offset counts bytes from the start of src, so the write lands in this
        // fixture's own object.
        for (const HK_Param::GroupInfo *g = Src::var_info; g->type != HK_PARAM_NONE; g++) {
            if (std::string(g->name) == name) {
                uint8_t *p = reinterpret_cast<uint8_t *>(&src) + g->offset;
                // The entry's type decides how the bytes are written. Anything that is not an int8
                // is taken as an int16, so only parameters of these two types may be named here.
                if (g->type == HK_PARAM_INT8) {
                    reinterpret_cast<HK_Int8 *>(p)->set(int8_t(value));
                } else {
                    reinterpret_cast<HK_Int16 *>(p)->set(int16_t(value));
                }
                return;
            }
        }
        // An unknown name fails the test instead of leaving a default in place unnoticed.
        ADD_FAILURE() << name;
    }
    std::string prearm(bool requires_position)
    {
        // Starts empty, so a refusal that writes no text returns "" and matches neither "ok" nor
        // an expected message.
        char msg[50] = "";
        const bool ok = src.pre_arm_check(requires_position, msg, sizeof(msg));
        return ok ? "ok" : msg;
    }
    Src::Sensors have;
    Src src;
};

TEST(NavEkfSource, DefaultsAreGpsBaroCompassThenBaroOnly)
{
    SourceFixture f;
    EXPECT_EQ(f.src.getPosXYSource(), Src::SourceXY::GPS);
    EXPECT_EQ(f.src.getVelXYSource(), Src::SourceXY::GPS);
    EXPECT_EQ(f.src.getPosZSource(), Src::SourceZ::BARO);
    EXPECT_EQ(f.src.getVelZSource(), Src::SourceZ::GPS);
    EXPECT_EQ(f.src.getYawSource(), Src::SourceYaw::COMPASS);
    EXPECT_TRUE(f.src.usingGPS());
    // Set indexes count from 0 while parameter names count from 1: index 1 is the set of the "2_"
    // parameters.
    for (uint8_t set = 1; set <= 2; set++) {
        f.src.setPosVelYawSourceSet(set);
        EXPECT_EQ(f.src.getPosVelYawSourceSetIndex(), set);
        EXPECT_EQ(f.src.getPosXYSource(), Src::SourceXY::NONE);
        EXPECT_EQ(f.src.getVelXYSource(), Src::SourceXY::NONE);
        EXPECT_EQ(f.src.getPosZSource(), Src::SourceZ::BARO);
        EXPECT_EQ(f.src.getVelZSource(), Src::SourceZ::NONE);
        EXPECT_EQ(f.src.getYawSource(), Src::SourceYaw::NONE);
        EXPECT_FALSE(f.src.usingGPS());
    }
    EXPECT_EQ(f.prearm(true), "ok");
}

TEST(NavEkfSource, ASetIndexPastTheLastChangesNothing)
{
    SourceFixture f;
    f.src.setPosVelYawSourceSet(1);
    // With three sets, 3 is the first index out of range and 255 the largest a uint8_t holds. The
    // index must stay at 1, not be clamped to 2.
    f.src.setPosVelYawSourceSet(3);
    f.src.setPosVelYawSourceSet(255);
    EXPECT_EQ(f.src.getPosVelYawSourceSetIndex(), 1u);
}

TEST(NavEkfSource, VelocitySourcesOfInactiveSetsCountOnlyWithTheOption)
{
    // The expected answers rest on the defaults, where only the first set names GPS as a velocity
    // source.
    struct Case {
        int options;
        uint8_t active;
        bool gps_velxy, gps_velz, have_velz;
    };
    const Case cases[] = {
        // options active  GPS XY  GPS Z   any Z
        {1, 0, true, true, true},
        {1, 1, true, true, true}, // set 2 active, GPS velocity of set 1
                                  // still fused
        {0, 0, true, true, true},
        {0, 1, false, false, false},
        {0, 2, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options * 10 + c.active);
        SourceFixture f;
        f.set("_OPTIONS", float(c.options));
        f.src.setPosVelYawSourceSet(c.active);
        EXPECT_EQ(f.src.useVelXYSource(Src::SourceXY::GPS), c.gps_velxy);
        EXPECT_EQ(f.src.useVelZSource(Src::SourceZ::GPS), c.gps_velz);
        EXPECT_EQ(f.src.haveVelZSource(), c.have_velz);
        // No set names optical flow, so the option must not make it usable either.
        EXPECT_FALSE(f.src.useVelXYSource(Src::SourceXY::OPTFLOW));
    }
}

TEST(NavEkfSource, CompassYawWithoutACompassIsNoYaw)
{
    SourceFixture f;
    // The yaw parameter still selects the compass; only the availability flag changes the answer.
    f.have.compass = false;
    EXPECT_EQ(f.src.getYawSource(), Src::SourceYaw::NONE);
    f.set("1_YAW", 8);
    EXPECT_EQ(f.src.getYawSource(), Src::SourceYaw::GSF);
    // With position and velocity sources cleared, the yaw source alone must keep usingGPS() true.
    f.set("1_POSXY", 0);
    f.set("1_VELXY", 0);
    f.set("1_VELZ", 0);
    EXPECT_TRUE(f.src.usingGPS()); // the GSF needs GPS velocity
}

TEST(NavEkfSource, WhichFeaturesAnySetEnables)
{
    SourceFixture f;
    EXPECT_FALSE(f.src.ext_nav_enabled());
    EXPECT_FALSE(f.src.wheel_encoder_enabled());
    EXPECT_FALSE(f.src.gps_yaw_enabled());
    // Set 1 stays active throughout, so these values in sets 2 and 3 show that the checks look at
    // every set.
    f.set("3_VELZ", 6);
    f.set("2_VELXY", 7);
    f.set("3_YAW", 3);
    EXPECT_TRUE(f.src.ext_nav_enabled());
    EXPECT_TRUE(f.src.wheel_encoder_enabled());
    EXPECT_TRUE(f.src.gps_yaw_enabled());
}

TEST(NavEkfSource, PreArmNamesTheFirstBadFieldOrTheMissingSensor)
{
    struct Case {
        const char *param;
        float value;
        bool requires_position;
        bool no_gps;
        const char *expected;
    };
    const Case cases[] = {
        {"2_POSXY", 5, true, false, "Check EK3_SRC2_POSXY"},
        {"2_POSXY", 5, false, false, "ok"}, // positions checked only when required
        {"3_VELXY", 4, true, false, "Check EK3_SRC3_VELXY"},
        {"1_POSZ", 5, true, false, "Check EK3_SRC1_POSZ"},
        {"2_VELZ", 1, true, false, "Check EK3_SRC2_VELZ"},
        {"1_YAW", 4, false, false, "Check EK3_SRC1_YAW"},
        {"1_YAW", 7, true, false, "Check EK3_SRC1_YAW"},
        {"2_POSXY", 4, true, false, "EK3 sources require Beacon"},
        {"2_VELXY", 5, true, false, "EK3 sources require OpticalFlow"},
        {"3_POSZ", 2, true, false, "EK3 sources require RangeFinder"},
        {"2_POSZ", 6, true, false, "EK3 sources require VisualOdom"},
        {"3_VELXY", 7, true, false, "EK3 sources require WheelEncoder"},
        {"1_YAW", 8, true, true, "EK3 sources require GPS"},
        {"1_YAW", 2, false, true, "ok"}, // GPS yaw itself needs nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        SourceFixture f;
        f.set(c.param, c.value);
        // The defaults of set 1 use GPS for position and velocity. Clearing them leaves the yaw
        // source as the only possible reason for a GPS message.
        if (c.no_gps) {
            f.have.gps = false;
            f.set("1_POSXY", 0);
            f.set("1_VELXY", 0);
            f.set("1_VELZ", 0);
        }
        EXPECT_EQ(f.prearm(c.requires_position), c.expected);
    }
}

TEST(NavEkfSource, RequirementsAreCheckedInOrderBaroFirst)
{
    SourceFixture f;
    // Two sensors are missing at once, so the text shows which is checked first; the compass is
    // named only after the baro is back.
    f.have.baro = false;
    f.have.compass = false;
    f.set("1_YAW", 3); // needs the compass
    EXPECT_EQ(f.prearm(true), "EK3 sources require Baro");
    f.have.baro = true;
    EXPECT_EQ(f.prearm(true), "EK3 sources require Compass");
}

} // namespace
