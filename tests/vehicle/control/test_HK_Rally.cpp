// The rally store and the choice of the return location, on the hal
// tests' RAM store: the edge cases of a ground station's points (0,0,
// the distance limit, equal distances, home nearer, a full store, a
// total beyond the store or below zero) and the altitude frame flags.
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"
#include "vehicle/rally/HK_Rally.hpp"

#include <gtest/gtest.h>

namespace {

// Home at -35, 149; points given as metres north and east of it.
constexpr int32_t HOME_LAT = -350000000;
constexpr int32_t HOME_LNG = 1490000000;

// A rally store whose home is fixed.
class TestRally : public HK_Rally {
public:
    bool have_home = true;
    // The location is filled in even when have_home is false, so a caller has to go by the return
    // value.
    bool get_home(Location &home) const override
    {
        // Altitudes in a Location are centimetres: 58000 is 580 m.
        home = Location(HOME_LAT, HOME_LNG, 58000, Location::AltFrame::ABSOLUTE);
        return have_home;
    }
};

// Offsets from home with altitude 0, so only the horizontal position of the result means anything.
Location at_m(float north_m, float east_m)
{
    Location l(HOME_LAT, HOME_LNG, 0, Location::AltFrame::ABSOLUTE);
    l.offset(north_m, east_m);
    return l;
}

// Altitude is in whole metres here, not the centimetres of Location. Flags 0 leave the frame
// unmarked, which reads as above home.
RallyLocation point_at(float north_m, float east_m, int16_t alt_m = 10, uint8_t flags = 0)
{
    const Location l = at_m(north_m, east_m);
    RallyLocation p{};
    p.lat = l.lat;
    p.lng = l.lng;
    p.alt = alt_m;
    p.flags = flags;
    return p;
}

// Each test gets its own store and rally object, and the clock stands still at 5 s unless a test
// moves it.
class Rally : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::set_time_us(5000000);
        store.add_group("RALLY_", &rally, HK_Rally::var_info, 1);
        store.start();
    }
    mainloop_test::ParamStore store;
    TestRally rally;
};

TEST_F(Rally, CapacityIsTheAreaOverTheRecordSize)
{
    EXPECT_EQ(rally.get_rally_max(), 450 / 15);
    // Point 0 lies on home itself. It still counts as a point, because its latitude and longitude
    // are not zero.
    for (uint8_t i = 0; i < 30; i++) {
        ASSERT_TRUE(rally.append(point_at(10.0f * i, 0.0f))) << int(i);
    }
    EXPECT_FALSE(rally.append(point_at(1.0f, 1.0f))) << "a 31st point does not fit";
    EXPECT_EQ(rally.get_rally_total(), 30);
}

TEST_F(Rally, ReadsRefuseZeroPointsAndIndicesOutsideTheStore)
{
    ASSERT_TRUE(rally.append(point_at(20.0f, 0.0f)));
    // The append succeeds and raises the total to 2, so index 1 is refused for its content and
    // index 2 for its position.
    RallyLocation zero{};
    ASSERT_TRUE(rally.append(zero));
    RallyLocation p;
    EXPECT_TRUE(rally.get_rally_point_with_index(0, p));
    EXPECT_FALSE(rally.get_rally_point_with_index(1, p)) << "0,0 reads as absent";
    EXPECT_FALSE(rally.get_rally_point_with_index(2, p)) << "beyond RALLY_TOTAL";
    // A total beyond the 30 the store holds cannot read past the area;
    // a negative one counts as none.
    struct Case {
        int8_t total;
        uint8_t index;
        bool readable;
    };
    // Only two points are written. With a total of 40, index 29 is the last slot that fits but was
    // never filled, while 30 and 39 lie past the area. The last case puts the total back to 2 and
    // shows that the first point survived the odd totals.
    const Case cases[] = {
        {40, 29, false}, {40, 30, false}, {40, 39, false}, {-3, 0, false}, {2, 0, true}};
    for (const Case &c : cases) {
        // Sets the count alone, without touching the records, so the total and the stored points
        // can disagree.
        rally._rally_point_total_count.set(c.total);
        EXPECT_EQ(rally.get_rally_point_with_index(c.index, p), c.readable)
            << int(c.total) << " " << int(c.index);
    }
    rally._rally_point_total_count.set(40);
    // Index 35 is below the total of 40, so only the 30-slot capacity can refuse this write.
    EXPECT_FALSE(rally.set_rally_point_with_index(35, point_at(1.0f, 1.0f)));
    rally._rally_point_total_count.set(-3);
    EXPECT_EQ(rally.get_rally_total(), 0);
}

