// External navigation through the link's receive road into a recording
// visual odometry: each message's fields, the errors from its covariance
// (cube roots worked out here in double precision), ODOMETRY's frame rule
// and its body velocity turned into the local frame, the peer's stamp on
// local time, and nothing at all without a visual odometry.
#include "gcs/GCS_VisualOdomInput.hpp"
#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using gcs_test::LinkFixture;

// One call of the visual odometry, as recorded.
struct Call {
    std::string kind; // "euler", "quat" or "speed"
    // The peer's stamp in microseconds, unchanged. local_ms below is the same moment moved onto
    // the local clock.
    uint64_t remote_us;
    uint32_t local_ms;
    float a, b, c; // position (m) or velocity (m/s)
    float q[4];    // quaternion (quat) or roll, pitch, yaw (euler)
    // Both stay 0 for speed calls, which report no errors.
    float pos_err, ang_err;
    uint8_t reset;
    int8_t quality;
};

// Stands in for a real visual odometry. Each override appends one Call, so the tests can check how
// many calls a message caused, in what order and with which arguments. Values are copied out of q
// and v, since those references are only good during the call.
class RecordingOdom : public GCS_VisualOdomInput {
public:
    std::vector<Call> calls;
    void handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x, float y, float z,
                              float roll, float pitch, float yaw, float pos_err, float ang_err,
                              uint8_t reset, int8_t quality) override
    {
        // The three angles take q[0] to q[2]. The fourth slot has no meaning for an "euler" call
        // and is set to 0.
        calls.push_back({"euler",
                         remote_us,
                         local_ms,
                         x,
                         y,
                         z,
                         {roll, pitch, yaw, 0},
                         pos_err,
                         ang_err,
                         reset,
                         quality});
    }
    void handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x, float y, float z,
                              const QuaternionT<float> &q, float pos_err, float ang_err,
                              uint8_t reset, int8_t quality) override
    {
        calls.push_back({"quat",
                         remote_us,
                         local_ms,
                         x,
                         y,
                         z,
                         {q.q1, q.q2, q.q3, q.q4},
                         pos_err,
                         ang_err,
                         reset,
                         quality});
    }
    void handle_vision_speed_estimate(uint64_t remote_us, uint32_t local_ms,
                                      const Vector3<float> &v, uint8_t reset,
                                      int8_t quality) override
    {
        // The zero quaternion and errors only fill the fields that a speed call has no arguments
        // for.
        calls.push_back(
            {"speed", remote_us, local_ms, v.x, v.y, v.z, {0, 0, 0, 0}, 0, 0, reset, quality});
    }
};

class ExternalNavTest : public LinkFixture {
protected:
    // Takes a message the whole way: pack turns the struct into wire bytes, receive() feeds them
    // to the link and update_receive() makes the front end process them. The tests read odom.calls
    // as soon as this returns, so that last step has to be part of it. T and pack must belong to
    // the same message as msgid.
    template <typename T, typename Pack>
    void send(uint32_t msgid, const T &m, Pack pack, uint8_t len)
    {
        // len has to be the full payload length of the message, because pack writes each field at
        // its fixed place in this buffer.
        std::vector<uint8_t> payload(len);
        pack(payload.data(), &m);
        receive(msgid, payload.data());
        front->update_receive();
    }
    void send_vision(const mavlink_vision_position_estimate_t &m)
    {
        send(MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, m,
             mavlink_msg_vision_position_estimate_pack_payload,
             MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE_LEN);
    }
    void send_odometry(const mavlink_odometry_t &m)
    {
        send(MAVLINK_MSG_ID_ODOMETRY, m, mavlink_msg_odometry_pack_payload,
             MAVLINK_MSG_ID_ODOMETRY_LEN);
    }
    // Made anew for each test and not connected by itself. A test that wants calls must first pass
    // its address to front->set_visual_odom().
    RecordingOdom odom;
};

