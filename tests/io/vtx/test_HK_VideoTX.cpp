// The video transmitter's settings: power levels at start-up, the
// six-position power switch, pit mode by options and arming.
#include <gtest/gtest.h>

#include "io/vtx/HK_VideoTX.hpp"

namespace {

TEST(HK_VideoTX, StartUpPowerSnapsToALevel)
{
    const struct {
        int16_t configured, booted;
    } cases[] = {
        {0, 0},     {25, 25},     {200, 200},   {300, 200}, // between 200 and 400: the lower
        {999, 800}, {1000, 1000}, {1500, 1000},             // above every level: the strongest
        {-5, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configured);
        HK_VideoTX vtx;
        vtx.params().power_mw.set(c.configured);
        vtx.init();
        EXPECT_EQ(vtx.params().power_mw.get(), c.booted);
        EXPECT_EQ(HK_VideoTX::power_levels[vtx.current_power_index()].mw, uint16_t(c.booted));
    }
}

TEST(HK_VideoTX, SwitchPositionsSpreadOverTheOfferedLevels)
{
    // 800 mW: eight levels offered (0, 25, 100, 200, 400, 500, 600, 800);
    // position p picks round((p + 1) * 8 / 6 - 1).
    const int16_t expected_800[6] = {-1, 100, 200, 400, 600, 800};
    // 100 mW: three levels (0, 25, 100): round((p + 1) / 2 - 1).
    const int16_t expected_100[6] = {-1, -1, 25, 25, 100, 100};
    const struct {
        int16_t max_power;
        const int16_t *expected; // -1: pit mode at the previous power
    } cases[] = {{800, expected_800}, {100, expected_100}};
    for (const auto &c : cases) {
        for (int8_t p = 0; p < 6; p++) {
            SCOPED_TRACE(testing::Message() << "max " << c.max_power << " position " << int(p));
            HK_VideoTX vtx;
            vtx.params().enabled.set(1);
            vtx.params().power_mw.set(25);
            vtx.params().max_power_mw.set(c.max_power);
            vtx.init();
            vtx.change_power(p, false);
            if (c.expected[p] < 0) {
                EXPECT_TRUE(vtx.pitmode());
                EXPECT_EQ(vtx.params().power_mw.get(), 25);
            } else {
                EXPECT_FALSE(vtx.pitmode());
                EXPECT_EQ(vtx.params().power_mw.get(), c.expected[p]);
            }
        }
    }
}

TEST(HK_VideoTX, PitModeOnlyWhileDisarmedAndSwitchNeedsEnable)
{
    HK_VideoTX vtx;
    vtx.params().power_mw.set(200);
    vtx.init();
    vtx.change_power(5, false); // not enabled: nothing
    EXPECT_EQ(vtx.params().power_mw.get(), 200);

    vtx.params().enabled.set(1);
    vtx.change_power(0, true); // armed: no pit mode
    EXPECT_FALSE(vtx.pitmode());
    vtx.change_power(0, false);
    EXPECT_TRUE(vtx.pitmode());
    vtx.change_power(3, false); // a real power leaves pit mode
    EXPECT_FALSE(vtx.pitmode());
    EXPECT_EQ(vtx.params().power_mw.get(), 400);

    // No level at or below the limit: the switch does nothing.
    vtx.params().max_power_mw.set(-1);
    vtx.change_power(5, false);
    EXPECT_EQ(vtx.params().power_mw.get(), 400);
}

TEST(HK_VideoTX, OptionsMovePitModeWithArming)
{
    const struct {
        int16_t options;
        bool armed, pit;
    } cases[] = {
        {HK_VideoTX::OPT_PITMODE_WHEN_DISARMED, false, true},
        {HK_VideoTX::OPT_PITMODE_WHEN_DISARMED | HK_VideoTX::OPT_PITMODE, true, false},
        {HK_VideoTX::OPT_PITMODE_UNTIL_ARM | HK_VideoTX::OPT_PITMODE, true, false},
        {HK_VideoTX::OPT_PITMODE_UNTIL_ARM, false, false}, // not set again once armed
        {HK_VideoTX::OPT_PITMODE, true, true},             // plain pit mode stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.options << " armed " << c.armed);
        HK_VideoTX vtx;
        vtx.params().enabled.set(1);
        vtx.params().options.set(c.options);
        vtx.init();
        vtx.update(c.armed);
        EXPECT_EQ(vtx.pitmode(), c.pit);
    }
}

TEST(HK_VideoTX, UnavailablePowerGoesBackToTheCurrentLevel)
{
    HK_VideoTX vtx;
    vtx.params().enabled.set(1);
    vtx.params().power_mw.set(400);
    vtx.init();
    vtx.params().power_mw.set(450); // no such level
    vtx.update(false);
    EXPECT_EQ(vtx.params().power_mw.get(), 400);
    vtx.params().power_mw.set(600); // a level: taken
    vtx.update(false);
    EXPECT_EQ(vtx.params().power_mw.get(), 600);
    EXPECT_EQ(vtx.find_current_power(), 6);
}

} // namespace
