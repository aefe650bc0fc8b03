// The landing-target estimator on fake services (a 400 Hz clock, a level
// vehicle at a settable heading and velocity, texts and PL records
// captured) fed real LANDING_TARGET frames from a companion: both message
// forms and the sensor's mountings placing the target where plane
// geometry (worked here in double precision) puts it, the refused frames
// and numbers, acquisition by the filter after its settling time and by
// the raw estimator at once, outliers, the lost target, the failed start
// and the record's pace.
#include "vehicle/precland/QV_PrecLand.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr uint64_t STEP_US = 2500; // the 400 Hz task

class FakeServices : public QV_PrecLand_Services {
public:
    uint64_t us = 10000000;
    double yaw_rad = 0.0;
    Vector3<float> vel_ned;
    bool vel_valid = true;
    Vector2<float> pos_ne;
    std::vector<std::string> texts;
    std::vector<QV_PrecLand_LogFields> records;
    std::vector<uint32_t> record_ms;

    uint32_t millis() override { return uint32_t(us / 1000); }
    uint64_t micros64() override { return us; }
    void inertial(QV_PrecLand_Inertial &frame) override
    {
        const float c = float(std::cos(yaw_rad));
        const float s = float(std::sin(yaw_rad));
        frame.body_to_ned = Matrix3<float>(c, -s, 0.0f, s, c, 0.0f, 0.0f, 0.0f, 1.0f);
        frame.vel_ned = vel_ned;
        frame.valid = vel_valid;
    }
    Vector3<float> gyro() override { return Vector3<float>(); }
    Vector3<float> imu_pos_offset() override { return Vector3<float>(); }
    bool position_ne(Vector2<float> &p) override
    {
        p = pos_ne;
        return true;
    }
    void send_text(uint8_t, const char *text) override { texts.emplace_back(text); }
    void write_log(const QV_PrecLand_LogFields &f) override
    {
        records.push_back(f);
        record_ms.push_back(millis());
    }
    size_t count(const char *text) const
    {
        size_t n = 0;
        for (const std::string &t : texts) {
            n += t == text ? 1 : 0;
        }
        return n;
    }
};

mavlink_message_t landing_target(const mavlink_landing_target_t &p)
{
    mavlink_message_t msg{};
    (void)mavlink_msg_landing_target_encode(1, 191, &msg, &p);
    return msg;
}

// The companion's position form for a target at (x, y, z) m in the
// sensor frame (z along the boresight).
mavlink_landing_target_t position_form(double x, double y, double z)
{
    mavlink_landing_target_t p{};
    p.frame = 12;
    p.position_valid = 1;
    p.x = float(x);
    p.y = float(y);
    p.z = float(z);
    p.distance = float(std::sqrt(x * x + y * y + z * z));
    return p;
}

// The angle form of the same target: (-tan angle_x, tan angle_y, 1) lies
// along it.
mavlink_landing_target_t angle_form(double x, double y, double z)
{
    mavlink_landing_target_t p{};
    p.frame = 12;
    p.angle_x = float(std::atan(-x / z));
    p.angle_y = float(std::atan(y / z));
    p.distance = float(std::sqrt(x * x + y * y + z * z));
    return p;
}

class PrecLandFixture : public ::testing::Test {
protected:
    FakeServices sv;
    QV_PrecLand pl;

    void start(int8_t est_type = 1, int8_t orient = 0)
    {
        pl.enabled_param().set(1);
        pl.type_param().set(QV_PrecLand::TYPE_COMPANION);
        pl.est_type_param().set(est_type);
        pl.orient_param().set(orient);
        pl.set_services(&sv);
        pl.init(400);
    }
    void step()
    {
        sv.us += STEP_US;
        pl.update(0, false);
    }
    // Runs for ms, sending msg every period_ms (0: never).
    void run(uint32_t ms, const mavlink_landing_target_t *p, uint32_t period_ms)
    {
        const uint32_t steps = uint32_t(ms * 1000 / STEP_US);
        for (uint32_t i = 0; i < steps; i++) {
            if (p != nullptr && period_ms != 0 && (sv.us / 1000) % period_ms == 0) {
                pl.handle_msg(landing_target(*p), sv.millis());
            }
            step();
        }
    }
};

