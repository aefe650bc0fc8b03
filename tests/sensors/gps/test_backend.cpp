// The drivers' shared base: the message interval learned from time of
// week stamps, the altitude datum option, and the moving-baseline yaw
// check (and its GPYW record) against antenna offsets whose lengths and
// angles are worked out here.

#include "sensors/gps/HK_GPS_Backend.hpp"
#include "tests/sensors/gps/GpsFixture.hpp"

#include <cmath>

using namespace gps_test;

namespace {

class TestBackend : public HK_GPS_Backend {
public:
    TestBackend(HK_GPS &gps, HK_GPS::GPS_State &s, HK_HAL::UARTDriver *p = nullptr)
        : HK_GPS_Backend(gps, s, p)
    {
    }
    bool read() override { return false; }
    const char *name() const override { return "test"; }
    using HK_GPS_Backend::calculate_moving_base_yaw;
    using HK_GPS_Backend::check_new_itow;
    using HK_GPS_Backend::set_alt_amsl_cm;
};

// Level attitude, no rotation.
struct LevelNeighbours : Neighbours {
    bool attitude(Matrix3<float> &m, Vector3<float> &gyro) override
    {
        m = Matrix3<float>(Vector3<float>(1, 0, 0), Vector3<float>(0, 1, 0),
                           Vector3<float>(0, 0, 1));
        gyro = Vector3<float>();
        return true;
    }
};

// A port that says when the message just read began to arrive.
class TimedPort : public FakePort {
public:
    uint64_t arrival_us = 0;
    uint64_t receive_time_constraint_us(uint16_t) override { return arrival_us; }
};

} // namespace

TEST_F(GpsFixture, FixTimesAreArrivalTimesEvenAfterABacklog)
{
    // A 5 Hz receiver sends each epoch 40 ms after it. Before it was
    // detected, three 1 Hz epochs waited in the port and are read in one
    // update, each with only a bound on its arrival. Every message read in
    // its own update must then be timed by its arrival: a backlog message
    // setting the link offset would shift them all for a whole
    // convergence window (100 messages).
    TimedPort port;
    HK_GPS::GPS_State s{};
    TestBackend b(*gps, s, &port);
    const uint64_t t0_us = hal_test::now_us();
    advance_ms(3406);
    for (uint32_t k = 0; k < 3; k++) {
        port.arrival_us = t0_us + 3370000 + 4000 * k;
        b.check_new_itow(86419000 + 1000 * k, 60);
    }
    uint32_t itow = 86422000;
    for (uint32_t k = 0; k < 30; k++) {
        const uint64_t epoch_us = t0_us + 4000000 + 200000ULL * k;
        port.arrival_us = epoch_us + 40000;
        hal_test::set_time_us(port.arrival_us + 6000); // read 6 ms later
        b.check_new_itow(itow, 100);
        EXPECT_NEAR(double(s.last_corrected_gps_time_us), double(port.arrival_us), 1000.0)
            << "message " << k;
        itow += 200;
    }
}

TEST_F(GpsFixture, MessageIntervalIsLearnedFromRoundedStamps)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> gaps_ms; // between messages, repeated
        uint32_t expected_after_8;
    };
    const Case cases[] = {
        // The first interval is the rate's default (200) until learned.
        {"every 100 ms", {100}, 100},
        {"180 and 220 ms both round to 200", {180, 220}, 200},
        {"every 1000 ms", {1000}, 1000},
    };
    for (const Case &c : cases) {
        HK_GPS::GPS_State s{};
        TestBackend b(*gps, s);
        uint32_t itow = 1000;
        for (int i = 0; i < 9; i++) {
            const uint32_t gap = c.gaps_ms[size_t(i) % c.gaps_ms.size()];
            advance_ms(gap);
            itow += gap;
            b.check_new_itow(itow, 100);
        }
        EXPECT_EQ(b.learned_interval_ms(), c.expected_after_8) << c.what;
    }
    // Seven equal intervals (eight messages after the first) are needed:
    // before that the default holds.
    HK_GPS::GPS_State s{};
    TestBackend b(*gps, s);
    for (int i = 0; i < 8; i++) {
        advance_ms(100);
        b.check_new_itow(uint32_t(5000 + 100 * i), 100);
        EXPECT_EQ(b.learned_interval_ms(), i < 7 ? 200u : 100u) << "message " << i + 1;
    }
}

