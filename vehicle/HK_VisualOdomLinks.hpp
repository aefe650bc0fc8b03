#pragma once
// HK_VisualOdomLinks: the vehicle's side of the visual-odometry front
// end's seams. Towards the estimator it passes the external-navigation
// pushes to the AHRS and answers its yaw, attitude and position; towards
// the link it is the GCS_VisualOdomInput that the ground-station front end
// hands decoded poses and velocities to, forwarded to the front end.
//
// Borrows the AHRS and the front end (the vehicle's; both outlive the
// links). Context: main thread.

#include "gcs/GCS_VisualOdomInput.hpp"
#include "sensors/visualodom/HK_VisualOdomNeighbours.hpp"

class HK_AHRS;
class HK_VisualOdom;

class HK_VisualOdomLinks final : public HK_VisualOdomNeighbours, public GCS_VisualOdomInput {
public:
    HK_VisualOdomLinks(HK_AHRS &ahrs, HK_VisualOdom &visual_odom)
        : _ahrs(ahrs), _visual_odom(visual_odom)
    {
    }

    // ---- HK_VisualOdomNeighbours
    void write_ext_nav(const Vector3<float> &pos_m, const Quaternion &att, float pos_err_m,
                       float ang_err_rad, uint32_t time_ms, uint16_t delay_ms,
                       uint32_t reset_time_ms) override;
    void write_ext_nav_vel(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                           uint16_t delay_ms) override;
    void write_body_odom(float quality, const Vector3<float> &del_pos_m,
                         const Vector3<float> &del_ang_rad, float del_time_s, uint32_t time_ms,
                         uint16_t delay_ms, const Vector3<float> &pos_offset_m) override;
    bool yaw_for_alignment(float &yaw_rad) const override;
    bool attitude(Quaternion &att) const override;
    bool position_ned_origin(Vector3<float> &pos_m) const override;

    // ---- GCS_VisualOdomInput
    void handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x_m, float y_m,
                              float z_m, float roll_rad, float pitch_rad, float yaw_rad,
                              float pos_err_m, float ang_err_rad, uint8_t reset_counter,
                              int8_t quality) override;
    void handle_pose_estimate(uint64_t remote_us, uint32_t local_ms, float x_m, float y_m,
                              float z_m, const QuaternionT<float> &attitude, float pos_err_m,
                              float ang_err_rad, uint8_t reset_counter, int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_us, uint32_t local_ms,
                                      const Vector3<float> &vel_m_s, uint8_t reset_counter,
                                      int8_t quality) override;

private:
    HK_AHRS &_ahrs;
    HK_VisualOdom &_visual_odom;
};