struct PlacementCase {
    const char *name;
    bool angles;
    double yaw_deg;
    int8_t orient;
    // The target in the sensor frame (m).
    double sx, sy, sz;
    // Where it lies from the vehicle, north and east (m).
    double north, east;
};

TEST_F(PrecLandFixture, TargetIsPlacedWhereTheSensorSeesIt)
{
    // A forward sensor turns its boresight z onto the body's x and its y
    // stays the body's y: (0, 2, 10) is 10 m ahead and 2 m right. Facing
    // backwards turns that half round. The vehicle's heading then turns
    // body onto north-east: n = x cos(yaw) - y sin(yaw), e = x sin(yaw) +
    // y cos(yaw).
    const PlacementCase cases[] = {
        {"ahead, north", false, 0.0, 0, 0.0, 2.0, 10.0, 10.0, 2.0},
        {"ahead, east", false, 90.0, 0, 0.0, 2.0, 10.0, -2.0, 10.0},
        {"angles, north", true, 0.0, 0, 0.0, 2.0, 10.0, 10.0, 2.0},
        {"angles, south-west", true, 225.0, 0, 1.0, -3.0, 8.0, 0.0, 0.0},
        {"behind, north", false, 0.0, 4, 0.0, 2.0, 10.0, -10.0, -2.0},
        {"behind, angles, east", true, 90.0, 4, 0.0, 2.0, 10.0, 2.0, -10.0},
    };
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fresh;
        sv = fresh;
        QV_PrecLand local;
        local.enabled_param().set(1);
        local.type_param().set(QV_PrecLand::TYPE_COMPANION);
        local.est_type_param().set(0);
        local.orient_param().set(c.orient);
        sv.yaw_rad = c.yaw_deg * PI / 180.0;
        local.set_services(&sv);
        local.init(400);
        const mavlink_landing_target_t p =
            c.angles ? angle_form(c.sx, c.sy, c.sz) : position_form(c.sx, c.sy, c.sz);
        for (int i = 0; i < 10; i++) {
            sv.us += STEP_US;
            local.update(0, false);
        }
        local.handle_msg(landing_target(p), sv.millis());
        sv.us += STEP_US;
        local.update(0, false);
        // The sensor's body x and y before the heading.
        double bx = c.sz;
        double by = c.sy;
        if (c.orient == 4) {
            bx = -bx;
            by = -by;
        }
        double north = c.north;
        double east = c.east;
        if (c.north == 0.0 && c.east == 0.0) {
            const double yaw = c.yaw_deg * PI / 180.0;
            north = bx * std::cos(yaw) - by * std::sin(yaw);
            east = bx * std::sin(yaw) + by * std::cos(yaw);
        }
        Vector2<float> rel;
        ASSERT_TRUE(local.get_target_position_relative_cm(rel));
        EXPECT_NEAR(rel.x, north * 100.0, 1.0);
        EXPECT_NEAR(rel.y, east * 100.0, 1.0);
        EXPECT_EQ(sv.count("PrecLand: Target Found"), 1U);
    }
}

TEST_F(PrecLandFixture, TargetBehindAForwardSensorIsNoMeasurement)
{
    start(0, 0);
    const mavlink_landing_target_t p = position_form(0.0, 2.0, -10.0);
    run(100, &p, 20);
    EXPECT_FALSE(pl.target_acquired());
    EXPECT_EQ(sv.count("PrecLand: Target Found"), 0U);
}

TEST_F(PrecLandFixture, OtherFramesAreRefusedWithOneText)
{
    start(0, 0);
    mavlink_landing_target_t p = position_form(0.0, 0.0, 10.0);
    p.frame = 8;
    run(200, &p, 20);
    EXPECT_EQ(sv.count("Plnd: Frame not supported "), 1U);
    EXPECT_FALSE(pl.target_acquired());
    // The angle form carries no frame to refuse.
    mavlink_landing_target_t a = angle_form(0.0, 0.0, 10.0);
    a.frame = 8;
    run(40, &a, 20);
    EXPECT_TRUE(pl.target_acquired());
    EXPECT_EQ(sv.count("Plnd: Frame not supported "), 1U);
}

