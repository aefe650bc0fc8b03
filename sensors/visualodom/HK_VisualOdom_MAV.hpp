#pragma once
// HK_VisualOdom_MAV: the plain MAVLink backend (VISO_TYPE 1). Poses are
// scaled by VISO_SCALE, their errors limited, and passed on with the
// attitude as received; velocities are passed on as received with
// VISO_VEL_M_NSE. Samples below VISO_QUAL_MIN are logged as ignored and
// still count for health.
//
// Owned by the front end (borrowed reference). Context: main thread.

#include "sensors/visualodom/HK_VisualOdom_Backend.hpp"

class HK_VisualOdom_MAV : public HK_VisualOdom_Backend {
public:
    explicit HK_VisualOdom_MAV(HK_VisualOdom &frontend) : HK_VisualOdom_Backend(frontend) {}

    void handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m, float z_m,
                              const Quaternion &attitude, float pos_err_m, float ang_err_rad,
                              uint8_t reset_counter, int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                      const Vector3<float> &vel_m_s, uint8_t reset_counter,
                                      int8_t quality) override;

    // The quality of the last sample taken.
    int8_t quality() const { return _quality; }

private:
    int8_t _quality = 0;
};