TEST_F(Rally, BestLocationIsTheNearestUsablePointOrHome)
{
    // The vehicle 50 m north of home.
    const Location vehicle = at_m(50.0f, 0.0f);
    struct Case {
        const char *what;
        float points[3][2]; // north, east; (0, 0) with n below leaves it out
        uint8_t n;
        float limit_km;
        int8_t incl_home;
        float expect_north_m; // of the chosen location
        float expect_east_m;
    };
    // Distances count from the vehicle, not from home: the point at 650 m north is 600 m away,
    // over the 500 m limit, and the one at -60 m is 110 m away against 50 m for home. Home remains
    // the fallback when no point is usable, even if it is not included. A limit of 0 switches the
    // limit off.
    const Case cases[] = {
        {"no points: home", {}, 0, 0.5f, 1, 0.0f, 0.0f},
        {"a point 20 m away beats home 50 m away", {{50.0f, 20.0f}}, 1, 0.5f, 1, 50.0f, 20.0f},
        {"home nearer than the point", {{-60.0f, 0.0f}}, 1, 0.5f, 1, 0.0f, 0.0f},
        {"home nearer, but home not included", {{-60.0f, 0.0f}}, 1, 0.5f, 0, -60.0f, 0.0f},
        {"600 m is beyond 0.5 km", {{650.0f, 0.0f}}, 1, 0.5f, 0, 0.0f, 0.0f},
        {"no limit", {{650.0f, 0.0f}}, 1, 0.0f, 0, 650.0f, 0.0f},
        {"the first of equal distances",
         {{50.0f, 30.0f}, {50.0f, -30.0f}},
         2,
         0.5f,
         1,
         50.0f,
         30.0f},
        {"the strictly nearer later one",
         {{50.0f, 30.0f}, {50.0f, -29.0f}},
         2,
         0.5f,
         1,
         50.0f,
         -29.0f},
    };
    for (const Case &c : cases) {
        // Empties the list so that points of the previous case cannot compete.
        rally.truncate(0);
        for (uint8_t i = 0; i < c.n; i++) {
            ASSERT_TRUE(rally.append(point_at(c.points[i][0], c.points[i][1])));
        }
        rally._rally_limit_km.set(c.limit_km);
        rally._rally_incl_home.set(c.incl_home);
        const Location best = rally.calc_best_rally_or_home_location(vehicle, 58000);
        const Location expect = at_m(c.expect_north_m, c.expect_east_m);
        // The 5 cm tolerance covers rounding to 1e-7 degree steps, about 1 cm of latitude each.
        EXPECT_LT(best.get_distance(expect), 0.05f) << c.what;
        // An expected (0, 0) stands for home; no case places a rally point there.
        if (c.expect_north_m == 0.0f && c.expect_east_m == 0.0f) {
            EXPECT_EQ(best.alt, 58000) << c.what << ": home's altitude, absolute";
        }
    }
}

TEST_F(Rally, AltitudeFrameComesFromTheFlagsOnlyWhenMarkedValid)
{
    struct Case {
        uint8_t flags;
        Location::AltFrame frame;
    };
    // Bit 2 marks the frame as valid and bits 3-4 hold its number: 0x04 | (2 << 3) is 0x14, frame
    // 2, above origin. 0x04 alone is frame 0, absolute.
    const Case cases[] = {
        {0x00, Location::AltFrame::ABOVE_HOME},
        {0x18, Location::AltFrame::ABOVE_HOME}, // bits 3-4 without bit 2: ignored
        {0x04, Location::AltFrame::ABSOLUTE},
        {0x04 | (2 << 3), Location::AltFrame::ABOVE_ORIGIN},
        {0x04 | (3 << 3), Location::AltFrame::ABOVE_TERRAIN},
    };
    for (const Case &c : cases) {
        const Location l = HK_Rally::rally_location_to_location(point_at(1.0f, 1.0f, 12, c.flags));
        // A Location built directly in the wanted frame gives the three frame flags to compare
        // with; 12 m becomes 1200 cm.
        Location expect(l.lat, l.lng, 1200, c.frame);
        EXPECT_EQ(l.relative_alt, expect.relative_alt) << int(c.flags);
        EXPECT_EQ(l.terrain_alt, expect.terrain_alt) << int(c.flags);
        EXPECT_EQ(l.origin_alt, expect.origin_alt) << int(c.flags);
        EXPECT_EQ(l.alt, 1200) << int(c.flags);
    }
}

TEST_F(Rally, WritesStampTheChangeTime)
{
    // All ones until the first write; registering and starting the store in SetUp does not count
    // as a change.
    EXPECT_EQ(rally.last_change_time_ms(), 0xFFFFFFFFu);
    ASSERT_TRUE(rally.append(point_at(5.0f, 5.0f)));
    // The fixture's 5000000 µs in milliseconds.
    EXPECT_EQ(rally.last_change_time_ms(), 5000u);
}

} // namespace
