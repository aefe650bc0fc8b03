// The visual-odometry front end and its backends: backend choice and the
// arming reasons, what the MAVLink backend passes on and logs, the
// increments message (short payloads, mounting, values that are not
// numbers), and the tracking camera's yaw alignment, reset window, VOXL
// continuity and attitude checks.
#include "sensors/visualodom/HK_VisualOdom_IntelT265.hpp"
#include "sensors/visualodom/HK_VisualOdom_MAV.hpp"
#include "sensors/visualodom/LogStructure_VisualOdom.hpp"
#include "tests/sensors/visualodom/VisualOdomFixture.hpp"

#include <cmath>
#include <limits>

using namespace vo_test;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr double PI = 3.14159265358979323846;

// Works in double so that the expected angles add no float rounding of their own to the
// comparison.
double deg(double rad)
{
    return rad * 180.0 / PI;
}

// A VISION_POSITION_DELTA frame of the given payload length, its fields
// laid out by hand (little-endian: time 0, step 8, angles 16, positions
// 28, confidence 40).
mavlink_message_t delta_msg(uint64_t step_us, const float ang[3], const float pos[3], float conf,
                            uint8_t len = 44)
{
    uint8_t p[44] = {};
    const uint64_t stamp = 42;
    for (int i = 0; i < 8; i++) {
        p[i] = uint8_t(stamp >> (8 * i));
        p[8 + i] = uint8_t(step_us >> (8 * i));
    }
    // Copying floats as they lie in memory gives the little-endian layout only on a little-endian
    // host, unlike the shifts above, which work on either.
    memcpy(p + 16, ang, 12);
    memcpy(p + 28, pos, 12);
    memcpy(p + 40, &conf, 4);
    mavlink_message_t m{};
    m.msgid = 11011;
    m.len = len;
    // Only len bytes are copied into a zeroed message, so the fields of a short frame read as
    // zeros past its end. len must not exceed the 44 bytes of p.
    memcpy(m.payload, p, len);
    return m;
}

// The quaternion of 3-2-1 Euler angles, in double (scalar first).
void euler_quat(double r, double p, double y, double q[4])
{
    // Worked out here from half angles, not with the Quaternion class, so that a mistake in
    // from_euler() cannot hide by appearing on both sides of a comparison.
    const double cr = cos(r / 2), sr = sin(r / 2), cp = cos(p / 2), sp = sin(p / 2),
                 cy = cos(y / 2), sy = sin(y / 2);
    q[0] = cr * cp * cy + sr * sp * sy;
    q[1] = sr * cp * cy - cr * sp * sy;
    q[2] = cr * sp * cy + sr * cp * sy;
    q[3] = cr * cp * sy - sr * sp * cy;
}

} // namespace

TEST_F(VisualOdomFixture, TheTypeChoosesTheBackendAndTheArmingReason)
{
    struct Case {
        int8_t type;
        bool has_backend;
        bool prearm_ok;
        const char *reason;
    };
    const Case cases[] = {
        {0, false, true, ""},               // disabled: nothing to wait for
        {1, true, false, "not healthy"},    // MAVLink, no sample yet
        {2, true, false, "not healthy"},    // tracking camera
        {3, true, false, "not healthy"},    // VOXL
        {7, false, false, "out of memory"}, // enabled with no backend
    };
    for (const Case &c : cases) {
        // The framework has already run SetUp() for the first row, so it is undone before being
        // run again; each row then gets a new front end and an empty estimator.
        TearDown();
        SetUp();
        start(c.type);
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(vo->backend() != nullptr, c.has_backend);
        EXPECT_FALSE(vo->healthy());
        // Zeroed so that a check which passes without writing a reason compares equal to the empty
        // string.
        char buf[51] = {};
        EXPECT_EQ(vo->pre_arm_check(buf, sizeof(buf)), c.prearm_ok);
        EXPECT_STREQ(buf, c.reason);
        // Samples without a backend, or disabled, go nowhere.
        pose(1, 2, 3);
        EXPECT_EQ(ekf.poses.size(), c.has_backend ? 1U : 0U);
    }
}

