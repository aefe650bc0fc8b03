/*
 * Fixes the order of work between front end and estimator: update() advances the estimate, then
 * get_results() fills an Estimates snapshot. The other queries mostly report through a bool return
 * plus a reference argument, and the default bodies here leave that argument untouched, so a
 * caller has to test the return before using the value. An estimator must supply the pure virtual
 * methods and overrides the rest only for abilities it has.
 */
#pragma once
// HK_AHRS_Backend: the interface of an attitude estimator the AHRS front
// end (HK_AHRS) runs on every update and reads its results from. The
// direction-cosine estimator HK_AHRS_DCM is the one implementation; the
// EKF is driven through NavEKF3 directly. Defaults answer "not available".
//
// Context: main thread, inside the AHRS update (under its semaphore).

#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class HK_AHRS_Backend {
public:
    // What a backend hands the front end after each update.
    struct Estimates {
        float roll_rad = 0.0f;
        float pitch_rad = 0.0f;
        float yaw_rad = 0.0f;
        // Identity agrees with the zero angles above, so a snapshot nobody has filled still
        // describes one consistent attitude: level and facing north.
        Matrix3<float> dcm_matrix = Matrix3<float>::identity(); // body to NED
        Vector3<float> gyro_estimate_rad_s;
        Vector3<float> gyro_drift_rad_s;
        Vector3<float> accel_ef_m_s2;
        Vector3<float> accel_bias_m_s2;
        Location location;
        // Says whether location may be used. The location field can hold written coordinates while
        // this is false.
        bool location_valid = false;
    };

    HK_AHRS_Backend() = default;
    // Virtual so that deleting an estimator through a pointer to this interface also runs the
    // derived destructor.
    virtual ~HK_AHRS_Backend() = default;
    // Copying through the interface would slice off the state a derived estimator holds, so both
    // copy operations are removed.
    HK_AHRS_Backend(const HK_AHRS_Backend &) = delete;
    HK_AHRS_Backend &operator=(const HK_AHRS_Backend &) = delete;

    virtual void init() {}
    virtual int8_t get_primary_core_index() const { return -1; }
    virtual void update() = 0;
    virtual void get_results(Estimates &results) = 0;
    // False with a reason in failure_msg.
    virtual bool pre_arm_check(bool requires_position, char *failure_msg,
                               uint8_t failure_msg_len) const = 0;
    // With a single estimate there is nothing to disagree with, hence true. The message buffer
    // stays unwritten, so read it only after a false return.
    virtual bool attitudes_consistent(char *failure_msg, uint8_t failure_msg_len) const
    {
        (void)failure_msg;
        (void)failure_msg_len;
        return true;
    }
    virtual void check_lane_switch() {}
    virtual bool using_noncompass_for_yaw() const { return false; }
    virtual bool using_extnav_for_yaw() const { return false; }
    virtual void request_yaw_reset() {}
    virtual void set_posvelyaw_source_set(uint8_t source_set_idx) { (void)source_set_idx; }
    virtual void reset_gyro_drift() = 0;
    virtual void reset() = 0;
    virtual bool get_hagl(float &hagl_m) const
    {
        (void)hagl_m;
        return false;
    }
    virtual bool wind_estimate(Vector3<float> &wind_m_s) const = 0;
    virtual bool airspeed_estimate(float &airspeed_m_s) const = 0;
    virtual bool airspeed_estimate(uint8_t index, float &airspeed_m_s) const = 0;
    virtual bool airspeed_vector_true(Vector3<float> &vec_m_s) const
    {
        (void)vec_m_s;
        return false;
    }
    // Not const: an implementation may advance filter state on each call, as HK_AHRS_DCM does.
    virtual Vector2<float> groundspeed_vector() = 0;
    virtual bool get_velocity_NED(Vector3<float> &vec_m_s) const = 0;
    virtual bool get_vert_pos_rate_D(float &velocity_m_s) const = 0;
    virtual bool set_origin(const Location &loc)
    {
        (void)loc;
        return false;
    }
    virtual bool get_origin(Location &ret) const = 0;
    virtual bool get_relative_position_NED_origin(Vector3<float> &vec_m) const = 0;
    virtual bool get_relative_position_NE_origin(Vector2<float> &pos_ne_m) const = 0;
    virtual bool get_relative_position_D_origin(float &pos_d_m) const = 0;
    // Not const either, because deciding on the compass can involve remembering when its heading
    // last agreed with another source.
    virtual bool use_compass() = 0;
    virtual bool get_quaternion(QuaternionT<float> &quat) const = 0;
    virtual bool have_inertial_nav() const { return false; }
    virtual bool healthy() const = 0;
    virtual bool initialised() const { return true; }
    // Goes through the virtual initialised(), so overriding that one method changes both answers
    // unless started() is overridden too.
    virtual bool started() const { return initialised(); }
    // The return is a time and the angle comes back by reference. A return of 0 means no reset has
    // happened, and the three position and velocity reset queries below follow the same pattern.
    virtual uint32_t getLastYawResetAngle(float &yaw_angle_rad) const
    {
        (void)yaw_angle_rad;
        return 0;
    }
    virtual uint32_t getLastPosNorthEastReset(Vector2<float> &pos_m) const
    {
        (void)pos_m;
        return 0;
    }
    virtual uint32_t getLastVelNorthEastReset(Vector2<float> &vel_m_s) const
    {
        (void)vel_m_s;
        return 0;
    }
    virtual uint32_t getLastPosDownReset(float &pos_delta_m) const
    {
        (void)pos_delta_m;
        return 0;
    }
    virtual bool resetHeightDatum() { return false; }
    virtual void send_ekf_status_report() const {}
    virtual bool get_hgt_ctrl_limit(float &limit_m) const
    {
        (void)limit_m;
        return false;
    }
    virtual void set_terrain_hgt_stable(bool stable) { (void)stable; }
    // Ground-speed limit (m/s) and horizontal control scale.
    virtual void get_control_limits(float &ekf_gnd_spd_limit, float &control_scale_xy) const = 0;
};
