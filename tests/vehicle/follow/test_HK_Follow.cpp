// The followed system on fake services (a settable clock, the vehicle's
// position, the texts and records captured) fed real MAVLink frames: the
// choice of target and what never takes it over, unusable positions, the
// projection to the present and its time-out, the heading from both
// messages, the offsets in both frames and their automatic loading, the
// distance limit and the sender's clock. Expected positions come from a
// double-precision flat earth worked here, not from Location.
#include "vehicle/follow/HK_Follow.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double EARTH_RADIUS_M = 6378100.0;
constexpr double PI = 3.14159265358979323846;
constexpr uint8_t OWN_SYSID = 1;

// The vehicle stands here (1e-7 degree), 100 m above mean sea level.
constexpr int32_t HOME_LAT = -353632610;
constexpr int32_t HOME_LNG = 1491652300;
constexpr int32_t HOME_ALT_CM = 10000;

// Latitude and longitude (1e-7 degree) north_m and east_m from the vehicle.
void offset_from_home(double north_m, double east_m, int32_t &lat, int32_t &lng)
{
    const double lat_deg = HOME_LAT * 1e-7;
    const double dlat_deg = north_m / EARTH_RADIUS_M * 180.0 / PI;
    const double dlng_deg = east_m / (EARTH_RADIUS_M * std::cos(lat_deg * PI / 180.0)) * 180.0 / PI;
    lat = int32_t(std::lround(HOME_LAT + dlat_deg * 1e7));
    lng = int32_t(std::lround(HOME_LNG + dlng_deg * 1e7));
}

struct Record {
    Location received;
    Vector3<float> vel;
    Location projected;
};

class FakeServices : public HK_Follow_Services {
public:
    uint32_t ms = 20000;
    bool have_position = true;
    std::vector<std::string> texts;
    std::vector<Record> records;

    uint32_t millis() override { return ms; }
    uint8_t own_sysid() override { return OWN_SYSID; }
    bool vehicle_location(Location &loc) override
    {
        loc = Location(HOME_LAT, HOME_LNG, HOME_ALT_CM, Location::AltFrame::ABSOLUTE);
        return have_position;
    }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
    void write_log(const Location &received, const Vector3<float> &vel,
                   const Location &projected) override
    {
        records.push_back({received, vel, projected});
    }
};

class FollowTest : public ::testing::Test {
protected:
    FakeServices services;
    HK_Follow follow;

    void SetUp() override
    {
        follow.set_services(&services);
        follow.enable_param().set(1);
    }

    // GLOBAL_POSITION_INT from sysid, north_m/east_m from the vehicle at
    // the vehicle's altitude; time stamped on a sender clock equal to the
    // local one unless given.
    void send_gpi(uint8_t sysid, double north_m, double east_m, int16_t vx_cm = 0,
                  int16_t vy_cm = 0, int16_t vz_cm = 0, uint16_t hdg = UINT16_MAX,
                  int64_t boot_ms = -1)
    {
        int32_t lat = 0;
        int32_t lng = 0;
        offset_from_home(north_m, east_m, lat, lng);
        send_gpi_raw(sysid, lat, lng, HOME_ALT_CM * 10, vx_cm, vy_cm, vz_cm, hdg, boot_ms);
    }
    void send_gpi_raw(uint8_t sysid, int32_t lat, int32_t lng, int32_t alt_mm, int16_t vx_cm,
                      int16_t vy_cm, int16_t vz_cm, uint16_t hdg, int64_t boot_ms = -1)
    {
        mavlink_message_t msg = {};
        const uint32_t t = boot_ms < 0 ? services.ms : uint32_t(boot_ms);
        mavlink_msg_global_position_int_pack(sysid, 1, &msg, t, lat, lng, alt_mm, 0, vx_cm, vy_cm,
                                             vz_cm, hdg);
        follow.handle_msg(msg);
    }
    void send_follow_target(uint8_t sysid, uint8_t caps, int32_t lat, int32_t lng, float alt_m,
                            const float vel[3], const float q[4])
    {
        mavlink_message_t msg = {};
        const float zero[4] = {};
        mavlink_msg_follow_target_pack(sysid, 1, &msg, services.ms, caps, lat, lng, alt_m, vel,
                                       zero, q, zero, zero, 0);
        follow.handle_msg(msg);
    }
    void send_heartbeat(uint8_t sysid)
    {
        mavlink_message_t msg = {};
        mavlink_msg_heartbeat_pack(sysid, 1, &msg, 2, 0, 0, 0, 0);
        follow.handle_msg(msg);
    }
    // North and east (m) from the vehicle to the projected target.
    bool target_ne(double &north_m, double &east_m)
    {
        Location loc;
        Vector3<float> vel;
        if (!follow.get_target_location_and_velocity(loc, vel)) {
            return false;
        }
        const double lat_deg = HOME_LAT * 1e-7;
        north_m = (loc.lat - HOME_LAT) * 1e-7 * PI / 180.0 * EARTH_RADIUS_M;
        east_m = (loc.lng - HOME_LNG) * 1e-7 * PI / 180.0 * EARTH_RADIUS_M *
                 std::cos(lat_deg * PI / 180.0);
        return true;
    }
    int count_text(const std::string &text) const
    {
        int n = 0;
        for (const std::string &t : services.texts) {
            n += t == text ? 1 : 0;
        }
        return n;
    }
};

