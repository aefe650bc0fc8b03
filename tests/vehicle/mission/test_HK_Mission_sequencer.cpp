// The mission sequencer through a fake set of vehicle callbacks: the order
// in which commands start, jumps and their counters, jump tags, commands
// after the last waypoint, set_current_cmd, resume with a rewind along the
// driven path, and the change detector.
#include "tests/vehicle/mission/MissionTestHal.hpp"

#include "vehicle/mission/HK_Mission.hpp"
#include "vehicle/mission/HK_Mission_ChangeDetector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using mission_test::world;
using Cmd = HK_Mission::Mission_Command;

// All positions in these tests are offsets in latitude from this point, in 1e-7 degree. The
// longitude never varies, so each leg runs due north or south.
constexpr int32_t LAT0 = -353632610;
constexpr int32_t LNG0 = 1491652300;
// 1e-7 degree of latitude per metre north.
constexpr float LAT_PER_M = 89.83205f;

// Records what the sequencer hands over; verifies as told.
struct FakeCallbacks : HK_Mission::Callbacks {
    std::vector<uint16_t> started; // item indices
    // The index alone cannot tell a rewind from the item whose index it carries, so the whole
    // command is kept and its location can be checked.
    std::vector<Cmd> started_cmds;
    // While this is true, each update finishes the current waypoint; a test sets it to false to
    // hold the mission on one item.
    bool verify = true;
    bool accept = true;
    int completions = 0;
    bool start_command(const Cmd &cmd) override
    {
        started.push_back(cmd.index);
        started_cmds.push_back(cmd);
        return accept;
    }
    bool verify_command(const Cmd &) override { return verify; }
    void mission_complete() override { completions++; }
};

// The offset is truncated to whole units: wp(10) gives int32_t(898.32) = 898, so the latitude
// becomes -353631712. One unit is about 1.1 cm, and distances read back from a location need that
// much tolerance.
Cmd wp(float north_m)
{
    Cmd c;
    c.id = 16;
    c.location =
        Location(LAT0 + int32_t(north_m * LAT_PER_M), LNG0, 1000, Location::AltFrame::ABOVE_HOME);
    return c;
}

// The repeat count is stored as unsigned, so -1 goes in as 65535, the same 16 bits; the unlimited
// jump relies on this.
Cmd jump(uint16_t target, int16_t repeat)
{
    Cmd c;
    c.id = 177;
    c.set_u16(0, target);
    c.set_u16(2, uint16_t(repeat));
    return c;
}

Cmd do_cmd(uint16_t id, uint16_t p1 = 0)
{
    Cmd c;
    c.id = id;
    c.p1 = p1;
    return c;
}

// Builds both kinds of tag item, as they share one layout: 600 marks a place with the value, 601
// jumps to the place carrying it. The repeat count matters to 601 only.
Cmd tag(uint16_t id, uint16_t value, int16_t repeat = 0)
{
    Cmd c;
    c.id = id;
    c.set_u16(0, value);
    c.set_u16(2, uint16_t(repeat));
    return c;
}

// Tests with a table of cases call TearDown and then SetUp by hand to get a new mission for each
// case; the pair must stay together, as TearDown leaves the pointer dangling. Neither of them
// touches the vehicle member, so such a loop also has to clear its records itself.
struct SequencerFixture : ::testing::Test {
    mission_test::FakeMissionServices services;
    FakeCallbacks vehicle;
    HK_Mission *mission = nullptr;

    void SetUp() override
    {
        world().reset();
        mission = new HK_Mission(services);
        mission->init();
        mission->set_callbacks(&vehicle);
    }
    void TearDown() override { delete mission; }

    // Home, then the items.
    void store(std::vector<Cmd> items)
    {
        // With home in slot 0, the first entry of a test's list becomes item 1, and the expected
        // indices count from there. The list is taken by value, so the caller's table stays as it
        // was.
        items.insert(items.begin(), wp(0));
        for (Cmd &c : items) {
            ASSERT_TRUE(mission->add_cmd(c));
        }
    }