TEST_F(VisualOdomFixture, HealthLastsThreeHundredMillisecondsAfterASample)
{
    start(1);
    pose(0, 0, 0);
    struct Case {
        uint32_t after_ms;
        bool healthy;
    };
    // The limit itself is already too late: 299 ms after the sample is healthy, 300 ms is not.
    const Case cases[] = {{0, true}, {299, true}, {300, false}, {1000, false}};
    const uint64_t t0 = hal_test::now_us();
    for (const Case &c : cases) {
        // Times are set from t0, not added up, so a row's figure is the sample's true age.
        hal_test::set_time_us(t0 + c.after_ms * 1000ULL);
        EXPECT_EQ(vo->healthy(), c.healthy) << c.after_ms;
    }
    // The clock still stands 1000 ms after the sample here, so the arming check fails until the
    // next pose arrives, and one pose is enough.
    char buf[51] = {};
    EXPECT_FALSE(vo->pre_arm_check(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "not healthy");
    pose(0, 0, 0);
    EXPECT_TRUE(vo->pre_arm_check(buf, sizeof(buf)));
}

TEST_F(VisualOdomFixture, AMAVLinkPoseIsScaledLimitedAndLogged)
{
    vo->_pos_scale.set(2.0f);
    start(1);
    struct Case {
        float pos_err, ang_err;
        float want_pos_err, want_ang_err;
    };
    // Position errors are held to 0.2..100 m and angle errors to 0.2..1.5 rad; the two columns
    // vary independently, so one row can test a different limit in each.
    const Case cases[] = {
        {0.0f, 3.0f, 0.2f, 1.5f},     // 0 is raised to VISO_POS_M_NSE; 3 rad cut to 1.5
        {5.0f, 0.1f, 5.0f, 0.2f},     // inside / raised to VISO_YAW_M_NSE
        {150.0f, 0.5f, 100.0f, 0.5f}, // cut to 100 m
        {NaN, NaN, 0.2f, 0.2f},       // unknown errors read as the lower limits
    };
    Quaternion att;
    att.from_euler(0.1f, -0.2f, 3.0f);
    for (const Case &c : cases) {
        ekf.poses.clear();
        ekf.records.clear();
        // With a scale of 2 the position (1, -2, 0.5) must come out as (2, -4, 1), while the
        // attitude is left alone. The sample time 4242 differs from the fake clock's 10000, which
        // shows that the time passed on is the caller's.
        vo->handle_pose_estimate(777, 4242, 1.0f, -2.0f, 0.5f, att, c.pos_err, c.ang_err, 5, 40);
        ASSERT_EQ(ekf.poses.size(), 1U);
        const PosePush &p = ekf.poses[0];
        EXPECT_FLOAT_EQ(p.pos.x, 2.0f);
        EXPECT_FLOAT_EQ(p.pos.y, -4.0f);
        EXPECT_FLOAT_EQ(p.pos.z, 1.0f);
        EXPECT_FLOAT_EQ(p.att.q1, att.q1);
        EXPECT_FLOAT_EQ(p.att.q4, att.q4);
        EXPECT_FLOAT_EQ(p.pos_err, c.want_pos_err);
        EXPECT_FLOAT_EQ(p.ang_err, c.want_ang_err);
        EXPECT_EQ(p.time_ms, 4242U);
        // No test value is set for the delay, so this is the parameter's default.
        EXPECT_EQ(p.delay_ms, 10U);

        const std::vector<Record> r = ekf.of(LOG_VISUALPOS_MSG);
        ASSERT_EQ(r.size(), 1U);
        ASSERT_EQ(r[0].body.size(), visp::LEN);
        EXPECT_EQ(r[0].at<uint64_t>(visp::RTIME), 777U);
        EXPECT_EQ(r[0].at<uint32_t>(visp::CTIME), 4242U);
        EXPECT_FLOAT_EQ(r[0].at<float>(visp::PX), 2.0f);
        EXPECT_NEAR(r[0].at<float>(visp::R), deg(0.1), 1e-3);
        EXPECT_NEAR(r[0].at<float>(visp::P), deg(-0.2), 1e-3);
        EXPECT_NEAR(r[0].at<float>(visp::Y), deg(3.0), 1e-3); // 171.9, already in -180..180
        // The log holds the errors after limiting, the same figures the estimator was given: 0 is
        // logged as 0.2, not as 0.
        EXPECT_FLOAT_EQ(r[0].at<float>(visp::PERR), c.want_pos_err);
        EXPECT_FLOAT_EQ(r[0].at<float>(visp::AERR), c.want_ang_err);
        EXPECT_EQ(r[0].at<uint8_t>(visp::RST), 5);
        EXPECT_EQ(r[0].at<uint8_t>(visp::IGN), 0);
        EXPECT_EQ(r[0].at<int8_t>(visp::Q), 40);
    }
}

TEST_F(VisualOdomFixture, TheMAVLinkYawIsLoggedFromMinus180To180)
{
    start(1);
    pose(0, 0, 0, float(-100.0 * PI / 180.0));
    const std::vector<Record> r = ekf.of(LOG_VISUALPOS_MSG);
    ASSERT_EQ(r.size(), 1U);
    // A range of 0..360 would give 260 here. The tracking camera's backend does log that range, so
    // the two must not be compared directly.
    EXPECT_NEAR(r[0].at<float>(visp::Y), -100.0, 1e-3);
}

TEST_F(VisualOdomFixture, TheResetTimeIsTheFirstSampleWithANewCounter)
{
    start(1);
    pose(0, 0, 0, 0, 0);
    EXPECT_EQ(ekf.poses.back().reset_ms, 0U);
    advance_ms(50);
    // The clock reads 10000, 10050 and 10100 ms at the three poses. The last one repeats counter
    // 1, so it must still report 10050, the time of the change, and not its own time.
    const uint32_t reset_at = now_ms();
    pose(0, 0, 0, 0, 1);
    advance_ms(50);
    pose(0, 0, 0, 0, 1);
    EXPECT_EQ(ekf.poses.back().reset_ms, reset_at);
}

TEST_F(VisualOdomFixture, LowQualityIsLoggedAsIgnoredAndKeepsHealth)
{
    struct Case {
        int8_t quality_min;
        int8_t quality;
        bool passed;
    };
    // A sample passes when its quality is at least the minimum: 50 passes a limit of 50 and 49
    // does not. A quality of -1 falls below even the default limit of 0.
    const Case cases[] = {
        {0, -1, false}, // a failed sample
        {0, 0, true},   // no figure (the link's 0) passes the default limit
        {50, 49, false},
        {50, 50, true},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        vo->_quality_min.set(c.quality_min);
        start(1);
        pose(1, 1, 1, 0, 0, c.quality);
        velocity(1, 0, 0, 0, c.quality);
        EXPECT_EQ(ekf.poses.size(), c.passed ? 1U : 0U);
        EXPECT_EQ(ekf.vels.size(), c.passed ? 1U : 0U);
        // Health tells whether the camera is talking, not whether its samples are good, so an
        // ignored sample still counts.
        EXPECT_TRUE(vo->healthy());
        const std::vector<Record> p = ekf.of(LOG_VISUALPOS_MSG);
        const std::vector<Record> v = ekf.of(LOG_VISUALVEL_MSG);
        // The record is written whether or not the sample is passed on; the ignored flag is what
        // tells the two apart in the log.
        ASSERT_EQ(p.size(), 1U);
        ASSERT_EQ(v.size(), 1U);
        EXPECT_EQ(p[0].at<uint8_t>(visp::IGN), c.passed ? 0 : 1);
        EXPECT_EQ(v[0].at<uint8_t>(visv::IGN), c.passed ? 0 : 1);
        EXPECT_EQ(v[0].at<int8_t>(visv::Q), c.quality);
    }
}

TEST_F(VisualOdomFixture, AVelocityIsPassedWithItsNoiseAndDelay)
{
    struct Case {
        int16_t delay_ms;
        uint16_t passed_delay_ms;
    };
    // A negative delay has to be cut to 0 before it becomes unsigned; -5 converted directly to 16
    // bits would read as 65531 ms.
    const Case cases[] = {{10, 10}, {0, 0}, {-5, 0}, {250, 250}};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        vo->_delay_ms.set(c.delay_ms);
        vo->_vel_noise.set(0.3f);
        start(1);
        vo->handle_vision_speed_estimate(99, 5000, Vector3<float>(1.5f, -0.5f, 0.25f), 2, 0);
        ASSERT_EQ(ekf.vels.size(), 1U);
        EXPECT_FLOAT_EQ(ekf.vels[0].vel.x, 1.5f);
        EXPECT_FLOAT_EQ(ekf.vels[0].vel.y, -0.5f);
        // The speed message carries no error of its own, so the noise parameter is both passed on
        // and logged.
        EXPECT_FLOAT_EQ(ekf.vels[0].err, 0.3f);
        EXPECT_EQ(ekf.vels[0].time_ms, 5000U);
        EXPECT_EQ(ekf.vels[0].delay_ms, c.passed_delay_ms);
        const std::vector<Record> v = ekf.of(LOG_VISUALVEL_MSG);
        ASSERT_EQ(v.size(), 1U);
        ASSERT_EQ(v[0].body.size(), visv::LEN);
        EXPECT_EQ(v[0].at<uint64_t>(visv::RTIME), 99U);
        EXPECT_FLOAT_EQ(v[0].at<float>(visv::VZ), 0.25f);
        EXPECT_FLOAT_EQ(v[0].at<float>(visv::VERR), 0.3f);
        EXPECT_EQ(v[0].at<uint8_t>(visv::RST), 2);
    }
}

