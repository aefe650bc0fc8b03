// GCS_MAVLINK: external navigation from a companion computer or a
// motion-capture system. Poses (VISION_POSITION_ESTIMATE,
// GLOBAL_VISION_POSITION_ESTIMATE, VICON_POSITION_ESTIMATE,
// ATT_POS_MOCAP), velocities (VISION_SPEED_ESTIMATE) and both at once
// (ODOMETRY) are decoded, their errors taken from the covariance, the
// peer's stamp mapped onto local time, and handed to the front end's
// visual odometry; without one they are dropped.

#include "gcs/GCS_MAVLINK.hpp"

#include "gcs/GCS.hpp"
#include "gcs/GCS_VisualOdomInput.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cmath>
#include <cstring>

namespace {

// Payload lengths whose arrival time the stamp correction estimates.
constexpr uint16_t VISION_POSITION_LEN = 117;
constexpr uint16_t VICON_POSITION_LEN = 116;
constexpr uint16_t VISION_SPEED_LEN = 57;
constexpr uint16_t ATT_POS_MOCAP_LEN = 120;
constexpr uint16_t ODOMETRY_LEN = 233;

// Row-major upper triangle of the 6x6 pose covariance (x, y, z, roll,
// pitch, yaw): the diagonal's indices.
constexpr uint8_t COV_XX = 0, COV_YY = 6, COV_ZZ = 11;
constexpr uint8_t COV_RR = 15, COV_PP = 18, COV_WW = 20;

struct PoseErrors {
    float pos_m = 0.0f;
    float ang_rad = 0.0f;
};

// Position and angle errors from a pose covariance: each the cube root of
// the sum of its three variances squared; zeros when the peer sent none
// (the first element NaN, the definitions' "unknown").
PoseErrors pose_errors(const float cov[21])
{
    PoseErrors e;
    if (std::isnan(cov[0])) {
        return e;
    }
    e.pos_m =
        cbrtf(cov[COV_XX] * cov[COV_XX] + cov[COV_YY] * cov[COV_YY] + cov[COV_ZZ] * cov[COV_ZZ]);
    e.ang_rad =
        cbrtf(cov[COV_RR] * cov[COV_RR] + cov[COV_PP] * cov[COV_PP] + cov[COV_WW] * cov[COV_WW]);
    return e;
}

} // namespace

uint32_t GCS_MAVLINK::correct_offboard_timestamp_usec_to_ms(uint64_t offboard_us,
                                                            uint16_t payload_len)
{
    uint64_t local_us = _port.receive_time_constraint_us(uint16_t(packet_overhead() + payload_len));
    if (local_us == 0) {
        local_us = HK_HAL::micros64();
    }
    return uint32_t(_lag_correction.correct_offboard_timestamp_usec(offboard_us, local_us) / 1000U);
}

void GCS_MAVLINK::handle_external_nav(const mavlink_message_t &msg)
{
    const GCS *front = gcs_ptr();
    GCS_VisualOdomInput *vo = front != nullptr ? front->visual_odom() : nullptr;
    if (vo == nullptr) {
        return;
    }
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE: {
        mavlink_vision_speed_estimate_t m;
        mavlink_msg_vision_speed_estimate_decode(&msg, &m);
        const uint32_t local_ms = correct_offboard_timestamp_usec_to_ms(m.usec, VISION_SPEED_LEN);
        vo->handle_vision_speed_estimate(m.usec, local_ms, Vector3<float>(m.x, m.y, m.z),
                                         m.reset_counter, 0);
        break;
    }
    case MAVLINK_MSG_ID_ATT_POS_MOCAP: {
        mavlink_att_pos_mocap_t m;
        mavlink_msg_att_pos_mocap_decode(&msg, &m);
        const uint32_t local_ms =
            correct_offboard_timestamp_usec_to_ms(m.time_usec, ATT_POS_MOCAP_LEN);
        const QuaternionT<float> att(m.q[0], m.q[1], m.q[2], m.q[3]);
        vo->handle_pose_estimate(m.time_usec, local_ms, m.x, m.y, m.z, att, 0.0f, 0.0f, 0, 0);
        break;
    }
    case MAVLINK_MSG_ID_ODOMETRY:
        handle_odometry(msg, *vo);
        break;
    default:
        handle_vision_pose(msg, *vo);
        break;
    }
}

void GCS_MAVLINK::handle_vision_pose(const mavlink_message_t &msg, GCS_VisualOdomInput &vo)
{
    // The three messages share one layout up to the reset counter, which
    // VICON_POSITION_ESTIMATE lacks (read as 0).
    mavlink_vision_position_estimate_t m;
    uint16_t len = VISION_POSITION_LEN;
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE:
        mavlink_msg_vision_position_estimate_decode(&msg, &m);
        break;
    case MAVLINK_MSG_ID_GLOBAL_VISION_POSITION_ESTIMATE: {
        mavlink_global_vision_position_estimate_t g;
        mavlink_msg_global_vision_position_estimate_decode(&msg, &g);
        static_assert(sizeof(g) == sizeof(m), "the vision poses share one layout");
        memcpy(&m, &g, sizeof(m));
        break;
    }
    case MAVLINK_MSG_ID_VICON_POSITION_ESTIMATE: {
        mavlink_vicon_position_estimate_t v;
        mavlink_msg_vicon_position_estimate_decode(&msg, &v);
        m = {};
        m.usec = v.usec;
        m.x = v.x;
        m.y = v.y;
        m.z = v.z;
        m.roll = v.roll;
        m.pitch = v.pitch;
        m.yaw = v.yaw;
        memcpy(m.covariance, v.covariance, sizeof(m.covariance));
        len = VICON_POSITION_LEN;
        break;
    }
    default:
        return;
    }
    const PoseErrors e = pose_errors(m.covariance);
    const uint32_t local_ms = correct_offboard_timestamp_usec_to_ms(m.usec, len);
    vo.handle_pose_estimate(m.usec, local_ms, m.x, m.y, m.z, m.roll, m.pitch, m.yaw, e.pos_m,
                            e.ang_rad, m.reset_counter, 0);
}

void GCS_MAVLINK::handle_odometry(const mavlink_message_t &msg, GCS_VisualOdomInput &vo)
{
    mavlink_odometry_t m;
    mavlink_msg_odometry_decode(&msg, &m);
    // Pose in the local forward-right-down frame, velocity in the body's:
    // the only pairing whose velocity the quaternion turns into the local
    // frame.
    if (m.frame_id != MAV_FRAME_LOCAL_FRD || m.child_frame_id != MAV_FRAME_BODY_FRD) {
        return;
    }
    const PoseErrors e = pose_errors(m.pose_covariance);
    const uint32_t local_ms = correct_offboard_timestamp_usec_to_ms(m.time_usec, ODOMETRY_LEN);
    const QuaternionT<float> att(m.q[0], m.q[1], m.q[2], m.q[3]);
    vo.handle_pose_estimate(m.time_usec, local_ms, m.x, m.y, m.z, att, e.pos_m, e.ang_rad,
                            m.reset_counter, m.quality);
    const Vector3<float> vel_m_s = att * Vector3<float>(m.vx, m.vy, m.vz);
    vo.handle_vision_speed_estimate(m.time_usec, local_ms, vel_m_s, m.reset_counter, m.quality);
}