    // Runs updates until the mission completes (or n updates).
    void run(int n = 100)
    {
        // The bound on the count keeps a mission with an endless jump from hanging the test.
        for (int i = 0; i < n && mission->state() == HK_Mission::MISSION_RUNNING; i++) {
            mission->update();
        }
    }

    bool said(const std::string &text) const
    {
        return std::find(world().texts.begin(), world().texts.end(), text) != world().texts.end();
    }
};

TEST_F(SequencerFixture, CommandsStartInMissionOrderThroughJumps)
{
    struct Case {
        const char *what;
        std::vector<Cmd> items;
        std::vector<uint16_t> started;
        std::vector<std::string> texts;
    };
    // Items 601 and 177 are resolved by the sequencer and never appear in the started list, while
    // tag 600 does. In the second case item 3 is the jump: items 1 and 2 run once, its two repeats
    // run them twice more, and then item 4 follows.
    const std::vector<Case> cases = {
        {"plain waypoints",
         {wp(10), wp(20), wp(30)},
         {1, 2, 3},
         {"Mission: 1 WP", "Mission: 3 WP"}},
        {"jump repeated twice runs its target three times",
         {wp(10), wp(20), jump(1, 2), wp(30)},
         {1, 2, 1, 2, 1, 2, 4},
         {"Mission: 3 Jump 1/2", "Mission: 3 Jump 2/2"}},
        {"jump to item 0 ends the mission", {wp(10), jump(0, 1), wp(30)}, {1}, {}},
        {"jump past the end ends the mission", {wp(10), jump(9, 1), wp(30)}, {1}, {}},
        {"do command after the last waypoint",
         {wp(10), do_cmd(178)},
         {1, 2},
         {"Mission: 2 ChangeSpeed"}},
        {"do commands start with the waypoint before them",
         {do_cmd(178), wp(10), do_cmd(112), wp(20)},
         {1, 2, 3, 4},
         {}},
        {"jump tag and a jump to it",
         {wp(10), tag(600, 7), wp(20), tag(601, 7, 1), wp(30)},
         {1, 2, 3, 2, 3, 5},
         {"Mission: 2 Tag 0", "Mission: 4 Jump 1/1"}},
        {"jump to a tag nobody carries ends the mission",
         {wp(10), tag(601, 9, 1), wp(30)},
         {1},
         {}},
    };
    for (const Case &c : cases) {
        // Frees the mission made by the framework's own SetUp or by the case before; calling SetUp
        // alone would leak it.
        TearDown();
        SetUp();
        store(c.items);
        mission->start();
        run();
        EXPECT_EQ(mission->state(), HK_Mission::MISSION_COMPLETE) << c.what;
        EXPECT_EQ(vehicle.completions, 1) << c.what;
        EXPECT_EQ(vehicle.started, c.started) << c.what;
        for (const std::string &t : c.texts) {
            EXPECT_TRUE(said(t)) << c.what << ": " << t;
        }
        // Assigned in place, so the address given to set_callbacks stays valid. Without this the
        // completion count of the next case would start at 1.
        vehicle = FakeCallbacks();
    }
}

TEST_F(SequencerFixture, UnlimitedJumpLoopsAndReportsItsRuns)
{
    store({wp(10), wp(20), jump(1, -1)});
    mission->start();
    // The jump comes up after every second waypoint, so 21 updates pass it about ten times, enough
    // for the report of run 9 checked below.
    run(21); // each update finishes one waypoint
    EXPECT_EQ(mission->state(), HK_Mission::MISSION_RUNNING);
    ASSERT_GE(vehicle.started.size(), 20u);
    for (size_t i = 0; i < vehicle.started.size(); i++) {
        EXPECT_EQ(vehicle.started[i], i % 2 == 0 ? 1 : 2) << i;
    }
    // The first run claims the jump's counter silently; later runs report.
    EXPECT_FALSE(said("Mission: 3 Jump 1/unlimited"));
    EXPECT_TRUE(said("Mission: 3 Jump 2/unlimited"));
    EXPECT_TRUE(said("Mission: 3 Jump 9/unlimited"));
}

