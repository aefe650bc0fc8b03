// The mission on the booted vehicle: the MIS_ parameters, the mission's
// arming checks, the rewind at disarm outside Auto, the "@MISSION/" files
// and the SaveWP switch while disarmed.
#include "tests/scenario/VehicleFixture.hpp"

#include "filesystem/HK_Filesystem.hpp"

#include <fcntl.h>

namespace {

using trakon_test::texts;
using trakon_test::TrakonFixture;

// Each test installs an each_loop callback that works on the live mission from inside the running
// vehicle, while run() advances the clock and the checks after it read what the callback left
// behind. Because the callback fires over and over, a latch or step index limits its one-time
// work, and time gates hold that work back until 3 s or later.
class TrakonMission : public TrakonFixture {
protected:
    // The offset is added to the latitude in 1e-7 degrees, so 100 moves the item about 1.1 m
    // north.
    static HK_Mission::Mission_Command waypoint(int32_t north_1e7)
    {
        HK_Mission::Mission_Command c;
        c.id = 16;
        c.location =
            Location(-353632610 + north_1e7, 1491652300, 1000, Location::AltFrame::ABOVE_HOME);
        return c;
    }
    static HK_Mission::Mission_Command command(uint16_t id)
    {
        HK_Mission::Mission_Command c;
        c.id = id;
        return c;
    }
};

TEST_F(TrakonMission, RequiredItemsAreCheckedBeforeArming)
{
    // 65 is 1 + 64, two bits, so two items are required.
    defaults += "ARMING_MIS_ITEMS 65\n"; // land and RTL
    struct Step {
        uint32_t at_ms;
        uint16_t add_id; // 0: none
        bool land_missing, rtl_missing;
    };
    // Steps build on each other: the item added at 3500 ms is still stored at 4000 ms, when the
    // second addition satisfies both requirements.
    const Step steps[] = {
        {3000, 0, true, true},
        {3500, 21, false, true},
        {4000, 20, false, false},
    };
    size_t next = 0;
    each_loop = [&](Trakon &t) {
        // The bound is tested first, since steps[next] would read past the array once the third
        // step has run.
        if (next >= sizeof(steps) / sizeof(steps[0]) || HK_HAL::millis() < steps[next].at_ms) {
            return;
        }
        const Step &s = steps[next++];
        HK_Mission &m = t.missions.mission;
        if (m.num_commands() == 0) {
            HK_Mission::Mission_Command home = waypoint(0);
            ASSERT_TRUE(m.add_cmd(home));
        }
        if (s.add_id != 0) {
            HK_Mission::Mission_Command c = command(s.add_id);
            ASSERT_TRUE(m.add_cmd(c));
        }
        // Texts from the previous step would otherwise still match the searches below.
        texts().clear();
        (void)t.arming.pre_arm_checks(true);
        EXPECT_EQ(find_text("PreArm: Missing mission item: land") != nullptr, s.land_missing)
            << s.at_ms;
        EXPECT_EQ(find_text("PreArm: Missing mission item: RTL") != nullptr, s.rtl_missing)
            << s.at_ms;
    };
    run(4500000);
    // Without this, a step that never ran would pass unnoticed.
    EXPECT_EQ(next, 3u);
}

TEST_F(TrakonMission, DisarmingOutsideAutoRewindsTheMission)
{
    bool done = false;
    each_loop = [&](Trakon &t) {
        if (done || HK_HAL::millis() < 3000) {
            return;
        }
        // Set before the assertions, because a failing ASSERT returns from the callback and the
        // next loop would add the items again.
        done = true;
        HK_Mission &m = t.missions.mission;
        for (int32_t north : {0, 100, 200, 300}) {
            HK_Mission::Mission_Command c = waypoint(north);
            ASSERT_TRUE(m.add_cmd(c));
        }
        // The four items take indices 0 to 3, so 2 is partway through and a rewind is visible.
        ASSERT_TRUE(m.set_current_cmd(2));
        ASSERT_EQ(m.get_current_nav_index(), 2);
        ASSERT_TRUE(t.arming.arm(HK_Arming::Method::MAVLINK, false));
        ASSERT_TRUE(t.arming.disarm(HK_Arming::Method::MAVLINK, false));
        EXPECT_EQ(m.get_current_nav_index(), HK_Mission::NO_COMMAND) << "rewound in Manual";
    };
    run(3500000);
    EXPECT_TRUE(done);
}

TEST_F(TrakonMission, MissionFileServesTheStore)
{
    // -2 means not yet read; it differs from a -1 error return, so a failed read is not retried.
    int32_t read = -2;
    uint8_t header[10] = {};
    each_loop = [&](Trakon &t) {
        if (read != -2 || HK_HAL::millis() < 3000) {
            return;
        }
        for (int32_t north : {0, 100, 200}) {
            HK_Mission::Mission_Command c = waypoint(north);
            ASSERT_TRUE(t.missions.mission.add_cmd(c));
        }
        const int fd = HK::FS().open("@MISSION/mission.dat", O_RDONLY);
        ASSERT_GE(fd, 0);
        read = HK::FS().read(fd, header, sizeof(header));
        EXPECT_EQ(HK::FS().close(fd), 0);
    };
    run(3500000);
    ASSERT_EQ(read, 10);
    EXPECT_EQ(header[0], 0x3D);
    EXPECT_EQ(header[1], 0x76);
    // The count includes the item at index 0.
    EXPECT_EQ(header[8], 3) << "three items";
}

TEST_F(TrakonMission, SaveWaypointSwitchClearsWhileDisarmed)
{
    defaults += "RC7_OPTION 7\n";
    bool stored = false;
    // Overwritten every loop, so the final check sees the last count; 99 would show that the
    // callback never ran.
    uint16_t count_after = 99;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (!stored && now >= 3000) {
            stored = true;
            for (int32_t north : {0, 100}) {
                HK_Mission::Mission_Command c = waypoint(north);
                ASSERT_TRUE(t.missions.mission.add_cmd(c));
            }
        }
        // Index 6 is channel 7, the one given the option. It stays low until the items are stored,
        // so the move to 1900 is a real switch change with a mission to clear.
        sticks.us[6] = now >= 3500 ? 1900 : 1100;
        count_after = t.missions.mission.num_commands();
    };
    run(5000000);
    EXPECT_EQ(count_after, 0);
    EXPECT_NE(find_text("SaveWP: Mission cleared!"), nullptr);
}

} // namespace