// ---------------------------------------------------------------------------
// Choosing the target
// ---------------------------------------------------------------------------

TEST_F(FollowTest, FirstUsablePositionChoosesTheTargetAndOthersNeverTakeItOver)
{
    // A heartbeat, a zero position and this vehicle's own positions choose
    // nothing.
    send_heartbeat(3);
    send_gpi_raw(3, 0, 0, 0, 0, 0, 0, 0);
    send_gpi(OWN_SYSID, 5.0, 0.0);
    EXPECT_EQ(follow.target_sysid(), 0);
    EXPECT_TRUE(services.records.empty());

    send_gpi(2, 5.0, 0.0);
    EXPECT_EQ(follow.target_sysid(), 2);
    EXPECT_EQ(count_text("6 Follow: following system 2"), 1);
    ASSERT_EQ(services.records.size(), 1U);

    // System 3 keeps sending, also long after system 2 fell silent.
    for (int k = 0; k < 40; k++) {
        services.ms += 500;
        send_heartbeat(3);
        send_gpi(3, 50.0, 50.0);
    }
    EXPECT_EQ(follow.target_sysid(), 2);
    EXPECT_EQ(services.records.size(), 1U);
    double n = 0.0;
    double e = 0.0;
    EXPECT_FALSE(target_ne(n, e)) << "a silent target goes stale";

    // Leaving Follow releases it: the next sender is chosen and reported.
    follow.release_automatic_target();
    EXPECT_EQ(follow.target_sysid(), 0);
    send_gpi(3, 50.0, 50.0);
    EXPECT_EQ(follow.target_sysid(), 3);
    EXPECT_EQ(count_text("6 Follow: following system 3"), 1);
    ASSERT_TRUE(target_ne(n, e));
    EXPECT_NEAR(n, 50.0, 0.05);
    EXPECT_NEAR(e, 50.0, 0.05);
}

TEST_F(FollowTest, UserChoiceEndsTheAutomaticTarget)
{
    send_gpi(2, 5.0, 0.0);
    ASSERT_EQ(follow.target_sysid(), 2);

    // The user names system 3: system 2 is no longer heard.
    follow.sysid_param().set(3);
    services.ms += 100;
    send_gpi(2, 7.0, 0.0);
    double n = 0.0;
    double e = 0.0;
    EXPECT_FALSE(target_ne(n, e)) << "system 2's data went with the choice";
    send_gpi(3, 0.0, 9.0);
    ASSERT_TRUE(target_ne(n, e));
    EXPECT_NEAR(e, 9.0, 0.05);
    // A user's choice survives leaving Follow.
    follow.release_automatic_target();
    EXPECT_EQ(follow.target_sysid(), 3);
}

TEST_F(FollowTest, FollowTurnedOffAndOnChoosesAfresh)
{
    send_gpi(2, 5.0, 0.0);
    ASSERT_EQ(follow.target_sysid(), 2);
    follow.enable_param().set(0);
    send_gpi(3, 1.0, 1.0);
    EXPECT_EQ(follow.target_sysid(), 2);
    follow.enable_param().set(1);
    send_gpi(3, 1.0, 1.0);
    EXPECT_EQ(follow.target_sysid(), 3);
    EXPECT_EQ(count_text("6 Follow: following system 3"), 1);
}