TEST_F(PrecLandFixture, UnusableNumbersAreIgnored)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        mavlink_landing_target_t p;
    };
    std::vector<Case> cases;
    mavlink_landing_target_t p = position_form(0.0, 0.0, 10.0);
    p.x = nan;
    cases.push_back({"x NaN", p});
    p = position_form(0.0, 0.0, 10.0);
    p.z = inf;
    cases.push_back({"z infinite", p});
    p = position_form(0.0, 0.0, 10.0);
    p.distance = 0.0f;
    cases.push_back({"no distance", p});
    p = position_form(0.0, 0.0, 10.0);
    p.distance = nan;
    cases.push_back({"distance NaN", p});
    p = angle_form(0.0, 0.0, 10.0);
    p.angle_x = nan;
    cases.push_back({"angle NaN", p});
    p = angle_form(0.0, 0.0, 10.0);
    p.angle_y = -inf;
    cases.push_back({"angle infinite", p});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices fresh;
        sv = fresh;
        QV_PrecLand local;
        local.enabled_param().set(1);
        local.type_param().set(QV_PrecLand::TYPE_COMPANION);
        local.est_type_param().set(0);
        local.set_services(&sv);
        local.init(400);
        for (int i = 0; i < 40; i++) {
            if (i % 8 == 0) {
                local.handle_msg(landing_target(c.p), sv.millis());
            }
            sv.us += STEP_US;
            local.update(0, false);
        }
        EXPECT_FALSE(local.target_acquired());
        Vector3<float> meas;
        local.get_target_position_measurement_cm(meas);
        EXPECT_TRUE(std::isfinite(meas.x) && std::isfinite(meas.y) && std::isfinite(meas.z));
    }
}

TEST_F(PrecLandFixture, FilterAcquiresAfterItsSettlingTime)
{
    start(1, 0);
    const mavlink_landing_target_t p = position_form(0.0, 2.0, 10.0);
    run(20, &p, 20);
    EXPECT_EQ(sv.count("PrecLand: Target Found"), 1U);
    const uint32_t found_ms = sv.millis();
    run(1900, &p, 20);
    EXPECT_FALSE(pl.target_acquired());
    EXPECT_EQ(sv.count("PrecLand: Init Complete"), 0U);
    run(200, &p, 20);
    EXPECT_TRUE(pl.target_acquired());
    ASSERT_EQ(sv.count("PrecLand: Init Complete"), 1U);
    EXPECT_GE(sv.millis() - found_ms, QV_PrecLand::INIT_DELAY_MS);
    Vector2<float> rel;
    ASSERT_TRUE(pl.get_target_position_relative_cm(rel));
    EXPECT_NEAR(rel.x, 1000.0f, 2.0f);
    EXPECT_NEAR(rel.y, 200.0f, 2.0f);
    // From the origin: the vehicle's place plus the relative position.
    sv.pos_ne = Vector2<float>(5.0f, -3.0f);
    Vector2<float> abs_cm;
    ASSERT_TRUE(pl.get_target_position_cm(abs_cm));
    EXPECT_NEAR(abs_cm.x, 1500.0f, 2.0f);
    EXPECT_NEAR(abs_cm.y, -100.0f, 2.0f);
}

