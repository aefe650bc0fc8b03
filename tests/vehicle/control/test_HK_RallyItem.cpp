// Rally point <-> MAVLink item (NAV_RALLY_POINT, command 5100), and the
// rally store behind the link's rally transfer. Frames and result numbers
// are the MAVLink common set's: frames 0 GLOBAL, 3 GLOBAL_RELATIVE_ALT, 5
// GLOBAL_INT, 6 GLOBAL_RELATIVE_ALT_INT, 10 GLOBAL_TERRAIN_ALT, 11
// GLOBAL_TERRAIN_ALT_INT, 2 MISSION; results 0 ACCEPTED, 1 ERROR, 2
// UNSUPPORTED_FRAME, 3 UNSUPPORTED, 10/11/12 INVALID_PARAM5_X/6_Y/7, 13
// INVALID_SEQUENCE. Point flags: bit 2 says bits 3-4 hold the altitude
// frame (0 absolute, 1 above home, 2 above origin, 3 above terrain).
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"
#include "vehicle/rally/HK_RallyGcsStore.hpp"
#include "vehicle/rally/HK_RallyItem.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each row sets the flags and altitude of one point and checks the result of to_item. The item's
// fields are compared only when the result is 0, so the frame in the refused row is a filler.
TEST(RallyItem, PointToItem)
{
    struct Case {
        uint8_t flags;
        int16_t alt_m;
        uint8_t result;
        uint8_t frame;
    };
    // The flag byte is built from its bits: 0x04 | (3 << 3) is 0x1C, above terrain. The last row
    // sets the origin bits without 0x04, and must convert like the plain 0x00 row.
    const Case cases[] = {
        {0x00, 40, 0, 3},             // no frame flag: above home
        {0x04 | (0 << 3), -12, 0, 0}, // absolute
        {0x04 | (1 << 3), 40, 0, 3},  // above home
        {0x04 | (3 << 3), 7, 0, 10},  // above terrain
        {0x04 | (2 << 3), 40, 1, 0},  // above origin: no item frame says that
        {0x00 | (2 << 3), 40, 0, 3},  // frame bits without the flag are ignored
    };
    for (const Case &c : cases) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(c.flags));
        RallyLocation p{};
        // Both coordinates need more digits than a float holds (floats near this value are 32
        // apart), so a detour through float would show in the exact comparisons below.
        p.lat = -353632621;
        p.lng = 1491652374;
        p.alt = c.alt_m;
        p.flags = c.flags;
        mavlink_mission_item_int_t item{};
        EXPECT_EQ(HK_RallyItem::to_item(p, item), c.result);
        if (c.result == 0) {
            EXPECT_EQ(item.command, 5100);
            EXPECT_EQ(item.frame, c.frame);
            EXPECT_EQ(item.x, -353632621);
            EXPECT_EQ(item.y, 1491652374);
            EXPECT_EQ(item.z, float(c.alt_m));
            EXPECT_EQ(item.autocontinue, 1);
        }
    }
}

// The reverse direction, where from_item must also refuse bad input. Each refused row breaks a
// single rule, so the table does not fix the order of the checks.
TEST(RallyItem, ItemToPoint)
{
    struct Case {
        const char *what;
        uint16_t command;
        int32_t x, y;
        float z;
        uint8_t frame;
        uint8_t result;
        // Accepted points carry 0x04 even for absolute altitude: to_item reads 0x00 as above home,
        // so dropping the bit would change the point's meaning.
        uint8_t flags; // when accepted
        int16_t alt_m; // when accepted
    };
    // Comparisons with NaN are false, so a check of the form z < min || z > max would let it
    // through.
    const float nan = std::nanf("");
    // Limits are tested from both sides: latitude 900000000 (90° in 1e-7 degrees) passes and one
    // unit more fails; z must fit an int16_t. Truncation would turn 39.6 into 39, and flooring
    // would turn -2.4 into -3.
    const Case cases[] = {
        {"above home", 5100, 515000000, -1000000, 40.0f, 3, 0, 0x04 | (1 << 3), 40},
        {"above home, int frame", 5100, 515000000, -1000000, 40.0f, 6, 0, 0x04 | (1 << 3), 40},
        {"absolute", 5100, 515000000, -1000000, 40.0f, 0, 0, 0x04, 40},
        {"absolute, int frame", 5100, 515000000, -1000000, 40.0f, 5, 0, 0x04, 40},
        {"terrain", 5100, 515000000, -1000000, 40.0f, 10, 0, 0x04 | (3 << 3), 40},
        {"terrain, int frame", 5100, 515000000, -1000000, 40.0f, 11, 0, 0x04 | (3 << 3), 40},
        {"mission frame", 5100, 515000000, -1000000, 40.0f, 2, 2, 0, 0},
        {"waypoint command", 16, 515000000, -1000000, 40.0f, 3, 3, 0, 0},
        {"latitude 90", 5100, 900000000, 0, 0.0f, 3, 0, 0x04 | (1 << 3), 0},
        {"latitude past 90", 5100, 900000001, 0, 0.0f, 3, 10, 0, 0},
        {"longitude past -180", 5100, 0, -1800000001, 0.0f, 3, 11, 0, 0},
        {"z 32767", 5100, 0, 1, 32767.0f, 3, 0, 0x04 | (1 << 3), 32767},
        {"z -32768", 5100, 0, 1, -32768.0f, 3, 0, 0x04 | (1 << 3), -32768},
        {"z 40000", 5100, 0, 1, 40000.0f, 3, 12, 0, 0},
        {"z -32769", 5100, 0, 1, -32769.0f, 3, 12, 0, 0},
        {"z NaN", 5100, 0, 1, nan, 3, 12, 0, 0},
        {"z rounds to the nearest metre", 5100, 0, 1, 39.6f, 3, 0, 0x04 | (1 << 3), 40},
        {"z rounds down", 5100, 0, 1, -2.4f, 3, 0, 0x04 | (1 << 3), -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mavlink_mission_item_int_t item{};
        item.command = c.command;
        item.x = c.x;
        item.y = c.y;
        item.z = c.z;
        item.frame = c.frame;
        RallyLocation p{};
        // A nonzero marker, so that a refusal which cleared or overwrote the latitude would be
        // noticed.
        p.lat = 123;
        EXPECT_EQ(HK_RallyItem::from_item(item, p), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p.lat, c.x);
            EXPECT_EQ(p.lng, c.y);
            EXPECT_EQ(p.alt, c.alt_m);
            EXPECT_EQ(p.flags, c.flags);
        } else {
            EXPECT_EQ(p.lat, 123); // untouched
        }
    }
}

class RallyStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::set_time_us(5000000);
        store.add_group("RALLY_", &rally, HK_Rally::var_info, 1);
        store.start();
    }
    // Position and altitude all depend on seq, so a mixed-up slot shows: item(2) has x 515000002,
    // y -1000002 and z 22.
    static mavlink_mission_item_int_t item(uint16_t seq)
    {
        mavlink_mission_item_int_t m{};
        m.seq = seq;
        m.command = 5100;
        m.frame = 3;
        m.x = 515000000 + seq;
        m.y = -1000000 - seq;
        m.z = 20.0f + float(seq);
        return m;
    }
    mainloop_test::ParamStore store;
    HK_Rally rally;
    // Must stay declared after rally, since members are constructed in declaration order.
    HK_RallyGcsStore gcs_store{rally};
};

TEST_F(RallyStore, AppendReadBackReplaceAndBounds)
{
    for (uint16_t i = 0; i < 3; i++) {
        EXPECT_EQ(gcs_store.append_item(item(i)), MAV_MISSION_ACCEPTED);
    }
    EXPECT_EQ(gcs_store.count(), 3U);
    EXPECT_EQ(gcs_store.max_items(), 30U);
    for (uint16_t i = 0; i < 3; i++) {
        mavlink_mission_item_int_t m{};
        EXPECT_EQ(gcs_store.get_item(i, m), MAV_MISSION_ACCEPTED);
        EXPECT_EQ(m.x, 515000000 + i);
        EXPECT_EQ(m.y, -1000000 - int32_t(i));
        EXPECT_EQ(m.z, 20.0f + float(i));
        EXPECT_EQ(m.frame, 3);
    }
    mavlink_mission_item_int_t m{};
    // Three points occupy sequences 0 to 2, so 3 is the first invalid one.
    EXPECT_EQ(gcs_store.get_item(3, m), MAV_MISSION_INVALID_SEQUENCE);
    mavlink_mission_item_int_t changed = item(1);
    // item(1) was stored with z 21, so reading back 99 proves the replacement took effect.
    changed.z = 99.0f;
    EXPECT_EQ(gcs_store.replace_item(changed), MAV_MISSION_ACCEPTED);
    EXPECT_EQ(gcs_store.get_item(1, m), MAV_MISSION_ACCEPTED);
    EXPECT_EQ(m.z, 99.0f);
    // Replacing past the stored points is refused by the store.
    EXPECT_EQ(gcs_store.replace_item(item(5)), MAV_MISSION_ERROR);
    // The argument is the number of points to keep, not to drop: three points become one.
    gcs_store.truncate(1);
    EXPECT_EQ(gcs_store.count(), 1U);
}

TEST_F(RallyStore, FullStoreRefusesTheNextPoint)
{
    for (uint16_t i = 0; i < 30; i++) {
        // ASSERT stops at the first refusal, as the checks below mean something only with 30
        // points stored.
        ASSERT_EQ(gcs_store.append_item(item(i)), MAV_MISSION_ACCEPTED) << i;
    }
    // item(30) is well formed, so only the lack of room can refuse it, and the count must not
    // move.
    EXPECT_EQ(gcs_store.append_item(item(30)), MAV_MISSION_ERROR);
    EXPECT_EQ(gcs_store.count(), 30U);
}

} // namespace