// Sample covariances: variances 1, 2, 2 m^2 and 0.1, 0.2, 0.2 rad^2 on the
// diagonal of the row-major upper triangle (indices 0, 6, 11, 15, 18, 20).
void fill_covariance(float cov[21])
{
    // Everything off the diagonal stays 0, so a handler that picked a wrong index would get a
    // different error.
    for (int i = 0; i < 21; i++) {
        cov[i] = 0.0f;
    }
    cov[0] = 1.0f;
    cov[6] = 2.0f;
    cov[11] = 2.0f;
    cov[15] = 0.1f;
    cov[18] = 0.2f;
    cov[20] = 0.2f;
}
// The sum is of squared variances: 1*1 + 2*2 + 2*2 = 9, whose cube root is about 2.080. Summing
// the plain variances would give 5 and about 1.710, so the two readings can't be confused.
const float POS_ERR = float(std::cbrt(1.0 + 4.0 + 4.0));
// Likewise 0.1*0.1 + 0.2*0.2 + 0.2*0.2 = 0.09, whose cube root is about 0.448 rad.
const float ANG_ERR = float(std::cbrt(0.01 + 0.04 + 0.04));

TEST_F(ExternalNavTest, WithoutVisualOdometryEveryMessageIsDropped)
{
    // Not set on the front end: the recorder must see nothing.
    mavlink_vision_position_estimate_t m = {};
    m.usec = 1000;
    send_vision(m);
    mavlink_odometry_t o = {};
    // This is the frame pair that the odometry test below shows to be accepted, so the frame rule
    // can't be the reason for the drop here.
    o.frame_id = MAV_FRAME_LOCAL_FRD;
    o.child_frame_id = MAV_FRAME_BODY_FRD;
    send_odometry(o);
    EXPECT_TRUE(odom.calls.empty());
}