TEST_F(PrecLandFixture, ThreeOutliersThenTheFourthIsFused)
{
    start(1, 0);
    const mavlink_landing_target_t near = position_form(0.0, 0.0, 10.0);
    run(2200, &near, 20);
    ASSERT_TRUE(pl.target_acquired());
    // The target jumps 5 m: far beyond the 2 cm noise of a level sensor.
    const mavlink_landing_target_t far = position_form(0.0, 0.0, 15.0);
    struct Step {
        uint32_t outliers;
        bool moved;
    };
    const Step steps[] = {{1, false}, {2, false}, {3, false}, {0, true}};
    for (const Step &want : steps) {
        pl.handle_msg(landing_target(far), sv.millis() + 1);
        step();
        EXPECT_EQ(pl.outlier_count(), want.outliers);
        Vector2<float> rel;
        ASSERT_TRUE(pl.get_target_position_relative_cm(rel));
        if (want.moved) {
            EXPECT_GT(rel.x, 1050.0f);
        } else {
            EXPECT_NEAR(rel.x, 1000.0f, 2.0f);
        }
    }
}

TEST_F(PrecLandFixture, RawEstimatorAcquiresAtOnceAndNeedsVelocity)
{
    start(0, 0);
    const mavlink_landing_target_t p = position_form(0.0, 0.0, 10.0);
    run(20, &p, 20);
    EXPECT_TRUE(pl.target_acquired());
    // Driving north at 2 m/s with no new measurement brings it 2 m nearer
    // in one second.
    sv.vel_ned = Vector3<float>(2.0f, 0.0f, 0.0f);
    run(1000, nullptr, 0);
    Vector2<float> rel;
    ASSERT_TRUE(pl.get_target_position_relative_cm(rel));
    EXPECT_NEAR(rel.x, 800.0f, 3.0f);
    sv.vel_valid = false;
    run(100, nullptr, 0);
    EXPECT_FALSE(pl.target_acquired());
}

TEST_F(PrecLandFixture, TargetLostAfterTwoSecondsWithoutMeasurements)
{
    start(1, 0);
    const mavlink_landing_target_t p = position_form(0.0, 0.0, 10.0);
    run(2200, &p, 20);
    ASSERT_TRUE(pl.target_acquired());
    EXPECT_EQ(pl.target_state(), QV_PrecLand::TargetState::FOUND);
    run(1900, nullptr, 0);
    EXPECT_TRUE(pl.target_acquired());
    run(200, nullptr, 0);
    EXPECT_FALSE(pl.target_acquired());
    EXPECT_EQ(sv.count("PrecLand: Target Lost"), 1U);
    // Seen again: found and settled once more.
    run(2200, &p, 20);
    EXPECT_TRUE(pl.target_acquired());
    EXPECT_EQ(sv.count("PrecLand: Init Complete"), 2U);
}

TEST_F(PrecLandFixture, StartFailsWithoutFurtherMeasurements)
{
    start(1, 0);
    const mavlink_landing_target_t p = position_form(0.0, 0.0, 10.0);
    run(20, &p, 20);
    ASSERT_EQ(sv.count("PrecLand: Target Found"), 1U);
    run(400, nullptr, 0);
    EXPECT_EQ(sv.count("PrecLand: Init Failed"), 0U);
    run(200, nullptr, 0);
    EXPECT_EQ(sv.count("PrecLand: Init Failed"), 1U);
    run(2000, nullptr, 0);
    EXPECT_FALSE(pl.target_acquired());
    EXPECT_EQ(sv.count("PrecLand: Init Complete"), 0U);
}

TEST_F(PrecLandFixture, RecordsAtMostEvery40msOnlyWhileEnabled)
{
    start(1, 0);
    run(1000, nullptr, 0);
    ASSERT_GE(sv.record_ms.size(), 2U);
    for (size_t i = 1; i < sv.record_ms.size(); i++) {
        const uint32_t gap = sv.record_ms[i] - sv.record_ms[i - 1];
        EXPECT_GE(gap, QV_PrecLand::LOG_PERIOD_MS);
        // The next 2.5 ms step after the period writes it.
        EXPECT_LT(gap, QV_PrecLand::LOG_PERIOD_MS + 3U);
    }
    EXPECT_EQ(sv.records.back().healthy, 1U);
    EXPECT_EQ(sv.records.back().estimator, 1U);
    pl.enabled_param().set(0);
    const size_t before = sv.records.size();
    run(200, nullptr, 0);
    EXPECT_EQ(sv.records.size(), before);
}

} // namespace