TEST_F(SequencerFixture, MutualJumpsEndALookAhead)
{
    store({wp(10), jump(3, -1), jump(2, -1), wp(20)});
    Cmd next;
    // The search includes the index it is given: item 1 is a waypoint and is returned itself.
    EXPECT_TRUE(mission->get_next_nav_cmd(1, next));
    EXPECT_EQ(next.index, 1);
    // Items 2 and 3 jump to each other without limit, so the search has to give up and report
    // failure; item 4 is never reached.
    EXPECT_FALSE(mission->get_next_nav_cmd(2, next));
}

TEST_F(SequencerFixture, CommandsTheStoreRunsItself)
{
    struct Case {
        Cmd cmd;
        bool goes_to_vehicle;
    };
    const Case cases[] = {
        {do_cmd(215, 10), false}, // repeat distance
        {do_cmd(181), false},     // relay: no events object here
        {do_cmd(203), false},     // camera
        {do_cmd(208), false},     // parachute
        {do_cmd(1000), false},    // gimbal
        {do_cmd(178), true},      // change speed: the vehicle's
        {tag(600, 3), true},      // jump tag: recorded, then the vehicle's
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        store({c.cmd, wp(10)});
        mission->start();
        // Looks for index 1 alone, since the waypoint at item 2 is handed to the vehicle in every
        // case and would hide the difference.
        const bool to_vehicle =
            std::find(vehicle.started.begin(), vehicle.started.end(), 1) != vehicle.started.end();
        EXPECT_EQ(to_vehicle, c.goes_to_vehicle) << c.cmd.id;
        vehicle = FakeCallbacks();
    }
    TearDown();
    SetUp();
    store({do_cmd(215, 10), wp(10)});
    mission->start();
    EXPECT_EQ(mission->repeat_distance_m(), 10);
    EXPECT_TRUE(said("Resume repeat dist set to 10 m"));
}

TEST_F(SequencerFixture, SetCurrentWhileStoppedPicksWithoutStarting)
{
    store({wp(10), do_cmd(178), wp(20), wp(30)});
    // Home and four items take indices 0 to 4, so 5 is the first one outside.
    EXPECT_FALSE(mission->set_current_cmd(5)) << "beyond the mission";
    ASSERT_TRUE(mission->set_current_cmd(2));
    EXPECT_EQ(mission->state(), HK_Mission::MISSION_STOPPED);
    // Item 2 is a do command, so it becomes the current do command and the search goes on to item
    // 3 for the waypoint.
    EXPECT_EQ(mission->get_current_nav_index(), 3);
    EXPECT_EQ(mission->get_current_do_index(), 2);
    EXPECT_TRUE(vehicle.started.empty());
    // Resuming starts from there.
    mission->resume();
    EXPECT_EQ(mission->state(), HK_Mission::MISSION_RUNNING);
    ASSERT_FALSE(vehicle.started.empty());
    // The do command that was picked starts first, ahead of waypoint 3.
    EXPECT_EQ(vehicle.started.front(), 2);
}

TEST_F(SequencerFixture, SetCurrentWhileRunningAndJumpToTag)
{
    store({wp(10), wp(20), tag(600, 4), wp(30)});
    mission->start();
    // Unlike in the stopped state, the chosen item is started at once.
    ASSERT_TRUE(mission->set_current_cmd(2));
    EXPECT_EQ(vehicle.started.back(), 2);
    EXPECT_TRUE(mission->jump_to_tag(4));
    EXPECT_EQ(vehicle.started.back(), 4) << "the tag and then its waypoint";
    EXPECT_FALSE(mission->jump_to_tag(5));
    // Home alone: nothing to set.
    TearDown();
    SetUp();
    store({});
    EXPECT_FALSE(mission->set_current_cmd(0));
}

