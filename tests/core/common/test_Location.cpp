/*
 * Checks Location's altitude frames, coordinate arithmetic and repair of bad positions. Latitude
 * and longitude are integers in 1e-7 degree and altitudes are in centimetres, while offsets and
 * distances are in metres. Conversions between frames need a home or an origin, which Location
 * reads through one context pointer shared by all its objects. Tests that need them use the
 * fixture, which installs a fake context and removes it again; the plain tests run with none.
 */
#include "core/common/Location.hpp"

#include <gtest/gtest.h>

namespace {

using Frame = Location::AltFrame;

// Home and origin as the estimator would give them; either may be missing.
class FakeContext : public HK_LocationContext {
public:
    // The parameter hides the member of the same name, hence this->. On failure the caller's
    // Location is not touched.
    bool get_home(Location &home) const override
    {
        if (!home_set) {
            return false;
        }
        home = this->home;
        return true;
    }
    bool get_origin(Location &origin) const override
    {
        if (!origin_set) {
            return false;
        }
        origin = this->origin;
        return true;
    }
    bool home_set = false;
    bool origin_set = false;
    // Home lies 400 cm above the origin, the difference the altitude table below works with.
    Location home{-353632610, 1491652300, 58400, Frame::ABSOLUTE};
    Location origin{-353632000, 1491652000, 58000, Frame::ABSOLUTE};
};

// The context is a member, so it exists before the constructor body hands out its address and is
// destroyed only after the destructor body has cleared the pointer. Tests may change its flags at
// any time, since Location sees the same object.
struct LocationFixture : ::testing::Test {
    LocationFixture() { Location::set_context(&context); }
    ~LocationFixture() override { Location::set_context(nullptr); }
    FakeContext context;
};

// Packs the flags by name into fixed positions, so the expected values do not depend on how the
// compiler lays out the bit-fields. Loiter direction and crosstrack together give 0x12.
uint8_t flag_bits(const Location &loc)
{
    return static_cast<uint8_t>(loc.relative_alt | loc.loiter_ccw << 1 | loc.terrain_alt << 2 |
                                loc.origin_alt << 3 | loc.loiter_xtrack << 4);
}

TEST(Location, IsSixteenBytesAndZeroMeansUnset)
{
    EXPECT_EQ(sizeof(Location), 16u);
    Location loc;
    EXPECT_TRUE(loc.is_zero());
    EXPECT_FALSE(loc.initialised());
    loc.loiter_ccw = 1;
    EXPECT_FALSE(loc.is_zero());
    EXPECT_FALSE(loc.initialised()); // flags alone do not count
    loc.alt = 1;
    EXPECT_TRUE(loc.initialised());
}

TEST(Location, FrameFlags)
{
    struct Case {
        Frame frame;
        uint8_t bits; // flag bits 0, 2, 3
    };
    // A terrain altitude sets two flags, relative (0x1) and terrain (0x4), giving 0x5. Leaving
    // that frame must clear both.
    const Case cases[] = {
        {Frame::ABSOLUTE, 0x0},
        {Frame::ABOVE_HOME, 0x1},
        {Frame::ABOVE_ORIGIN, 0x8},
        {Frame::ABOVE_TERRAIN, 0x5},
    };
    for (const Case &c : cases) {
        Location loc(1, 2, 300, c.frame);
        EXPECT_EQ(flag_bits(loc), c.bits);
        EXPECT_EQ(loc.get_alt_frame(), c.frame);
        // Loiter bits 1 and 4 survive any frame change.
        loc.loiter_ccw = 1;
        loc.loiter_xtrack = 1;
        // The same object goes through every frame in turn, so each step also checks that the
        // flags of the frame before were cleared.
        for (const Case &other : cases) {
            loc.set_alt_cm(5, other.frame);
            EXPECT_EQ(flag_bits(loc), other.bits | 0x12);
            EXPECT_EQ(loc.get_alt_frame(), other.frame);
        }
    }
}

TEST_F(LocationFixture, AltitudeConversions)
{
    struct Case {
        Frame from;
        Frame to;
        bool home_set;
        bool origin_set;
        bool ok;
        int32_t expected_cm;
    };
    // Each conversion goes by way of the absolute altitude. From 1000 cm above home: 58400 + 1000
    // = 59400 absolute, less the origin's 58000 gives 1400. From 1000 above the origin: 59000 -
    // 58400 = 600. A frame needs its own reference, so having the origin does not help an altitude
    // above home.
    const Case cases[] = {
        {Frame::ABOVE_HOME, Frame::ABOVE_HOME, false, false, true,
         1000}, // same frame needs nothing
        {Frame::ABOVE_HOME, Frame::ABSOLUTE, false, true, false, 0},
        {Frame::ABOVE_HOME, Frame::ABSOLUTE, true, false, true, 59400},
        {Frame::ABSOLUTE, Frame::ABOVE_HOME, true, false, true, 1000 - 58400},
        {Frame::ABOVE_ORIGIN, Frame::ABSOLUTE, true, false, false, 0},
        {Frame::ABOVE_ORIGIN, Frame::ABSOLUTE, false, true, true, 59000},
        {Frame::ABOVE_HOME, Frame::ABOVE_ORIGIN, true, true, true, 1400},
        {Frame::ABOVE_ORIGIN, Frame::ABOVE_HOME, true, true, true, 600},
        {Frame::ABOVE_TERRAIN, Frame::ABOVE_TERRAIN, false, false, true, 1000},
        {Frame::ABOVE_TERRAIN, Frame::ABSOLUTE, true, true, false, 0}, // no terrain source
        {Frame::ABSOLUTE, Frame::ABOVE_TERRAIN, true, true, false, 0},
        {Frame::ABOVE_HOME, Frame::ABOVE_TERRAIN, true, true, false, 0},
    };
    for (const Case &c : cases) {
        context.home_set = c.home_set;
        context.origin_set = c.origin_set;
        const Location loc(-353632610, 1491652300, 1000, c.from);
        int32_t out = 123456;
        EXPECT_EQ(loc.get_alt_cm(c.to, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.expected_cm : 123456) << "output untouched on failure";

        // A failed change must leave frame and altitude both as they were; altering one alone
        // would give the number a different meaning.
        Location changed = loc;
        EXPECT_EQ(changed.change_alt_frame(c.to), c.ok);
        EXPECT_EQ(changed.get_alt_frame(), c.ok ? c.to : c.from);
        EXPECT_EQ(changed.alt, c.ok ? c.expected_cm : 1000);
    }
}

TEST(Location, WithoutAContextOnlySameFrameConverts)
{
    // Relies on no context being installed, which the fixture's destructor restores after each of
    // its tests.
    const Location loc(0, 0, 1000, Frame::ABOVE_HOME);
    int32_t out = 0;
    EXPECT_TRUE(loc.get_alt_cm(Frame::ABOVE_HOME, out));
    EXPECT_FALSE(loc.get_alt_cm(Frame::ABSOLUTE, out));
    Vector2<float> ne;
    EXPECT_FALSE(loc.get_vector_xy_from_origin_NE(ne));
}

TEST(Location, LongitudeArithmetic)
{
    // The result is the first minus the second: 3599999998, less a full turn of 3600000000, is -2.
    EXPECT_EQ(Location::diff_longitude(1799999999, -1799999999), -2);
    EXPECT_EQ(Location::diff_longitude(-1799999999, 1799999999), 2);
    EXPECT_EQ(Location::diff_longitude(100, -100), 200);
    // Both values name the same meridian, so the difference is nothing and not a full turn.
    EXPECT_EQ(Location::diff_longitude(-1800000000, 1800000000), 0);
    EXPECT_EQ(Location::diff_longitude(2147483647, 5), 2147483642); // same sign: no wrap

    struct WrapCase {
        int64_t in;
        int32_t out;
    };
    // Both ends of the range are legal, so exactly 1800000000 stays as it is and only values
    // beyond it wrap. In the last row, removing two turns leaves -1800000001, and adding one gives
    // 1799999999.
    const WrapCase wraps[] = {
        {1800000001LL, -1799999999},
        {-1800000001LL, 1799999999},
        {1800000000LL, 1800000000},
        {0, 0},
        {3600000000LL * 3 + 5, 5}, // several turns away
        {-3600000000LL * 2 - 1800000001LL, 1799999999},
    };
    for (const WrapCase &c : wraps) {
        EXPECT_EQ(Location::wrap_longitude(c.in), c.out) << c.in;
    }

    // Latitude is reflected at the pole and not wrapped: 1800000000 - 900000100 = 899999900.
    EXPECT_EQ(Location::limit_lattitude(900000100), 899999900);
    EXPECT_EQ(Location::limit_lattitude(-900000100), -899999900);
    EXPECT_EQ(Location::limit_lattitude(900000000), 900000000);

    // The cosine would reach zero at the poles. The floor of 0.01 keeps divisions by this scale
    // finite.
    EXPECT_FLOAT_EQ(Location::longitude_scale(900000000), 0.01f);
    EXPECT_FLOAT_EQ(Location::longitude_scale(-900000000), 0.01f);
    EXPECT_FLOAT_EQ(Location::longitude_scale(0), 1.0f);
    EXPECT_NEAR(Location::longitude_scale(600000000), 0.5f, 1e-6f);
}

TEST(Location, OffsetAcrossPolesAndDateLine)
{
    struct Case {
        int32_t lat, lng;
        float north_m, east_m;
        int32_t expected_lat, expected_lng;
    };
    // The first row goes 200 units north to 900000100 and comes back to 899999900, with the
    // longitude left at 0. In the last row the scale sits at its floor, so the offset is about
    // 4.49e9 units, more than a full turn and too big for 32 bits; that is why the expected value
    // is worked out in 64 bits and then wrapped.
    const Case cases[] = {
        // 200 1e-7 degree north from 900000000 - 100: reflected over the pole.
        {899999900, 0, 200.0f / Location::M_TO_LATLON + 1e-4f, 0, 899999900, 0},
        {0, 1799999990, 0, 20.0f / Location::M_TO_LATLON + 1e-4f, 0,
         -1799999990}, // across the date line
        {0, 0, 111.318845f, 0, 10000, 0},
        {0, 0, 0, -111.318845f, 0, -10000},
        // A very long offset near the pole stays a valid longitude.
        {899999000, 0, 0, 5.0e5f, 899999000,
         Location::wrap_longitude(int64_t(5.0e5f * 89.83205f / 0.01f))},
    };
    for (const Case &c : cases) {
        int32_t lat = c.lat, lng = c.lng;
        Location::offset_latlng(lat, lng, c.north_m, c.east_m);
        EXPECT_NEAR(lat, c.expected_lat, 1) << c.lat << "," << c.lng;
        EXPECT_NEAR(lng, c.expected_lng, 2) << c.lat << "," << c.lng;
        EXPECT_TRUE(check_latlng(lat, lng));
    }
    int32_t lat = 5, lng = 6;
    // One non-finite component is enough to drop the whole offset, including the finite part.
    Location::offset_latlng(lat, lng, NAN, 1.0f);
    Location::offset_latlng(lat, lng, 1.0f, INFINITY);
    EXPECT_EQ(lat, 5);
    EXPECT_EQ(lng, 6);
    // Far beyond the earth: still a valid latitude and longitude.
    Location::offset_latlng(lat, lng, 3.0e10f, -3.0e10f);
    EXPECT_TRUE(check_latlng(lat, lng));
}

TEST(Location, DistancesAndBearings)
{
    const Location base(-350000000, 1490000000, 1000, Frame::ABSOLUTE);
    struct Case {
        float north_m, east_m;
        // Clockwise from north and never negative, so due west is three quarters of a turn. A
        // northward result just under a full turn would fail the check against 0.
        float bearing_rad;
    };
    const Case cases[] = {
        {100, 0, 0},           {0, 100, HK_PI_2}, {-100, 0, HK_PI}, {0, -100, 3 * HK_PI_2},
        {100, 100, HK_PI / 4},
    };
    for (const Case &c : cases) {
        Location other = base;
        other.offset(c.north_m, c.east_m);
        EXPECT_NEAR(base.get_bearing(other), c.bearing_rad, 2e-3f);
        const Vector2<float> ne = base.get_distance_NE(other);
        EXPECT_NEAR(ne.x, c.north_m, 0.02f);
        EXPECT_NEAR(ne.y, c.east_m, 0.02f);
        EXPECT_NEAR(base.get_distance(other), sqrtf(c.north_m * c.north_m + c.east_m * c.east_m),
                    0.03f);
    }
    Location above = base;
    above.alt = 3000;
    // Down is positive: 3000 - 1000 cm is 20 m up, so z is -20.
    EXPECT_NEAR(base.get_distance_NED(above).z, -20.0f, 1e-5f);

    // Across the date line the short way round.
    const Location west(0, 1799999990, 0, Frame::ABSOLUTE);
    // The two points are 20 units apart over the date line, and heading east is the short way.
    const Location east(0, -1799999990, 0, Frame::ABSOLUTE);
    EXPECT_NEAR(west.get_distance(east), 20 * Location::LATLON_TO_M, 1e-4f);
    EXPECT_NEAR(west.get_bearing(east), HK_PI_2, 1e-6f);
}

TEST(Location, LinePathProportion)
{
    const Location p1(-350000000, 1490000000, 0, Frame::ABSOLUTE);
    Location p2 = p1;
    p2.offset(100, 0);
    Location mid = p1;
    mid.offset(25, 10);
    // Only the part along the line counts: 25 of 100 m north gives 0.25, and the 10 m to the side
    // adds nothing.
    EXPECT_NEAR(mid.line_path_proportion(p1, p2), 0.25f, 1e-3f);
    EXPECT_FALSE(mid.past_interval_finish_line(p1, p2));
    Location beyond = p1;
    beyond.offset(150, 0);
    EXPECT_TRUE(beyond.past_interval_finish_line(p1, p2));

    Location close = p1;
    close.offset(0.02f, 0); // under ~3 cm apart: the line counts as passed
    // Without the special case, dividing by the tiny line length would give a huge proportion for
    // a point 25 m away.
    EXPECT_EQ(mid.line_path_proportion(p1, close), 1.0f);
    EXPECT_TRUE(mid.past_interval_finish_line(p1, close));
}

TEST_F(LocationFixture, Sanitize)
{
    context.home_set = true;
    const Location fallback(-353632610, 1491652300, 2500, Frame::ABOVE_HOME);
    struct Case {
        Location in;
        bool changed;
        int32_t lat, lng, alt;
    };
    // Latitude and longitude are replaced as a pair: with 950000000 out of range, the valid 20
    // goes too. The altitude is judged separately, so these rows keep their 100. A zero altitude
    // is filled from the fallback in the above-home row, yet kept as a real value in the absolute
    // one.
    const Case cases[] = {
        {Location(0, 0, 100, Frame::ABSOLUTE), true, -353632610, 1491652300, 100},
        {Location(0, 5, 100, Frame::ABSOLUTE), false, 0, 5, 100}, // only a zero pair is filled
        {Location(10, 20, 0, Frame::ABOVE_HOME), true, 10, 20, 2500},
        {Location(10, 20, 0, Frame::ABSOLUTE), false, 10, 20, 0},
        {Location(10, 20, 0, Frame::ABOVE_TERRAIN), false, 10, 20, 0}, // no terrain height
        {Location(950000000, 20, 100, Frame::ABSOLUTE), true, -353632610, 1491652300, 100},
        {Location(10, -1900000000, 100, Frame::ABSOLUTE), true, -353632610, 1491652300, 100},
    };
    for (const Case &c : cases) {
        // The table is const and sanitize edits in place, so each case works on a copy.
        Location loc = c.in;
        EXPECT_EQ(loc.sanitize(fallback), c.changed);
        EXPECT_EQ(loc.lat, c.lat);
        EXPECT_EQ(loc.lng, c.lng);
        EXPECT_EQ(loc.alt, c.alt);
    }
}

TEST_F(LocationFixture, OriginRelativeVectors)
{
    // 1000 units north and 500 west of the origin, already in the origin's frame, so its altitude
    // needs no conversion.
    const Location loc(-353632000 + 1000, 1491652000 - 500, 1500, Frame::ABOVE_ORIGIN);
    Vector2<float> ne;
    EXPECT_FALSE(loc.get_vector_xy_from_origin_NE(ne));
    context.origin_set = true;
    ASSERT_TRUE(loc.get_vector_xy_from_origin_NE(ne));
    EXPECT_NEAR(ne.x, 1000 * Location::LATLON_TO_CM, 1e-2f);
    // The longitude scale is taken at the middle latitude, 500 units from the origin towards loc.
    EXPECT_NEAR(ne.y, -500 * Location::LATLON_TO_CM * Location::longitude_scale(-353632000 + 500),
                1e-2f);
    Vector3<float> neu;
    ASSERT_TRUE(loc.get_vector_from_origin_NEU(neu));
    EXPECT_EQ(neu.z, 1500.0f);

    // Building from an offset reverses it.
    const Location built(neu, Frame::ABOVE_ORIGIN);
    // The centimetre offsets are floats, so the way back may be a unit or two off.
    EXPECT_NEAR(built.lat, loc.lat, 2);
    EXPECT_NEAR(built.lng, loc.lng, 2);
    EXPECT_EQ(built.alt, 1500);
    const Location nan_up(Vector3<float>(0, 0, NAN), Frame::ABOVE_ORIGIN);
    // A NaN height becomes 0 and is never cast to an integer, which would be undefined.
    EXPECT_EQ(nan_up.alt, 0);
    // Without an origin the position cannot be placed and stays zero, but the height is kept since
    // it needs no reference.
    context.origin_set = false;
    const Location unplaced(neu, Frame::ABOVE_ORIGIN);
    EXPECT_EQ(unplaced.lat, 0);
    EXPECT_EQ(unplaced.lng, 0);
    EXPECT_EQ(unplaced.alt, 1500);
}

TEST(Location, LatLngChecks)
{
    // The float overloads take degrees and the int32_t ones 1e-7 degree; the casts below make sure
    // the integer overload is chosen. Both limits are inclusive.
    EXPECT_TRUE(check_latlng(90.0f, -180.0f));
    EXPECT_FALSE(check_lat(90.01f));
    EXPECT_FALSE(check_lng(-180.01f));
    EXPECT_TRUE(check_latlng(int32_t(900000000), int32_t(-1800000000)));
    // Floats near 9e8 are 64 apart, so 900000010 rounds to 900000000 and passes, while 900000100
    // rounds to 900000128 and fails.
    EXPECT_TRUE(check_lat(int32_t(900000010))); // within single-precision resolution
    EXPECT_FALSE(check_lat(int32_t(900000100)));
    // The lowest int32_t has no positive counterpart, so a check that negated it in 32 bits would
    // overflow.
    EXPECT_FALSE(check_lng(int32_t(-2147483647 - 1)));
}

} // namespace