TEST_F(VisualOdomFixture, TheEulerFormBuildsTheAttitude)
{
    start(1);
    // This overload takes roll, pitch and yaw in radians where the other takes a quaternion. Three
    // different non-zero angles are used so that swapped axes or a wrong rotation order would
    // show.
    vo->handle_pose_estimate(1, 2, 0, 0, 0, 0.3f, -0.4f, 2.5f, 0, 0, 0, 0);
    ASSERT_EQ(ekf.poses.size(), 1U);
    double q[4];
    euler_quat(0.3, -0.4, 2.5, q);
    // q and -q are the same attitude.
    const double sign = double(ekf.poses[0].att.q1) * q[0] < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(ekf.poses[0].att.q1, sign * q[0], 1e-6);
    EXPECT_NEAR(ekf.poses[0].att.q2, sign * q[1], 1e-6);
    EXPECT_NEAR(ekf.poses[0].att.q3, sign * q[2], 1e-6);
    EXPECT_NEAR(ekf.poses[0].att.q4, sign * q[3], 1e-6);
}

TEST_F(VisualOdomFixture, IncrementsAreRotatedByTheMountingAndPassedUnscaled)
{
    struct Case {
        int8_t orient;
        uint8_t len;
        float want_ang[3], want_pos[3];
        float want_conf;
    };
    // Sent: angles (0.1, 0.2, 0.3), positions (1, 2, 3), confidence 80.
    const Case cases[] = {
        {0, 44, {0.1f, 0.2f, 0.3f}, {1, 2, 3}, 80},
        {2, 44, {-0.2f, 0.1f, 0.3f}, {-2, 1, 3}, 80},   // yaw 90: (x, y) -> (-y, x)
        {8, 44, {0.1f, -0.2f, -0.3f}, {1, -2, -3}, 80}, // roll 180: y, z negated
        {0, 40, {0.1f, 0.2f, 0.3f}, {1, 2, 3}, 0},      // cut before the confidence
        {0, 36, {0.1f, 0.2f, 0.3f}, {1, 2, 0}, 0},      // and the last position
        {0, 0, {0, 0, 0}, {0, 0, 0}, 0},                // empty: all zeros
    };
    const float ang[3] = {0.1f, 0.2f, 0.3f};
    const float pos[3] = {1, 2, 3};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        // The parameters are set on the new front end that SetUp() has just made; values set
        // before it would be lost with the old one.
        vo->_orientation.set(c.orient);
        vo->_pos_scale.set(3.0f); // not applied to increments
        vo->_pos_offset.set(Vector3<float>(0.1f, 0.0f, -0.2f));
        start(1);
        vo->handle_vision_position_delta_msg(delta_msg(33000, ang, pos, 80.0f, c.len));
        // Names the failing row by both inputs: orientation 2 with 44 bytes shows as 244.
        SCOPED_TRACE(int(c.orient) * 100 + c.len);
        ASSERT_EQ(ekf.odoms.size(), 1U);
        const OdomPush &o = ekf.odoms[0];
        // The step fills bytes 8 to 15, so it takes at least 16 bytes to arrive whole; 33000 us is
        // then 0.033 s, and the empty frame gives 0.
        const float want_dt = c.len >= 16 ? 0.033f : 0.0f;
        EXPECT_NEAR(o.dt_s, want_dt, 1e-7);
        EXPECT_NEAR(o.dang.x, c.want_ang[0], 1e-6);
        EXPECT_NEAR(o.dang.y, c.want_ang[1], 1e-6);
        EXPECT_NEAR(o.dang.z, c.want_ang[2], 1e-6);
        EXPECT_NEAR(o.dpos.x, c.want_pos[0], 1e-6);
        EXPECT_NEAR(o.dpos.y, c.want_pos[1], 1e-6);
        EXPECT_NEAR(o.dpos.z, c.want_pos[2], 1e-6);
        EXPECT_FLOAT_EQ(o.quality, c.want_conf);
        // The message's own stamp is 42, so a match with the clock shows that increments are timed
        // on arrival.
        EXPECT_EQ(o.time_ms, now_ms());
        EXPECT_EQ(o.delay_ms, 10U);
        // The camera's offset is passed as set and not turned by the mounting: with yaw 90 it is
        // still 0.1 and -0.2.
        EXPECT_FLOAT_EQ(o.offset.x, 0.1f);
        EXPECT_FLOAT_EQ(o.offset.z, -0.2f);
        // Even the empty frame counts as a sample for health.
        EXPECT_TRUE(vo->healthy());
        const std::vector<Record> r = ekf.of(LOG_VISUALODOM_MSG);
        ASSERT_EQ(r.size(), 1U);
        ASSERT_EQ(r[0].body.size(), viso::LEN);
        EXPECT_NEAR(r[0].at<float>(viso::DT), want_dt, 1e-7);
        EXPECT_NEAR(r[0].at<float>(viso::ANGX), c.want_ang[0], 1e-6);
        EXPECT_NEAR(r[0].at<float>(viso::POSY), c.want_pos[1], 1e-6);
        EXPECT_FLOAT_EQ(r[0].at<float>(viso::CONF), c.want_conf);
    }
}