TEST_F(FollowTest, DisabledIgnoresEverything)
{
    follow.enable_param().set(0);
    send_gpi(2, 5.0, 0.0);
    EXPECT_EQ(follow.target_sysid(), 0);
    EXPECT_TRUE(services.records.empty());
    Location loc;
    Vector3<float> vel;
    EXPECT_FALSE(follow.get_target_location_and_velocity(loc, vel));
}

// ---------------------------------------------------------------------------
// Unusable positions
// ---------------------------------------------------------------------------

TEST_F(FollowTest, UnusablePositionsAreIgnoredLikeNone)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float still[3] = {0.0f, 0.0f, 0.0f};
    const float level[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    const float nan_vel[3] = {0.0f, nan, 0.0f};
    const float nan_q[4] = {nan, 0.0f, 0.0f, 0.0f};
    int32_t lat = 0;
    int32_t lng = 0;
    offset_from_home(10.0, 0.0, lat, lng);
    struct Case {
        const char *what;
        uint8_t caps;
        int32_t lat;
        int32_t lng;
        float alt_m;
        const float *vel;
        const float *q;
        bool taken;
    };
    const Case cases[] = {
        {"good, position only", 0x01, lat, lng, 100.0f, still, level, true},
        {"good, all three", 0x0B, lat, lng, 100.0f, still, level, true},
        {"no position bit", 0x0A, lat, lng, 100.0f, still, level, false},
        {"zero position", 0x0B, 0, 0, 100.0f, still, level, false},
        {"latitude past the pole", 0x01, 900000001, lng, 100.0f, still, level, false},
        {"latitude past the south pole", 0x01, -900000001, lng, 100.0f, still, level, false},
        {"longitude past 180", 0x01, lat, 1800000001, 100.0f, still, level, false},
        {"longitude past -180", 0x01, lat, -1800000001, 100.0f, still, level, false},
        {"NaN altitude", 0x01, lat, lng, nan, still, level, false},
        {"infinite altitude", 0x01, lat, lng, inf, still, level, false},
        {"altitude beyond 32 bits of cm", 0x01, lat, lng, 3.0e7f, still, level, false},
        {"NaN velocity used", 0x03, lat, lng, 100.0f, nan_vel, level, false},
        {"NaN velocity unused", 0x01, lat, lng, 100.0f, nan_vel, level, true},
        {"NaN quaternion used", 0x09, lat, lng, 100.0f, still, nan_q, false},
        {"NaN quaternion unused", 0x01, lat, lng, 100.0f, still, nan_q, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Follow f;
        FakeServices s;
        f.set_services(&s);
        f.enable_param().set(1);
        mavlink_message_t msg = {};
        const float zero[4] = {};
        mavlink_msg_follow_target_pack(2, 1, &msg, s.ms, c.caps, c.lat, c.lng, c.alt_m, c.vel, zero,
                                       c.q, zero, zero, 0);
        f.handle_msg(msg);
        EXPECT_EQ(f.target_sysid(), c.taken ? 2 : 0);
        EXPECT_EQ(s.records.size(), c.taken ? 1U : 0U);
        Location loc;
        Vector3<float> vel;
        EXPECT_EQ(f.get_target_location_and_velocity(loc, vel), c.taken);
    }

    // A finite but absurd climb rate, projected a second on: the altitude
    // moves by no more than its 32 bits can carry (an overflow here was
    // undefined behaviour), also from a target already near their end.
    struct Climb {
        float alt_m;
        int32_t expected_alt_cm;
    };
    const Climb climbs[] = {{100.0f, 10000 + 1000000000}, {1.4e7f, INT32_MAX}};
    for (const Climb &c : climbs) {
        HK_Follow f;
        FakeServices s;
        f.set_services(&s);
        f.enable_param().set(1);
        mavlink_message_t msg = {};
        const float zero[4] = {};
        const float climbing[3] = {0.0f, 0.0f, -3.0e38f};
        mavlink_msg_follow_target_pack(2, 1, &msg, s.ms, 0x03, lat, lng, c.alt_m, climbing, zero,
                                       level, zero, zero, 0);
        f.handle_msg(msg);
        s.ms += 1000;
        Location loc;
        Vector3<float> vel;
        ASSERT_TRUE(f.get_target_location_and_velocity(loc, vel)) << c.alt_m;
        EXPECT_EQ(loc.alt, c.expected_alt_cm) << c.alt_m;
    }

    // GLOBAL_POSITION_INT: only its latitude and longitude can be out of
    // range (the rest are integers).
    const int32_t bad[][2] = {{900000001, lng}, {lat, -1800000001}, {0, 0}};
    for (const auto &b : bad) {
        send_gpi_raw(2, b[0], b[1], 100000, 0, 0, 0, 0);
        EXPECT_EQ(follow.target_sysid(), 0);
    }
    EXPECT_TRUE(services.records.empty());
}

// ---------------------------------------------------------------------------
// Projection, heading, clock
// ---------------------------------------------------------------------------

TEST_F(FollowTest, PositionIsProjectedByVelocityUntilItIsStale)
{
    // 1 m/s north, 2 m/s east, climbing 0.5 m/s (down -0.5).
    send_gpi(2, 10.0, 0.0, 100, 200, -50);
    ASSERT_EQ(services.records.size(), 1U);
    EXPECT_NEAR(services.records[0].vel.x, 1.0f, 1e-6f);
    EXPECT_NEAR(services.records[0].vel.y, 2.0f, 1e-6f);
    EXPECT_NEAR(services.records[0].vel.z, -0.5f, 1e-6f);
    EXPECT_EQ(services.records[0].received.alt, HOME_ALT_CM);

    struct Case {
        uint32_t age_ms;
        bool valid;
        double north_m;
        double east_m;
        int32_t alt_cm;
    };
    const Case cases[] = {
        {0, true, 10.0, 0.0, HOME_ALT_CM},
        {1500, true, 11.5, 3.0, HOME_ALT_CM + 75},
        {3000, true, 13.0, 6.0, HOME_ALT_CM + 150},
        {3001, false, 0.0, 0.0, 0},
    };
    const uint32_t t0 = services.ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age_ms);
        services.ms = t0 + c.age_ms;
        Location loc;
        Vector3<float> vel;
        ASSERT_EQ(follow.get_target_location_and_velocity(loc, vel), c.valid);
        if (!c.valid) {
            continue;
        }
        double n = 0.0;
        double e = 0.0;
        ASSERT_TRUE(target_ne(n, e));
        EXPECT_NEAR(n, c.north_m, 0.05);
        EXPECT_NEAR(e, c.east_m, 0.05);
        EXPECT_NEAR(loc.alt, c.alt_cm, 1);
    }
}

