#pragma once
// HK_VisualOdom_Backend: the part every visual-odometry backend shares:
// health (a sample within the last 300 ms), the sender's reset counter
// and the time it last changed, the body-frame increments
// (VISION_POSITION_DELTA), which every type passes on unscaled, and the
// three log records.
//
// A backend borrows its front end (the parameters and the neighbours),
// which owns it and outlives it. Context: main thread.

#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"

#include <cstdint>

class HK_VisualOdom;

class HK_VisualOdom_Backend {
public:
    // No sample for this long: unhealthy, ms.
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 300;
    // The payload of VISION_POSITION_DELTA as read here, bytes.
    static constexpr uint8_t DELTA_PAYLOAD_LEN = 44;

    explicit HK_VisualOdom_Backend(HK_VisualOdom &frontend) : _frontend(frontend) {}
    virtual ~HK_VisualOdom_Backend() = default;
    HK_VisualOdom_Backend(const HK_VisualOdom_Backend &) = delete;
    HK_VisualOdom_Backend &operator=(const HK_VisualOdom_Backend &) = delete;

    // A pose and a velocity (see HK_VisualOdom for the arguments).
    virtual void handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m,
                                      float z_m, const Quaternion &attitude, float pos_err_m,
                                      float ang_err_rad, uint8_t reset_counter, int8_t quality) = 0;
    virtual void handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                              const Vector3<float> &vel_m_s, uint8_t reset_counter,
                                              int8_t quality) = 0;
    virtual void request_align_yaw_to_ahrs() {}
    virtual void align_position_to_ahrs(bool align_xy, bool align_z)
    {
        (void)align_xy;
        (void)align_z;
    }
    // True when arming may go ahead; otherwise false with the reason.
    virtual bool pre_arm_check(char *buf, uint8_t buflen) const
    {
        (void)buf;
        (void)buflen;
        return true;
    }

    // A sample within the last HEALTH_TIMEOUT_MS (false before the first).
    bool healthy() const;

    // Body-frame increments: the payload is read as 44 little-endian bytes
    // (a shorter one zero-extended); increments that are not finite are
    // dropped; the others are rotated by
    // VISO_ORIENT, pushed to the estimator and logged as VISO.
    void handle_vision_position_delta_msg(const mavlink_message_t &msg);

    // When reset_counter differs from the last one seen, takes it and
    // now as the reset time. Returns the reset time (ms, 0 until the
    // counter first changes).
    uint32_t get_reset_timestamp_ms(uint8_t reset_counter);

    // The records, stamped with the time of writing.
    void Write_VisualOdom(float time_delta_s, const Vector3<float> &angle_delta_rad,
                          const Vector3<float> &position_delta_m, float confidence);
    void Write_VisualPosition(uint64_t remote_us, uint32_t time_ms, const Vector3<float> &pos_m,
                              float roll_deg, float pitch_deg, float yaw_deg, float pos_err_m,
                              float ang_err_rad, uint8_t reset_counter, bool ignored,
                              int8_t quality);
    void Write_VisualVelocity(uint64_t remote_us, uint32_t time_ms, const Vector3<float> &vel_m_s,
                              uint8_t reset_counter, bool ignored, int8_t quality);

    // A pose's errors within their limits: position [VISO_POS_M_NSE, 100]
    // m, attitude [VISO_YAW_M_NSE, 1.5] rad. A NaN reads as the lower
    // limit: a sender's unknown covariance must not stop the system.
    static float limit_error(float err, float low, float high);

    // Every component finite: samples that are not are dropped whole
    // (neither passed on, nor logged, nor counted for health).
    static bool finite_vector(const Vector3<float> &v);
    static bool finite_quaternion(const Quaternion &q);

protected:
    // Marks a sample as taken now (for health).
    void note_sample();

    HK_VisualOdom &_frontend;

private:
    uint32_t _last_update_ms = 0;
    bool _have_sample = false;
    uint8_t _last_reset_counter = 0;
    uint32_t _reset_timestamp_ms = 0;
};