TEST_F(VisualOdomFixture, SamplesThatAreNotNumbersAreDropped)
{
    start(1);
    // A single bad component has to sink the whole sample, so each call below spoils just one
    // field: an angle, the confidence, a coordinate, a quaternion element, a speed.
    const float ang[3] = {0.1f, NaN, 0.3f};
    const float pos[3] = {1, 2, 3};
    const float good[3] = {0, 0, 0};
    const float inf = std::numeric_limits<float>::infinity();
    vo->handle_vision_position_delta_msg(delta_msg(1000, ang, pos, 50));
    vo->handle_vision_position_delta_msg(delta_msg(1000, good, pos, NaN));
    pose(NaN, 0, 0);
    vo->handle_pose_estimate(1, 2, 0, 0, 0, Quaternion(NaN, 0, 0, 0), 0, 0, 0, 0);
    velocity(0, inf, 0);
    EXPECT_TRUE(ekf.odoms.empty());
    EXPECT_TRUE(ekf.poses.empty());
    EXPECT_TRUE(ekf.vels.empty());
    // This is stricter than low quality: such a sample is not logged as ignored either, and it
    // does not make the front end healthy.
    EXPECT_TRUE(ekf.records.empty());
    EXPECT_FALSE(vo->healthy());
}

// ---- tracking camera

