// The mission store: the storage header, the item count, item 0 as home,
// item access at the edges of the area, clear while running, and the
// cached terrain scan.
#include "tests/vehicle/mission/MissionTestHal.hpp"

#include "storage/StorageManager.hpp"
#include "vehicle/mission/HK_Mission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using mission_test::world;
using Cmd = HK_Mission::Mission_Command;

// The mission area holds (4638 - 4) / 15 items.
constexpr uint16_t CAPACITY = 308;

// SetUp makes no mission: each test calls boot() itself, after writing whatever header or bytes
// the new object should find. Deleting the null pointer in a test that never boots does nothing.
struct StoreFixture : ::testing::Test {
    mission_test::FakeMissionServices services;
    // A second way into the same storage, used to plant and check raw bytes without going through
    // the mission. The header takes bytes 0 to 3 and item n starts at 4 + 15 * n.
    StorageAccess area{StorageManager::StorageMission};
    HK_Mission *mission = nullptr;

    void SetUp() override { world().reset(); }
    void TearDown() override { delete mission; }

    // A fresh mission object over what the store holds now, as at boot.
    void boot(int16_t total = -1)
    {
        delete mission;
        mission = new HK_Mission(services);
        // The count is a parameter of the object and not part of the stored bytes, so it has to be
        // set before init() looks at it. A negative argument leaves the new object's own value.
        if (total >= 0) {
            mission->params().total.set(total);
        }
        mission->init();
    }

    // The offset is in 1e-7 degree, not in metres as in the sequencer's tests; 100 is about 1.1 m.
    static Cmd waypoint(int32_t north_1e7, uint16_t hold_s = 0)
    {
        Cmd c;
        c.id = 16;
        c.p1 = hold_s;
        c.location =
            Location(-353632610 + north_1e7, 1491652300, 1000, Location::AltFrame::ABOVE_HOME);
        return c;
    }

    void add(uint16_t n)
    {
        // No home is put in first, so the first waypoint takes item 0 and n calls fill indices 0
        // to n - 1. Each lies 100 units north of the one before, which keeps the records distinct.
        for (uint16_t i = 0; i < n; i++) {
            Cmd c = waypoint(int32_t(i) * 100);
            ASSERT_TRUE(mission->add_cmd(c));
        }
    }
};

TEST_F(StoreFixture, HeaderIsWrittenToAnEmptyStore)
{
    boot();
    EXPECT_EQ(area.read_uint32(0), HK_Mission::STORAGE_HEADER);
    EXPECT_EQ(mission->num_commands(), 0);
    // 4634 / 15 is 308.9, and the part of an item left over is not used.
    EXPECT_EQ(mission->num_commands_max(), CAPACITY);
}

TEST_F(StoreFixture, AnotherHeaderEmptiesTheMission)
{
    ASSERT_TRUE(area.write_uint32(0, 26029));
    // A count of 5 comes with the foreign header and must be dropped with it, as the records would
    // be in an unknown layout.
    boot(5);
    EXPECT_EQ(mission->num_commands(), 0);
    EXPECT_EQ(area.read_uint32(0), HK_Mission::STORAGE_HEADER);
}

TEST_F(StoreFixture, CountBeyondTheAreaReadsAsEmpty)
{
    // A valid header first, so that the count alone decides the outcome.
    ASSERT_TRUE(area.write_uint32(0, HK_Mission::STORAGE_HEADER));
    struct Case {
        int16_t total;
        uint16_t expected;
    };
    // 308 fills the area exactly. One more reads as 0 and is not cut down to 308.
    const Case cases[] = {{400, 0}, {309, 0}, {308, 308}, {3, 3}, {-2, 0}};
    for (const Case &c : cases) {
        boot(c.total);
        EXPECT_EQ(mission->num_commands(), c.expected) << c.total;
    }
}

TEST_F(StoreFixture, ClearAtStartUpWhenAsked)
{
    boot();
    add(4);
    // Carried over by hand to the new object; with a count of 0 the test would pass even if
    // nothing were cleared.
    const int16_t total = mission->params().total.get();
    delete mission;
    mission = new HK_Mission(services);
    mission->params().total.set(total);
    // Set before init(), which is where the option is acted on.
    mission->params().options.set(1);
    mission->init();
    EXPECT_EQ(mission->num_commands(), 0);
    EXPECT_NE(std::find(world().texts.begin(), world().texts.end(), "Clearing Mission"),
              world().texts.end());
}