// Runs the same pose through three message types. One vision struct is the source of all values,
// and the vicon and global variants are filled from it, so a single set of expectations serves
// every case.
TEST_F(ExternalNavTest, PosesCarryTheirFieldsAndTheErrorsOfTheirCovariance)
{
    front->set_visual_odom(&odom);
    hal_test::set_time_us(7000000);
    struct Case {
        const char *what;
        uint32_t msgid;
        bool covariance; // else covariance[0] NaN
        // 3 is the counter put into the message. The vicon message has no such field, so its
        // handler has to report 0.
        uint8_t reset_expected;
    };
    const Case cases[] = {
        {"vision, with covariance", MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, true, 3},
        {"vision, no covariance", MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, false, 3},
        {"global vision", MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE, true, 3},
        {"vicon: no reset counter", MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the count of 1 checked below would also include the calls of earlier cases.
        odom.calls.clear();
        mavlink_vision_position_estimate_t m = {};
        m.usec = 5000000;
        m.x = 1.5f;
        m.y = -2.0f;
        m.z = 0.25f;
        m.roll = 0.1f;
        m.pitch = -0.2f;
        m.yaw = 1.0f;
        fill_covariance(m.covariance);
        if (!c.covariance) {
            // In MAVLink a NaN in the first element means that the covariance is unknown. The
            // other elements keep their sample values, yet both errors must come out as 0 and not
            // as NaN.
            m.covariance[0] = std::nanf("");
        }
        m.reset_counter = 3;
        if (c.msgid == MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE) {
            mavlink_vicon_position_estimate_t v = {};
            v.usec = m.usec;
            v.x = m.x;
            v.y = m.y;
            v.z = m.z;
            v.roll = m.roll;
            v.pitch = m.pitch;
            v.yaw = m.yaw;
            memcpy(v.covariance, m.covariance, sizeof(v.covariance));
            send(c.msgid, v, mavlink_msg_vicon_position_estimate_pack_payload,
                 MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE_LEN);
        } else if (c.msgid == MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE) {
            mavlink_global_vision_position_estimate_t g;
            // Copies the bytes as a block, which works only while both generated structs hold the
            // same fields in the same order, reset_counter included. If the layouts ever differed,
            // the fields would have to be copied one by one as for vicon.
            memcpy(&g, &m, sizeof(g));
            send(c.msgid, g, mavlink_msg_global_vision_position_estimate_pack_payload,
                 MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE_LEN);
        } else {
            send_vision(m);
        }
        // A fatal check, because the next line reads element 0 and must not do so on an empty
        // vector.
        ASSERT_EQ(odom.calls.size(), 1U);
        const Call &k = odom.calls[0];
        EXPECT_EQ(k.kind, "euler");
        EXPECT_EQ(k.remote_us, 5000000U);
        EXPECT_FLOAT_EQ(k.a, 1.5f);
        EXPECT_FLOAT_EQ(k.b, -2.0f);
        EXPECT_FLOAT_EQ(k.c, 0.25f);
        EXPECT_FLOAT_EQ(k.q[0], 0.1f);
        EXPECT_FLOAT_EQ(k.q[1], -0.2f);
        EXPECT_FLOAT_EQ(k.q[2], 1.0f);
        // The expected values were worked out in double precision and then rounded, so they are
        // compared with a small tolerance.
        EXPECT_NEAR(k.pos_err, c.covariance ? POS_ERR : 0.0f, 1e-5f);
        EXPECT_NEAR(k.ang_err, c.covariance ? ANG_ERR : 0.0f, 1e-5f);
        EXPECT_EQ(k.reset, c.reset_expected);
    }
}

// The first stamp of a peer is taken to have happened when it arrived
// (the corrector's offset starts there); a later one 100 ms on in the
// peer's clock, arriving 100 ms later, lands 100 ms on in local time.
TEST_F(ExternalNavTest, PeerStampsLandOnLocalTime)
{
    front->set_visual_odom(&odom);
    hal_test::set_time_us(7000000);
    mavlink_vision_position_estimate_t m = {};
    // The peer's clock reads 123 s when the local one reads 7 s, which sets the offset to -116 s.
    // The second stamp, 123.1 s, then gives 7.1 s, or 7100 ms.
    m.usec = 123000000;
    send_vision(m);
    hal_test::set_time_us(7100000);
    m.usec = 123100000;
    send_vision(m);
    ASSERT_EQ(odom.calls.size(), 2U);
    EXPECT_EQ(odom.calls[0].local_ms, 7000U);
    EXPECT_EQ(odom.calls[1].local_ms, 7100U);
}

TEST_F(ExternalNavTest, OdometryOnlyInTheLocalAndBodyFramesWithItsVelocityTurned)
{
    front->set_visual_odom(&odom);
    hal_test::set_time_us(7000000);
    // Yaw 90 degrees: the body's forward axis points east.
    const float h = float(std::sqrt(0.5));
    // The two refused rows each differ from the accepted one in a single frame, so each half of
    // the rule is tested alone.
    struct Case {
        const char *what;
        uint8_t frame, child;
        bool taken;
    };
    const Case cases[] = {
        {"local FRD, body FRD", MAV_FRAME_LOCAL_FRD, MAV_FRAME_BODY_FRD, true},
        {"local NED pose", MAV_FRAME_LOCAL_NED, MAV_FRAME_BODY_FRD, false},
        {"velocity in the local frame", MAV_FRAME_LOCAL_FRD, MAV_FRAME_LOCAL_FRD, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        odom.calls.clear();
        mavlink_odometry_t o = {};
        o.time_usec = 9000000;
        o.frame_id = c.frame;
        o.child_frame_id = c.child;
        o.x = 3.0f;
        o.y = 4.0f;
        o.z = -1.0f;
        // With w first, (h, 0, 0, h) is cos 45 and sin 45 degrees about the down axis, which is a
        // turn of 90 degrees.
        o.q[0] = h;
        o.q[3] = h;
        o.vx = 2.0f; // forward
        o.vy = 0.5f; // right
        o.vz = 0.0f;
        fill_covariance(o.pose_covariance);
        o.reset_counter = 7;
        o.quality = 80;
        send_odometry(o);
        if (!c.taken) {
            EXPECT_TRUE(odom.calls.empty());
            continue;
        }
        // One accepted message makes two calls, the pose first and the speed second. The indices
        // below rely on that order.
        ASSERT_EQ(odom.calls.size(), 2U);
        const Call &pose = odom.calls[0];
        EXPECT_EQ(pose.kind, "quat");
        EXPECT_FLOAT_EQ(pose.a, 3.0f);
        EXPECT_FLOAT_EQ(pose.b, 4.0f);
        EXPECT_FLOAT_EQ(pose.c, -1.0f);
        EXPECT_FLOAT_EQ(pose.q[0], h);
        EXPECT_FLOAT_EQ(pose.q[3], h);
        EXPECT_NEAR(pose.pos_err, POS_ERR, 1e-5f);
        EXPECT_NEAR(pose.ang_err, ANG_ERR, 1e-5f);
        EXPECT_EQ(pose.reset, 7);
        EXPECT_EQ(pose.quality, 80);
        // With yaw 90 degrees, x = 2.0 * cos - 0.5 * sin = -0.5 and y = 2.0 * sin + 0.5 * cos =
        // 2.0. A velocity passed on without the turn would show up as (2.0, 0.5).
        const Call &vel = odom.calls[1];
        EXPECT_EQ(vel.kind, "speed");
        // Facing east: forward 2 m/s is east, right 0.5 m/s is south.
        EXPECT_NEAR(vel.a, -0.5f, 1e-5f);
        EXPECT_NEAR(vel.b, 2.0f, 1e-5f);
        EXPECT_NEAR(vel.c, 0.0f, 1e-5f);
        EXPECT_EQ(vel.reset, 7);
        EXPECT_EQ(vel.quality, 80);
    }
}

// Sends both messages before checking anything, so the recorder must hold the speed call first and
// the motion capture pose second.
TEST_F(ExternalNavTest, SpeedAndMotionCaptureMessages)
{
    front->set_visual_odom(&odom);
    hal_test::set_time_us(7000000);
    mavlink_vision_speed_estimate_t s = {};
    s.usec = 4000000;
    s.x = 0.5f;
    s.y = -0.25f;
    s.z = 0.125f;
    s.reset_counter = 2;
    send(MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE, s, mavlink_msg_vision_speed_estimate_pack_payload,
         MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE_LEN);
    mavlink_att_pos_mocap_t a = {};
    a.time_usec = 4000000;
    a.q[0] = 1.0f;
    a.x = -3.0f;
    a.y = 2.0f;
    a.z = -0.5f;
    fill_covariance(a.covariance); // not used: motion capture counts as exact
    send(MAVLINK_MSG_ID_ATT_POS_MOCAP, a, mavlink_msg_att_pos_mocap_pack_payload,
         MAVLINK_MSG_ID_ATT_POS_MOCAP_LEN);
    ASSERT_EQ(odom.calls.size(), 2U);
    // Unlike the velocity in ODOMETRY, this one is expected back component for component, with no
    // turn applied.
    const Call &v = odom.calls[0];
    EXPECT_EQ(v.kind, "speed");
    EXPECT_FLOAT_EQ(v.a, 0.5f);
    EXPECT_FLOAT_EQ(v.b, -0.25f);
    EXPECT_FLOAT_EQ(v.c, 0.125f);
    EXPECT_EQ(v.reset, 2);
    const Call &p = odom.calls[1];
    EXPECT_EQ(p.kind, "quat");
    EXPECT_FLOAT_EQ(p.a, -3.0f);
    EXPECT_FLOAT_EQ(p.q[0], 1.0f);
    // Exact comparison is right here: the sample covariance would give about 2.080 and 0.448, so
    // plain zeros show that it was not read.
    EXPECT_EQ(p.pos_err, 0.0f);
    EXPECT_EQ(p.ang_err, 0.0f);
    // ATT_POS_MOCAP carries no reset counter, so 0 is reported.
    EXPECT_EQ(p.reset, 0);
}

} // namespace