TEST_F(SequencerFixture, RestartOrResume)
{
    struct Case {
        int8_t restart;
        bool force;
        uint16_t first;
    };
    // Each case is interrupted at item 2. Restart 1 goes back to item 1 unless the forced resume
    // overrules it, which gives 2 again.
    const Case cases[] = {{0, false, 2}, {1, false, 1}, {1, true, 2}};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        store({wp(10), wp(20), wp(30)});
        mission->params().restart.set(c.restart);
        mission->start();
        run(1); // on to item 2
        mission->stop();
        // Drops what start() and run() recorded, so the front entry is the first command after the
        // restart or resume.
        vehicle.started.clear();
        mission->set_force_resume(c.force);
        mission->start_or_resume();
        ASSERT_FALSE(vehicle.started.empty());
        EXPECT_EQ(vehicle.started.front(), c.first) << int(c.restart) << c.force;
    }
}

TEST_F(SequencerFixture, ResumeReturnsAlongTheDrivenPath)
{
    // A straight line north: the repeat distance is set by the mission.
    store({do_cmd(215, 10), wp(0), wp(50), wp(100)});
    mission->start();
    run(2); // items 2 and 3 passed, driving to item 4
    ASSERT_EQ(mission->get_current_nav_index(), 4);
    ASSERT_EQ(mission->repeat_distance_m(), 10);
    // Left the path 20 m past item 3 (70 m north).
    services.have_position = true;
    services.position = wp(70).location;
    // Item 4 must stay unfinished through the update, so that it is the one stop() interrupts.
    vehicle.verify = false;
    mission->update();
    mission->stop();

    vehicle.started_cmds.clear();
    mission->resume();
    // Only the rewind may be out at this point; item 4 has to wait until the vehicle is back on
    // the path.
    ASSERT_EQ(vehicle.started_cmds.size(), 1u);
    const Cmd &rewind = vehicle.started_cmds[0];
    // The rewind carries the index of the item that begins the leg, though its location is not
    // that item's 50 m.
    EXPECT_EQ(rewind.index, 3);
    // 10 m back from 70 m north along the leg from item 3 (50 m).
    const float north_m = float(rewind.location.lat - LAT0) / LAT_PER_M;
    EXPECT_NEAR(north_m, 60.0f, 0.1f);
    EXPECT_EQ(rewind.location.lng, LNG0);

    vehicle.verify = true;
    mission->update();
    EXPECT_TRUE(said("Mission: Returned to interrupted WP"));
    // Finishing the rewind leads back to the interrupted item, not past it.
    EXPECT_EQ(mission->get_current_nav_index(), 4);
}

TEST_F(SequencerFixture, ChangeDetectorSeesEditsAhead)
{
    store({wp(10), wp(20), wp(30), wp(40)});
    mission->start();
    HK_Mission_ChangeDetector detector(*mission);
    EXPECT_FALSE(detector.check_for_mission_change()) << "first look";
    EXPECT_FALSE(detector.check_for_mission_change()) << "nothing moved";

    struct Case {
        const char *what;
        uint16_t index;
        float north_m;
        bool changed;
    };
    // With item 1 current, the detector watches items 1, 2 and 3, so an edit to item 4 goes
    // unseen. Edits pile up from case to case; each check must take the new state as its base, or
    // the last two cases would still report the earlier moves.
    const Case cases[] = {
        {"the current waypoint moved", 1, 15, true},
        {"the second ahead moved", 3, 35, true},
        {"an item beyond the three ahead moved", 4, 45, false},
        {"rewritten unchanged", 2, 20, false},
    };
    for (const Case &c : cases) {
        // Moves the clock on so that each edit happens at a later time than the last check.
        world().now_ms += 100;
        ASSERT_TRUE(mission->replace_cmd(c.index, wp(c.north_m)));
        EXPECT_EQ(detector.check_for_mission_change(), c.changed) << c.what;
    }
    // Moving on is no change.
    mission->update();
    EXPECT_FALSE(detector.check_for_mission_change());
}

} // namespace