TEST_F(FollowTest, HeadingFromEitherMessage)
{
    float h = 0.0f;
    // hdg above 36000 (UINT16_MAX: unknown) gives no heading.
    send_gpi(2, 5.0, 0.0, 0, 0, 0, UINT16_MAX);
    EXPECT_FALSE(follow.get_target_heading_deg(h));
    send_gpi(2, 5.0, 0.0, 0, 0, 0, 9000);
    ASSERT_TRUE(follow.get_target_heading_deg(h));
    EXPECT_NEAR(h, 90.0f, 1e-4f);
    services.ms += 3001;
    EXPECT_FALSE(follow.get_target_heading_deg(h));

    // FOLLOW_TARGET with the attitude bit: the yaw of a quaternion turned
    // about down by -120 degrees (w = cos 60, z = -sin 60).
    const double half = -120.0 * PI / 360.0;
    const float q[4] = {float(std::cos(half)), 0.0f, 0.0f, float(std::sin(half))};
    const float vel[3] = {0.5f, -0.25f, 0.0f};
    int32_t lat = 0;
    int32_t lng = 0;
    offset_from_home(5.0, 0.0, lat, lng);
    send_follow_target(2, 0x0B, lat, lng, 100.0f, vel, q);
    ASSERT_TRUE(follow.get_target_heading_deg(h));
    EXPECT_NEAR(h, -120.0f, 1e-3f);
    ASSERT_FALSE(services.records.empty());
    EXPECT_NEAR(services.records.back().vel.x, 0.5f, 1e-6f);
    EXPECT_NEAR(services.records.back().vel.y, -0.25f, 1e-6f);
    EXPECT_EQ(services.records.back().received.alt, 10000);

    // Without the velocity bit the velocity is zero.
    send_follow_target(2, 0x01, lat, lng, 100.0f, vel, q);
    EXPECT_NEAR(services.records.back().vel.x, 0.0f, 1e-9f);
}