TEST_F(VisualOdomFixture, TheTrackingCameraAlignsItsYawOnceTheEstimatorIsReady)
{
    start(2);
    // The cast relies on type 2 building this class. The pointer belongs to the front end and is
    // good only while that lives.
    auto *t265 = static_cast<HK_VisualOdom_IntelT265 *>(vo->backend());
    pose(1, 0, 0);
    // Not ready: passed on unrotated, the request kept.
    ASSERT_EQ(ekf.poses.size(), 1U);
    EXPECT_FLOAT_EQ(ekf.poses[0].pos.x, 1.0f);
    EXPECT_TRUE(t265->yaw_alignment_pending());
    EXPECT_TRUE(texts().empty());

    ekf.yaw_ready = true;
    ekf.yaw_rad = float(PI / 2);
    pose(1, 0, 0);
    EXPECT_FALSE(t265->yaw_alignment_pending());
    // The first figure is the change and the second the resulting trim. The camera's yaw is 0 and
    // the estimator's 90, so both are 90.
    EXPECT_EQ(count_text("VisOdom: yaw shifted 90 to 90 deg"), 1);
    // The aligned sample does not jump...
    EXPECT_NEAR(ekf.poses[1].pos.x, 1.0f, 1e-6);
    // Turned by 90 degrees, (1, 0) becomes (0, 1); the alignment makes up the difference with a
    // correction of (1, -1). The next pose (2, 0) turns to (0, 2) and lands on (1, 1).
    EXPECT_NEAR(ekf.poses[1].pos.y, 0.0f, 1e-6);
    // ...and camera motion along its x now goes east: (1,0) + R90 (1,0).
    pose(2, 0, 0);
    EXPECT_NEAR(ekf.poses[2].pos.x, 1.0f, 1e-6);
    EXPECT_NEAR(ekf.poses[2].pos.y, 1.0f, 1e-6);
    // The attitude turns by the trim; VISP yaw is 0..360.
    float r, p, y;
    ekf.poses[2].att.to_euler(r, p, y);
    EXPECT_NEAR(y, PI / 2, 1e-5);
    velocity(1, 0, 0);
    // A velocity is turned but gets no position correction: (1, 0) becomes (0, 1).
    EXPECT_NEAR(ekf.vels[0].vel.x, 0.0f, 1e-6);
    EXPECT_NEAR(ekf.vels[0].vel.y, 1.0f, 1e-6);

    ekf.yaw_rad = float(-PI / 2);
    // An alignment is done once per request, so a changed estimator yaw has no effect until
    // another is asked for. The trim goes from 90 to 270, a change of 180, and the position must
    // stay at (1, 1).
    vo->request_align_yaw_to_ahrs();
    pose(2, 0, 0);
    EXPECT_EQ(count_text("VisOdom: yaw shifted 180 to 270 deg"), 1);
    EXPECT_NEAR(ekf.poses[3].pos.x, 1.0f, 1e-5);
    EXPECT_NEAR(ekf.poses[3].pos.y, 1.0f, 1e-5);
    const std::vector<Record> v = ekf.of(LOG_VISUALPOS_MSG);
    EXPECT_NEAR(v.back().at<float>(visp::Y), 270.0, 1e-3);
}