TEST_F(StoreFixture, ItemZeroIsAlwaysHome)
{
    boot();
    add(2);
    // Something else in item 0's record: never read.
    Cmd other;
    other.id = 20;
    // The write itself succeeds; it is the read that passes over the record and takes home from
    // the services.
    ASSERT_TRUE(mission->write_cmd_to_storage(0, other));
    Cmd home;
    ASSERT_TRUE(mission->read_cmd_from_storage(0, home));
    EXPECT_EQ(home.id, 16);
    EXPECT_EQ(home.location.lat, services.home_loc.lat);
    EXPECT_EQ(home.location.lng, services.home_loc.lng);
    EXPECT_EQ(home.location.alt, services.home_loc.alt);
}

TEST_F(StoreFixture, HomeIsStoredAsAWaypoint)
{
    boot();
    mission->write_home_to_storage();
    uint8_t record[HK_Mission::ITEM_BYTES];
    // Item 0 begins right after the four bytes of the header.
    ASSERT_TRUE(area.read_block(record, 4, sizeof(record)));
    EXPECT_EQ(record[0], 16);
    int32_t lat;
    // The latitude sits at byte 7 of the record, which is not aligned for an int32_t, so it is
    // copied out and not read through a cast pointer.
    memcpy(&lat, &record[7], 4);
    EXPECT_EQ(lat, services.home_loc.lat);
}

TEST_F(StoreFixture, ItemsAtTheEdgesOfTheArea)
{
    boot();
    struct Case {
        const char *what;
        uint16_t index;
        bool ok;
    };
    // The mission is empty here, yet items 1 and 307 can be written: this call is bounded by the
    // area and not by the item count.
    const Case cases[] = {
        {"first item", 1, true},
        {"last item of the area", CAPACITY - 1, true},
        {"one past the area", CAPACITY, false},
        {"far beyond", 60000, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mission->write_cmd_to_storage(c.index, waypoint(7)), c.ok) << c.what;
    }
    // The last item sits at 4 + 15 * 307 = 4609, inside the 4638 bytes.
    EXPECT_EQ(area.read_byte(4 + 15 * (CAPACITY - 1)), 16);
}

TEST_F(StoreFixture, AddReplaceAndTruncate)
{
    boot();
    add(3);
    EXPECT_EQ(mission->num_commands(), 3);
    Cmd c = waypoint(500, 4);
    EXPECT_TRUE(mission->add_cmd(c));
    // add_cmd() writes the index it gave the item back into the caller's command.
    EXPECT_EQ(c.index, 3);
    EXPECT_EQ(mission->num_commands(), 4);

    EXPECT_TRUE(mission->replace_cmd(2, waypoint(900, 9)));
    // With four items, index 4 is the next free slot; replacing must not append.
    EXPECT_FALSE(mission->replace_cmd(4, waypoint(900))) << "beyond the end";
    Cmd back;
    ASSERT_TRUE(mission->read_cmd_from_storage(2, back));
    EXPECT_EQ(back.index, 2);
    EXPECT_EQ(back.p1, 9);
    EXPECT_EQ(back.location.lat, -353632610 + 900);
    // The altitude frame has to survive the trip through the packed record, not just the numbers.
    EXPECT_TRUE(back.location.relative_alt);

    EXPECT_FALSE(mission->read_cmd_from_storage(4, back)) << "past the count";
    mission->truncate(6); // longer: nothing
    EXPECT_EQ(mission->num_commands(), 4);
    mission->truncate(2);
    EXPECT_EQ(mission->num_commands(), 2);
    EXPECT_FALSE(mission->read_cmd_from_storage(2, back));
}

TEST_F(StoreFixture, AddStopsAtTheCapacity)
{
    boot();
    add(CAPACITY);
    Cmd one_more = waypoint(1);
    // Indices 0 to 307 are taken, so the add has to fail and leave the count alone.
    EXPECT_FALSE(mission->add_cmd(one_more));
    EXPECT_EQ(mission->num_commands(), CAPACITY);
}