TEST_F(FollowTest, SenderClockIsMappedOntoLocalTime)
{
    // The sender booted long before this vehicle: its stamps are far
    // ahead of the local clock, and the position is still fresh.
    send_gpi(2, 5.0, 0.0, 100, 0, 0, UINT16_MAX, 900000);
    services.ms += 1000;
    double n = 0.0;
    double e = 0.0;
    ASSERT_TRUE(target_ne(n, e));
    EXPECT_NEAR(n, 6.0, 0.05);

    // After a release a sender with a clock far behind is taken fresh,
    // not judged against the first sender's offset.
    follow.release_automatic_target();
    send_gpi(3, 0.0, 5.0, 0, 100, 0, UINT16_MAX, 10);
    services.ms += 500;
    ASSERT_TRUE(target_ne(n, e));
    EXPECT_NEAR(e, 5.5, 0.05);
}

// ---------------------------------------------------------------------------
// Offsets and the distance to the target point
// ---------------------------------------------------------------------------

TEST_F(FollowTest, OffsetsInBothFrames)
{
    struct Case {
        const char *what;
        int8_t type;
        Vector3<float> ofs;
        uint16_t hdg_cdeg;
        double target_n;
        double target_e;
        bool ok;
        // Vehicle to the target point (target + offset), north-east.
        double expect_n;
        double expect_e;
    };
    const Case cases[] = {
        // North-east-down: the offset is added as it is.
        {"NED east of target", 0, {0.0f, 3.0f, 0.0f}, 0, 10.0, 0.0, true, 10.0, 3.0},
        // 5 m behind a target heading east: the point is 5 m west of it.
        {"behind, heading east", 1, {-5.0f, 0.0f, 0.0f}, 9000, 0.0, 20.0, true, 0.0, 15.0},
        // 2 m right of a target heading south: right of south is west.
        {"right, heading south", 1, {0.0f, 2.0f, 0.0f}, 18000, 10.0, 0.0, true, 10.0, -2.0},
        // 4 m ahead of a target heading north-east (45 degrees).
        {"ahead, heading north-east",
         1,
         {4.0f, 0.0f, 0.0f},
         4500,
         0.0,
         0.0,
         true,
         4.0 * std::cos(PI / 4.0),
         4.0 * std::sin(PI / 4.0)},
        // A heading-relative offset with no heading fails.
        {"relative, no heading", 1, {-5.0f, 0.0f, 0.0f}, UINT16_MAX, 10.0, 0.0, false, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Follow f;
        FakeServices s;
        f.set_services(&s);
        f.enable_param().set(1);
        f.offset_type_param().set(c.type);
        f.offset_param().set(c.ofs);
        int32_t lat = 0;
        int32_t lng = 0;
        offset_from_home(c.target_n, c.target_e, lat, lng);
        mavlink_message_t msg = {};
        mavlink_msg_global_position_int_pack(2, 1, &msg, s.ms, lat, lng, HOME_ALT_CM * 10, 0, 0, 0,
                                             0, c.hdg_cdeg);
        f.handle_msg(msg);
        Vector3<float> dist;
        Vector3<float> dwo;
        Vector3<float> vel;
        ASSERT_EQ(f.get_target_dist_and_vel_ned(dist, dwo, vel), c.ok);
        if (!c.ok) {
            EXPECT_EQ(f.get_distance_to_target(), 0.0f);
            continue;
        }
        EXPECT_NEAR(dist.x, c.target_n, 0.05);
        EXPECT_NEAR(dist.y, c.target_e, 0.05);
        EXPECT_NEAR(dwo.x, c.expect_n, 0.05);
        EXPECT_NEAR(dwo.y, c.expect_e, 0.05);
        EXPECT_NEAR(f.get_distance_to_target(), std::hypot(c.expect_n, c.expect_e), 0.05);
        const double bearing = std::atan2(c.expect_e, c.expect_n) * 180.0 / PI;
        EXPECT_NEAR(f.get_bearing_to_target(), bearing, 0.5);
        // Only the choice of target is reported: a set offset is not loaded.
        EXPECT_EQ(s.texts.size(), 1U);
    }
}

TEST_F(FollowTest, AutomaticOffsetKeepsThePresentPlaceUntilCleared)
{
    struct Case {
        const char *what;
        int8_t type;
        uint16_t hdg_cdeg;
        const char *text;
        int8_t type_after;
        // The stored offset, worked by hand for a target 5 m north-east
        // (3 north, 4 east) of the vehicle.
        Vector3<float> stored;
    };
    // Heading east: the vehicle is 4 m west (behind) and 3 m south (to
    // the right) of the target, so forward -4, right 3.
    const Case cases[] = {
        {"north-east-down", 0, 9000, "6 N-E-D follow offset loaded", 0, {-3.0f, -4.0f, 0.0f}},
        {"relative to heading east",
         1,
         9000,
         "6 Relative follow offset loaded",
         1,
         {-4.0f, 3.0f, 0.0f}},
        {"relative without a heading",
         1,
         UINT16_MAX,
         "6 N-E-D follow offset loaded",
         0,
         {-3.0f, -4.0f, 0.0f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Follow f;
        FakeServices s;
        f.set_services(&s);
        f.enable_param().set(1);
        f.offset_type_param().set(c.type);
        int32_t lat = 0;
        int32_t lng = 0;
        offset_from_home(3.0, 4.0, lat, lng);
        mavlink_message_t msg = {};
        mavlink_msg_global_position_int_pack(2, 1, &msg, s.ms, lat, lng, HOME_ALT_CM * 10, 0, 0, 0,
                                             0, c.hdg_cdeg);
        f.handle_msg(msg);
        Vector3<float> dist;
        Vector3<float> dwo;
        Vector3<float> vel;
        ASSERT_TRUE(f.get_target_dist_and_vel_ned(dist, dwo, vel));
        ASSERT_EQ(s.texts.size(), 2U);
        EXPECT_EQ(s.texts[1], c.text);
        EXPECT_EQ(f.offset_type_param().get(), c.type_after);
        EXPECT_NEAR(f.offset_param().get().x, c.stored.x, 0.05f);
        EXPECT_NEAR(f.offset_param().get().y, c.stored.y, 0.05f);
        // Staying where it is: nothing left to close.
        EXPECT_NEAR(dwo.x, 0.0f, 0.05f);
        EXPECT_NEAR(dwo.y, 0.0f, 0.05f);
        EXPECT_NEAR(f.get_distance_to_target(), 0.0f, 0.05f);
        // Loaded once.
        ASSERT_TRUE(f.get_target_dist_and_vel_ned(dist, dwo, vel));
        EXPECT_EQ(s.texts.size(), 2U);
        f.clear_offsets_if_required();
        EXPECT_TRUE(f.offset_param().get().is_zero());
    }

    // An offset the user set is never cleared.
    follow.offset_param().set(Vector3<float>(1.0f, 2.0f, 0.0f));
    send_gpi(2, 3.0, 4.0);
    Vector3<float> dist;
    Vector3<float> dwo;
    Vector3<float> vel;
    ASSERT_TRUE(follow.get_target_dist_and_vel_ned(dist, dwo, vel));
    follow.clear_offsets_if_required();
    EXPECT_FLOAT_EQ(follow.offset_param().get().y, 2.0f);
}

TEST_F(FollowTest, DistanceLimitAndMissingPositions)
{
    struct Case {
        const char *what;
        float dist_max;
        double target_n;
        bool have_vehicle_position;
        bool ok;
    };
    const Case cases[] = {
        {"150 m, limit 100", 100.0f, 150.0, true, false},
        {"99 m, limit 100", 100.0f, 99.0, true, true},
        {"150 m, no limit", 0.0f, 150.0, true, true},
        {"no vehicle position", 100.0f, 10.0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Follow f;
        FakeServices s;
        f.set_services(&s);
        f.enable_param().set(1);
        f.dist_max_param().set(c.dist_max);
        f.offset_param().set(Vector3<float>(-5.0f, 0.0f, 0.0f));
        s.have_position = c.have_vehicle_position;
        int32_t lat = 0;
        int32_t lng = 0;
        offset_from_home(c.target_n, 0.0, lat, lng);
        mavlink_message_t msg = {};
        mavlink_msg_global_position_int_pack(2, 1, &msg, s.ms, lat, lng, HOME_ALT_CM * 10, 0, 0, 0,
                                             0, UINT16_MAX);
        f.handle_msg(msg);
        Vector3<float> dist;
        Vector3<float> dwo;
        Vector3<float> vel;
        EXPECT_EQ(f.get_target_dist_and_vel_ned(dist, dwo, vel), c.ok);
        EXPECT_NEAR(f.get_distance_to_target(), c.ok ? c.target_n - 5.0 : 0.0, 0.05);
    }
}

} // namespace
