#pragma once
// HK_VisualOdom (HK::visualodom()): the front end of an external,
// camera-based position source, a companion computer or tracking camera
// that sends its pose, its velocity or body-frame increments over
// MAVLink.
//
// It owns the VISO parameters and, after init(), at most one backend by
// VISO_TYPE: HK_VisualOdom_MAV (1) passes samples on as received (scaled),
// HK_VisualOdom_IntelT265 (2 tracking camera, 3 VOXL) also keeps them
// continuous across camera resets and yaw alignments. The backends hand
// accepted samples to the estimator through the neighbours and log each
// one (VISO, VISP, VISV). There is no periodic task: the link's message
// handlers call in with decoded samples; the arming checks call
// pre_arm_check(); an auxiliary switch asks for a yaw alignment.
//
// Context: main thread only, so nothing here takes a lock.

#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/visualodom/HK_VisualOdomNeighbours.hpp"

#include <cstdint>

class HK_VisualOdom_Backend;

class HK_VisualOdom {
public:
    enum class Type : int8_t {
        NONE = 0,
        MAV = 1,
        INTEL_T265 = 2,
        VOXL = 3,
    };

    // Builds the single instance (a second stops the system with
    // "Too many visual odometry front ends") and sets the defaults.
    HK_VisualOdom();
    ~HK_VisualOdom();
    HK_VisualOdom(const HK_VisualOdom &) = delete;
    HK_VisualOdom &operator=(const HK_VisualOdom &) = delete;

    static HK_VisualOdom *get_singleton() { return _singleton; }
    // The parameter group "VISO".
    static const HK_Param::GroupInfo var_info[];

    // The vehicle's seams (borrowed; null restores the neutral defaults).
    void set_neighbours(HK_VisualOdomNeighbours *n);
    HK_VisualOdomNeighbours &neighbours() const { return *_neighbours; }

    // Start-up, once, near the end of setup: creates the backend of
    // VISO_TYPE (none for 0 or an unknown type; a failed allocation leaves
    // none). A later change of VISO_TYPE counts from the next boot.
    void init();

    bool enabled() const { return _type.get() != int8_t(Type::NONE); }
    // Enabled, with a backend that took a sample within the last 300 ms.
    bool healthy() const;

    // Samples from the link, passed to the backend when enabled and one
    // exists, otherwise dropped. Times: the sender's stamp (us) and the
    // same instant on this board's clock (ms). Errors in m and rad; 0
    // when the sender gave none (the limits below then apply).
    void handle_vision_position_delta_msg(const mavlink_message_t &msg);
    void handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m, float z_m,
                              const Quaternion &attitude, float pos_err_m, float ang_err_rad,
                              uint8_t reset_counter, int8_t quality);
    // The Euler form (rad): the attitude built from roll, pitch and yaw.
    void handle_pose_estimate(uint64_t remote_us, uint32_t time_ms, float x_m, float y_m, float z_m,
                              float roll_rad, float pitch_rad, float yaw_rad, float pos_err_m,
                              float ang_err_rad, uint8_t reset_counter, int8_t quality);
    void handle_vision_speed_estimate(uint64_t remote_us, uint32_t time_ms,
                                      const Vector3<float> &vel_m_s, uint8_t reset_counter,
                                      int8_t quality);
    // Asks the backend to align its yaw to the estimator's (a tracking
    // camera does so on its next pose; the MAVLink backend ignores it).
    void request_align_yaw_to_ahrs();
    // Asks the backend to align its position to the estimator's, per axis.
    void align_position_to_ahrs(bool align_xy, bool align_z);

    // True when disabled; otherwise false with the reason in buf ("out of
    // memory", "not healthy", or the backend's own) when arming must wait.
    // buf is written with the bounded formatter (buflen bytes).
    bool pre_arm_check(char *buf, uint8_t buflen) const;

    // Settings, for the backends and the estimator's data layer.
    Type get_type() const { return Type(_type.get()); }
    const Vector3<float> &get_pos_offset() const { return _pos_offset.get(); }
    Rotation get_orientation() const { return Rotation(uint8_t(_orientation.get())); }
    float get_pos_scale() const { return _pos_scale.get(); }
    // VISO_DELAY_MS; a negative setting reads as 0.
    uint16_t get_delay_ms() const;
    float get_vel_noise() const { return _vel_noise.get(); }
    float get_pos_noise() const { return _pos_noise.get(); }
    float get_yaw_noise() const { return _yaw_noise.get(); }
    int8_t get_quality_min() const { return _quality_min.get(); }

    // Tests: install a backend (owned; replaces and deletes any other).
    void set_backend(HK_VisualOdom_Backend *backend);
    HK_VisualOdom_Backend *backend() const { return _backend; }

    // Parameters (public for the tests' use).
    HK_Int8 _type;           // VISO_TYPE: 0 none, 1 MAVLink, 2 T265, 3 VOXL
    HK_Vector3f _pos_offset; // VISO_POS, m in body axes
    HK_Int8 _orientation;    // VISO_ORIENT, a Rotation
    HK_Float _pos_scale;     // VISO_SCALE, applied to every position (1)
    HK_Int16 _delay_ms;      // VISO_DELAY_MS, ms (10)
    HK_Float _vel_noise;     // VISO_VEL_M_NSE, m/s (0.1)
    HK_Float _pos_noise;     // VISO_POS_M_NSE, m, lower limit of pose errors (0.2)
    HK_Float _yaw_noise;     // VISO_YAW_M_NSE, rad, lower limit of attitude errors (0.2)
    HK_Int8 _quality_min;    // VISO_QUAL_MIN, percent (0)

private:
    static HK_VisualOdom *_singleton;
    HK_VisualOdomNeighbours *_neighbours;
    HK_VisualOdom_Backend *_backend = nullptr;
};

namespace HK {
// The visual-odometry front end, or null before one is built.
HK_VisualOdom *visualodom();
} // namespace HK