TEST_F(VisualOdomFixture, ATrimOfZeroLeavesTheRotationOff)
{
    start(2);
    auto *t265 = static_cast<HK_VisualOdom_IntelT265 *>(vo->backend());
    ekf.yaw_ready = true;
    ekf.yaw_rad = 0.3f;
    pose(4, 2, 1, 0.3f); // camera heading already matches
    EXPECT_FALSE(t265->uses_rotation());
    // Compared with exact zero: with no rotation there is nothing to make up for, so the
    // correction must not have been touched.
    EXPECT_FLOAT_EQ(t265->position_correction().x, 0.0f);
    EXPECT_FLOAT_EQ(t265->position_correction().y, 0.0f);

    // Turned by 90 degrees, then back to a trim of 0: each time the
    // corrected position of that sample stays put.
    ekf.yaw_rad = 0.3f + float(PI / 2);
    vo->request_align_yaw_to_ahrs();
    // Turned by 90 degrees, (4, 2) is (-2, 4), so the correction becomes (6, -2). The pose (6, 2)
    // after it turns to (-2, 6) and comes out at (4, 4).
    pose(4, 2, 1, 0.3f);
    EXPECT_TRUE(t265->uses_rotation());
    pose(6, 2, 1, 0.3f);
    // Held as a copy, since later pushes may move the vector's storage.
    const Vector3<float> before = ekf.poses.back().pos;
    ekf.yaw_rad = 0.3f;
    vo->request_align_yaw_to_ahrs();
    pose(6, 2, 1, 0.3f);
    // Going back to a trim of 0 switches the rotation off but must keep a correction: (6, 2) has
    // to stay at (4, 4), which takes (-2, 2). Clearing it too would make the position jump.
    EXPECT_FALSE(t265->uses_rotation());
    EXPECT_NEAR(ekf.poses.back().pos.x, before.x, 1e-5);
    EXPECT_NEAR(ekf.poses.back().pos.y, before.y, 1e-5);
    EXPECT_NEAR(ekf.poses.back().pos.z, 1.0f, 1e-6);
    // With the rotation off, later samples move as the camera does.
    pose(7, 2, 1, 0.3f);
    EXPECT_NEAR(ekf.poses.back().pos.x, before.x + 1.0f, 1e-5);
    EXPECT_NEAR(ekf.poses.back().pos.y, before.y, 1e-5);
}

