#pragma once
// GCS_VisualOdomInput: where the link hands the external navigation of a
// companion computer or a motion-capture system once it has decoded it
// (VISION_POSITION_ESTIMATE, GLOBAL_VISION_POSITION_ESTIMATE,
// VICON_POSITION_ESTIMATE, VISION_SPEED_ESTIMATE, ATT_POS_MOCAP,
// ODOMETRY): poses and velocities in the peer's local north-east-down
// frame, their errors, the peer's reset counter and quality, and the
// peer's time stamp both as sent and as local time.
//
// The visual-odometry front end sits above the link; it implements this
// and is set on the front end at start-up (GCS::set_visual_odom). While
// none is set, the link drops those messages: without a front end that
// knows the camera's offset and delay, nothing may use them.
//
// Calling context: the main thread, from the link's receive road; the
// calls must not block.

#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class GCS_VisualOdomInput {
public:
    virtual ~GCS_VisualOdomInput() = default;

    // A pose: position in m, attitude as Euler angles in rad. remote_us is
    // the peer's stamp; local_ms the same instant on this board's clock.
    // pos_err_m and ang_err_rad are 0 when the peer gave no covariance.
    virtual void handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x_m, float y_m,
                                      float z_m, float roll_rad, float pitch_rad, float yaw_rad,
                                      float pos_err_m, float ang_err_rad, uint8_t reset_counter,
                                      int8_t quality) = 0;
    // The same with the attitude as a unit quaternion.
    virtual void handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x_m, float y_m,
                                      float z_m, const QuaternionT<float> &attitude,
                                      float pos_err_m, float ang_err_rad, uint8_t reset_counter,
                                      int8_t quality) = 0;
    // A velocity in the north-east-down frame, m/s.
    virtual void handle_vision_speed_estimate(uint64_t remote_us, uint32_t local_ms,
                                              const Vector3<float> &vel_m_s, uint8_t reset_counter,
                                              int8_t quality) = 0;
};
