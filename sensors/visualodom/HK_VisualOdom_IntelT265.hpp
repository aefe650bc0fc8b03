#pragma once
// HK_VisualOdom_IntelT265: the tracking-camera backend (VISO_TYPE 2, and
// 3 for a VOXL camera). It keeps the camera's frame tied to the
// estimator's: a yaw trim turns the camera's positions, velocities and
// attitude onto the estimator's heading (taken on the first pose once the
// estimator's yaw is settled, and again on request), and a position
// correction keeps the corrected position from jumping when the trim
// changes or when a position alignment is asked for.
//
// After a camera reset (a new reset counter on a pose) a tracking camera
// is not trusted for 1000 ms: its samples are logged as ignored. A VOXL
// camera instead is re-aligned at once, so its corrected position goes
// on from where the last one ended ("VisOdom: reset"), and nothing is
// ignored.
//
// Owned by the front end (borrowed reference). Context: main thread.

#include "core/math/Matrix3.hpp"
#include "sensors/visualodom/HK_VisualOdom_Backend.hpp"

class HK_VisualOdom_IntelT265 : public HK_VisualOdom_Backend {
public:
    // Samples after a camera reset are ignored for this long, ms.
    static constexpr uint32_t RESET_IGNORE_MS = 1000;

    explicit HK_VisualOdom_IntelT265(HK_VisualOdom &frontend) : HK_VisualOdom_Backend(frontend) {}

    void handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m, float z_m,
                              const Quaternion &attitude, float pos_err_m, float ang_err_rad,
                              uint8_t reset_counter, int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                      const Vector3<float> &vel_m_s, uint8_t reset_counter,
                                      int8_t quality) override;
    // Both only set requests, which the next pose carries out.
    void request_align_yaw_to_ahrs() override { _align_yaw = true; }
    void align_position_to_ahrs(bool align_xy, bool align_z) override;
    // "not healthy", "waiting for AHRS attitude", or the camera's
    // attitude more than 10 degrees from the estimator's in roll/pitch or
    // in yaw.
    bool pre_arm_check(char *buf, uint8_t buflen) const override;

    // State, for the tests.
    float yaw_trim_rad() const { return _yaw_trim_rad; }
    bool uses_rotation() const { return _use_posvel_rotation; }
    const Vector3<float> &position_correction() const { return _pos_correction_m; }
    bool yaw_alignment_pending() const { return _align_yaw; }

private:
    // Aligns the yaw to the estimator's when it is ready; false otherwise.
    bool align_yaw_to_ahrs(const Vector3<float> &pos_m, const Quaternion &att);
    // Sets the trim so the camera's heading matches yaw_rad, keeping the
    // corrected position of pos_m where it was.
    void align_yaw(const Vector3<float> &pos_m, const Quaternion &att, float yaw_rad);
    // Moves the correction so that pos_m maps onto new_pos_m, per axis.
    void align_position(const Vector3<float> &pos_m, const Vector3<float> &new_pos_m, bool align_xy,
                        bool align_z);
    // Takes a new position correction unless it overflowed.
    void apply_correction(const Vector3<float> &correction_m);
    bool align_position_to_ahrs_now(const Vector3<float> &pos_m, bool align_xy, bool align_z);
    Vector3<float> rotate_and_correct_position(const Vector3<float> &pos_m) const;
    void rotate_attitude(Quaternion &att) const;
    Vector3<float> rotate_velocity(const Vector3<float> &vel_m_s) const;
    bool should_consume_sensor_data(bool vision_position_estimate, uint8_t reset_counter);
    void handle_voxl_camera_reset_jump(const Vector3<float> &pos_m, const Quaternion &att,
                                       uint8_t reset_counter);
    bool is_voxl() const;

    int8_t _quality = 0;
    float _yaw_trim_rad = 0.0f;
    Quaternion _yaw_rotation;
    Quaternion _att_rotation;
    bool _use_att_rotation = false;
    Matrix3<float> _posvel_rotation;
    bool _use_posvel_rotation = false;
    Vector3<float> _pos_correction_m;
    bool _align_yaw = true;
    bool _align_posxy = false;
    bool _align_posz = false;
    Quaternion _attitude_last;
    uint8_t _pos_reset_counter = 0;
    uint32_t _pos_reset_ignore_start_ms = 0;
    uint8_t _voxl_reset_counter = 0;
    Vector3<float> _voxl_position_last_m;
};