TEST_F(VisualOdomFixture, AfterACameraResetEverySampleIsIgnoredForASecond)
{
    start(2);
    // Gives the backend a counter to compare with; the change to 1 in the first step is then a
    // reset.
    pose(0, 0, 0, 0, 0);
    ASSERT_EQ(ekf.poses.size(), 1U);
    struct Step {
        uint32_t at_ms; // after the reset
        bool is_pose;
        bool ignored;
    };
    const Step steps[] = {
        {0, true, true},                          // the pose with the new counter
        {1, false, true},                         // velocities too
        {500, true, true},    {1000, true, true}, // still within the second
        {1001, false, false},                     // past it: taken again
        {1002, true, false},
    };
    const uint64_t t0 = hal_test::now_us();
    for (const Step &s : steps) {
        hal_test::set_time_us(t0 + s.at_ms * 1000ULL);
        // The lists grow over the steps, so the sizes are noted first and the difference tells
        // whether this one sample passed.
        const size_t poses = ekf.poses.size(), vels = ekf.vels.size();
        if (s.is_pose) {
            // The counter stays at 1, so the poses at 500 and 1000 ms must not restart the second.
            // If they did, the velocity at 1001 ms would still be ignored.
            pose(0, 0, 0, 0, 1);
            EXPECT_EQ(ekf.poses.size() - poses, s.ignored ? 0U : 1U) << s.at_ms;
            EXPECT_EQ(ekf.of(LOG_VISUALPOS_MSG).back().at<uint8_t>(visp::IGN), s.ignored);
            EXPECT_EQ(ekf.of(LOG_VISUALPOS_MSG).back().at<uint8_t>(visp::RST), 1);
        } else {
            velocity(0, 0, 0, 1);
            EXPECT_EQ(ekf.vels.size() - vels, s.ignored ? 0U : 1U) << s.at_ms;
            EXPECT_EQ(ekf.of(LOG_VISUALVEL_MSG).back().at<uint8_t>(visv::IGN), s.ignored);
        }
        EXPECT_TRUE(vo->healthy());
    }
}

TEST_F(VisualOdomFixture, AVelocityWithANewCounterStartsNoIgnoring)
{
    start(2);
    pose(0, 0, 0, 0, 0);
    // The counter jumps from 0 to 4, yet both velocities pass: the ignoring is started by a pose,
    // and a velocity merely obeys it.
    velocity(1, 0, 0, 4);
    velocity(1, 0, 0, 4);
    EXPECT_EQ(ekf.vels.size(), 2U);
}

TEST_F(VisualOdomFixture, AVOXLResetContinuesFromTheLastPosition)
{
    start(3);
    pose(1, 0, 0, 0, 0);
    pose(1.5f, 0.2f, -1, 0, 0);
    EXPECT_TRUE(texts().empty());
    // The camera restarts at its own origin, far away, with counter 1.
    pose(10, -7, 3, 0, 1);
    EXPECT_EQ(count_text("VisOdom: reset"), 1);
    ASSERT_EQ(ekf.poses.size(), 3U); // nothing ignored
    // The last position passed on was (1.5, 0.2, -1), so the new origin (10, -7, 3) needs a
    // correction of (-8.5, 7.2, -4).
    EXPECT_NEAR(ekf.poses[2].pos.x, 1.5f, 1e-5);
    EXPECT_NEAR(ekf.poses[2].pos.y, 0.2f, 1e-5);
    EXPECT_NEAR(ekf.poses[2].pos.z, -1.0f, 1e-5);
    pose(10.5f, -7, 3, 0, 1);
    EXPECT_EQ(count_text("VisOdom: reset"), 1);
    // The same correction carries on: 10.5 - 8.5 = 2.0. The counter has not changed again, so the
    // reset text is still there just once.
    EXPECT_NEAR(ekf.poses[3].pos.x, 2.0f, 1e-5);
    EXPECT_NEAR(ekf.poses[3].pos.y, 0.2f, 1e-5);
    EXPECT_EQ(ekf.of(LOG_VISUALPOS_MSG).back().at<uint8_t>(visp::IGN), 0);
}