TEST_F(StoreFixture, ClearIsRefusedOnlyWhileArmedAndRunning)
{
    struct Case {
        bool armed;
        HK_Mission::mission_state state;
        bool cleared;
    };
    const Case cases[] = {
        {true, HK_Mission::MISSION_RUNNING, false},
        {true, HK_Mission::MISSION_STOPPED, true},
        {true, HK_Mission::MISSION_COMPLETE, true},
        {false, HK_Mission::MISSION_RUNNING, true},
    };
    for (const Case &c : cases) {
        world().reset();
        boot();
        add(3);
        // The state and index are forced, so no callbacks or updates are needed to reach each
        // combination.
        mission->set_state(c.state);
        mission->set_current_nav_index(2);
        services.is_armed = c.armed;
        EXPECT_EQ(mission->clear(), c.cleared) << c.armed << int(c.state);
        EXPECT_EQ(mission->num_commands(), c.cleared ? 0 : 3);
        if (c.cleared) {
            EXPECT_EQ(mission->state(), HK_Mission::MISSION_STOPPED);
            EXPECT_EQ(mission->get_current_nav_index(), HK_Mission::NO_COMMAND);
        }
        // The services outlive the case, so the flag is put back before the next mission boots.
        services.is_armed = false;
    }
}

TEST_F(StoreFixture, GetItemMarksTheCurrentNavCommand)
{
    boot();
    add(3);
    mission->set_current_nav_index(2);
    struct Case {
        uint16_t index;
        bool ok;
        uint8_t current;
    };
    // Items 0 to 2 exist, and index 3 is the first past the count.
    const Case cases[] = {{0, true, 0}, {1, true, 0}, {2, true, 1}, {3, false, 0}};
    for (const Case &c : cases) {
        mavlink_mission_item_int_t item{};
        EXPECT_EQ(mission->get_item(c.index, item), c.ok) << c.index;
        if (!c.ok) {
            // A failed read still fills in the command, with 65535, so the caller cannot take the
            // zeroed struct for a real item.
            EXPECT_EQ(item.command, 65535);
            continue;
        }
        EXPECT_EQ(item.seq, c.index);
        EXPECT_EQ(item.command, 16);
        EXPECT_EQ(item.target_system, 1);
        EXPECT_EQ(item.target_component, 1);
        EXPECT_EQ(item.current, c.current) << c.index;
        EXPECT_EQ(item.autocontinue, 1);
    }
}

TEST_F(StoreFixture, CommandIdsFromTheRecordHead)
{
    boot();
    add(1);
    Cmd jump;
    jump.id = 177;
    ASSERT_TRUE(mission->add_cmd(jump));
    // 2000 and 42702 do not fit in one byte as 16 does, so get_command_id() has to restore the
    // full id from the packed head.
    Cmd capture;
    capture.id = 2000;
    ASSERT_TRUE(mission->add_cmd(capture));
    Cmd script;
    script.id = 42702;
    ASSERT_TRUE(mission->add_cmd(script));
    struct Case {
        uint16_t index;
        uint16_t id;
    };
    // The first add fills item 0, the home slot.
    const Case cases[] = {{0, 16}, {1, 177}, {2, 2000}, {3, 42702}, {4, 0}};
    // Index 4 is past the count and reads as id 0.
    for (const Case &c : cases) {
        EXPECT_EQ(mission->get_command_id(c.index), c.id) << c.index;
    }
    EXPECT_TRUE(mission->contains_item(2000));
    EXPECT_TRUE(mission->contains_item(42702));
    EXPECT_FALSE(mission->contains_item(20));
}

TEST_F(StoreFixture, TerrainScanFollowsChanges)
{
    boot();
    add(2);
    EXPECT_FALSE(mission->contains_terrain_alt_items());
    Cmd terrain = waypoint(3);
    terrain.location.terrain_alt = 1;
    world().now_ms = 1000; // a change at a later time
    ASSERT_TRUE(mission->add_cmd(terrain));
    EXPECT_TRUE(mission->contains_terrain_alt_items());
    // The scan result is cached, so the clock moves on to make the truncation a later change than
    // the last scan. It removes item 2, the only one with a terrain altitude.
    world().now_ms = 2000;
    mission->truncate(2);
    EXPECT_FALSE(mission->contains_terrain_alt_items());
}

} // namespace