TEST_F(GpsFixture, EllipsoidAltitudeNeedsAnUndulation)
{
    struct Case {
        int16_t options;
        bool have_undulation;
        int32_t expected_cm;
    };
    // 580 m above mean sea level, mean sea level 47 m below the ellipsoid
    // height (undulation -47 m): 627 m above the ellipsoid.
    const Case cases[] = {{0, true, 58000}, {16, true, 62700}, {16, false, 58000}};
    for (const Case &c : cases) {
        gps->_driver_options.set(c.options);
        HK_GPS::GPS_State s{};
        s.undulation = -47.0f;
        s.have_undulation = c.have_undulation;
        TestBackend b(*gps, s);
        b.set_alt_amsl_cm(s, 58000);
        EXPECT_EQ(s.location.alt, c.expected_cm) << c.options << " " << c.have_undulation;
    }
}

TEST_F(GpsFixture, MovingBaselineYawChecksTheAntennaSeparation)
{
    LevelNeighbours level;
    gps->set_neighbours(&level);
    // The other antenna 1 m ahead of this one: the receiver's heading of
    // the base-to-rover vector is the vehicle's yaw plus 180 degrees.
    gps->_antenna_offset[0].set(Vector3<float>(0, 0, 0));
    gps->_antenna_offset[1].set(Vector3<float>(1.0f, 0, 0));
    struct Case {
        int8_t mb_type;
        float heading_deg, distance_m, down_m;
        bool ok;
        float yaw_deg;
        // The logged down-distance window: level antennas, widened by
        // 0.2 x the shorter of the two lengths; 0 when the length fails.
        float min_down_m, max_down_m;
    };
    const Case cases[] = {
        {0, 270.0f, 1.00f, 0.0f, true, 90.0f, -0.2f, 0.2f}, // base ahead, heading west: yaw east
        {0, 180.0f, 1.15f, 0.0f, true, 0.0f, -0.2f, 0.2f},  // 0.15 m off, within 0.2 x 1 m
        {0, 180.0f, 1.25f, 0.0f, false, 0.0f, 0.0f, 0.0f},  // 0.25 m off
        {0, 180.0f, 0.04f, 0.0f, false, 0.0f, 0.0f, 0.0f},  // too short
        {0, 180.0f, 1.00f, 0.5f, false, 0.0f, -0.2f, 0.2f}, // down distance outside +-0.2 m
        {0, 180.0f, 1.00f, 0.15f, true, 0.0f, -0.2f, 0.2f}, // inside
        {2, 180.0f, 1.00f, 0.0f, false, 0.0f, 0.0f, 0.0f},  // no such offset source
    };
    for (const Case &c : cases) {
        gps->mb_params[0].type.set(c.mb_type);
        HK_GPS::GPS_State s{};
        TestBackend b(*gps, s);
        level.streamed.clear();
        EXPECT_EQ(b.calculate_moving_base_yaw(s, c.heading_deg, c.distance_m, c.down_m), c.ok)
            << c.heading_deg << " " << c.distance_m << " " << c.down_m;
        if (c.ok) {
            EXPECT_NEAR(s.gps_yaw, c.yaw_deg, 1e-3f);
        }
        // One GPYW record per answer.
        ASSERT_EQ(level.streamed.size(), 1u);
        const Neighbours::Streamed &r = level.streamed[0];
        EXPECT_EQ(r.name, "GPYW");
        EXPECT_EQ(r.labels, "TimeUS,Id,RHD,RDist,RDown,MinCDown,MaxCDown,OK");
        EXPECT_EQ(r.units, "s#dmmmm-");
        EXPECT_EQ(r.mults, "F-------");
        ASSERT_EQ(r.fmt, "QBfffffB");
        const double expected[] = {double(hal_test::now_us()), 0.0,
                                   double(c.heading_deg),      double(c.distance_m),
                                   double(c.down_m),           double(c.min_down_m),
                                   double(c.max_down_m),       c.ok ? 1.0 : 0.0};
        for (size_t i = 0; i < 8; i++) {
            EXPECT_NEAR(r.values[i], expected[i], 1e-6)
                << "field " << i << " at " << c.distance_m << " " << c.down_m;
        }
    }
    gps->set_neighbours(&neighbours);
}