TEST_F(VisualOdomFixture, AVOXLResetWithTheYawReadyRealignsAndStaysContinuous)
{
    start(3);
    ekf.yaw_ready = true;
    ekf.yaw_rad = float(PI / 2);
    pose(1, 0, 0, 0, 0); // aligned: "yaw shifted 90 to 90 deg"
    pose(2, 0, 0, 0, 0); // -> (1, 1)
    ASSERT_NEAR(ekf.poses[1].pos.y, 1.0f, 1e-5);
    // After the reset the camera's axes point elsewhere (yaw 90 in its
    // frame, so no trim is needed) and it starts again at its origin.
    ekf.yaw_rad = float(PI / 2);
    // The camera's yaw now equals the estimator's, so the trim returns to 0 and the position is no
    // longer turned. The correction must become (1, 1) for the new origin to continue from the
    // last position.
    pose(0, 0, 0, float(PI / 2), 1);
    EXPECT_EQ(count_text("VisOdom: reset"), 1);
    // The realignment is announced although its trim is 0, so the texts number three and not two.
    EXPECT_EQ(texts().size(), 3U); // two alignments and the reset
    EXPECT_NEAR(ekf.poses[2].pos.x, 1.0f, 1e-5);
    EXPECT_NEAR(ekf.poses[2].pos.y, 1.0f, 1e-5);
    pose(0, 1, 0, float(PI / 2), 1); // camera's +y is now east
    EXPECT_NEAR(ekf.poses[3].pos.x, 1.0f, 1e-5);
    EXPECT_NEAR(ekf.poses[3].pos.y, 2.0f, 1e-5);
}

TEST_F(VisualOdomFixture, APositionAlignmentWaitsForTheEstimatorsPosition)
{
    start(2);
    pose(1, 1, 1);
    // The first flag asks for the horizontal position and the second for the vertical. The request
    // is kept while the estimator has no position, so the pose after it passes unchanged.
    vo->align_position_to_ahrs(true, false);
    pose(1, 1, 1);
    EXPECT_NEAR(ekf.poses.back().pos.x, 1.0f, 1e-6); // no estimator position yet
    ekf.have_position = true;
    ekf.position = Vector3<float>(5, -3, 9);
    pose(1, 1, 1);
    // The horizontal correction becomes (4, -4), taking (1, 1) to (5, -3).
    EXPECT_NEAR(ekf.poses.back().pos.x, 5.0f, 1e-6);
    EXPECT_NEAR(ekf.poses.back().pos.y, -3.0f, 1e-6);
    EXPECT_NEAR(ekf.poses.back().pos.z, 1.0f, 1e-6); // vertical not asked
    vo->align_position_to_ahrs(false, true);
    pose(2, 1, 1);
    // A vertical request leaves the horizontal correction as it was: 2 + 4 = 6. The height alone
    // moves to the estimator's 9.
    EXPECT_NEAR(ekf.poses.back().pos.x, 6.0f, 1e-6);
    EXPECT_NEAR(ekf.poses.back().pos.z, 9.0f, 1e-6);
}

TEST_F(VisualOdomFixture, TheTrackingCameraArmsOnlyWhenItsAttitudeAgrees)
{
    struct Case {
        bool have_ahrs;
        float ahrs_roll_deg, ahrs_yaw_deg;
        bool ok;
        const char *reason;
    };
    // Rows at 9.5 degrees pass on either side of the check and those beyond 10 fail. The yaw of
    // -20 is reported as 20.0, so the size of the difference is judged, not its sign.
    const Case cases[] = {
        {false, 0, 0, false, "waiting for AHRS attitude"},
        {true, 0, 0, true, ""},
        {true, 9.5f, 0, true, ""},
        {true, 15, 0, false, "roll/pitch diff 15.0 deg (>10)"},
        {true, 0, 9.5f, true, ""},
        {true, 0, -20, false, "yaw diff 20.0 deg (>10)"},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        start(2);
        // The fresh sample makes the front end healthy, so the check gets as far as the attitude.
        // The estimator's yaw is not ready, so no trim alters the camera's heading before it is
        // compared.
        pose(0, 0, 0, 0.5f); // camera: level, heading 0.5 rad
        ekf.have_attitude = c.have_ahrs;
        // The estimator's heading starts from the camera's 0.5 rad, so the table's figures are the
        // differences themselves.
        ekf.att.from_euler(float(double(c.ahrs_roll_deg) * PI / 180), 0.0f,
                           0.5f + float(double(c.ahrs_yaw_deg) * PI / 180));
        char buf[51] = {};
        EXPECT_EQ(vo->pre_arm_check(buf, sizeof(buf)), c.ok) << c.reason;
        EXPECT_STREQ(buf, c.reason);
    }
}
