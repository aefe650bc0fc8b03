#pragma once
// NavEKF3: the extended Kalman filter's front end as the AHRS drives it,
// here without cores. It owns the EK3_ parameters (the enable flag and the
// IMU mask), opens the data access layer's frames as the filter does
// (InitialiseFilter type 4, UpdateFilter type 8, Log_Write type 32), and
// answers every query as a filter without cores answers: not healthy, no
// position, velocity or attitude, status bits all clear, primary core -1.
// InitialiseFilter returns false, so the filter never starts and the AHRS
// keeps the DCM active.
//
// The queries are virtual so the estimator's tests can stand a filter with
// a chosen status or core attitude in its place.
//
// Context: main thread, inside the AHRS update.

#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class NavEKF3 {
public:
    // Bits of the filter status word (rebuilt at every filter step).
    enum StatusBit : uint32_t {
        STATUS_ATTITUDE = 1U << 0,
        STATUS_HORIZ_VEL = 1U << 1,
        STATUS_VERT_VEL = 1U << 2,
        STATUS_HORIZ_POS_REL = 1U << 3,
        STATUS_HORIZ_POS_ABS = 1U << 4,
        STATUS_VERT_POS = 1U << 5,
        STATUS_TERRAIN_ALT = 1U << 6,
        STATUS_CONST_POS_MODE = 1U << 7,
        STATUS_PRED_HORIZ_POS_REL = 1U << 8,
        STATUS_PRED_HORIZ_POS_ABS = 1U << 9,
        STATUS_TAKEOFF_DETECTED = 1U << 10,
        STATUS_TAKEOFF = 1U << 11,
        STATUS_TOUCHDOWN = 1U << 12,
        STATUS_USING_GPS = 1U << 13,
        STATUS_GPS_GLITCHING = 1U << 14,
        STATUS_GPS_QUALITY_GOOD = 1U << 15,
        STATUS_INITALIZED = 1U << 16,
        STATUS_REJECTING_AIRSPEED = 1U << 17,
        STATUS_DEAD_RECKONING = 1U << 18,
    };

    NavEKF3();
    virtual ~NavEKF3() = default;
    NavEKF3(const NavEKF3 &) = delete;
    NavEKF3 &operator=(const NavEKF3 &) = delete;

    static const HK_Param::GroupInfo var_info[];

    // (Re)starts the filter: false when EK3_ENABLE or EK3_IMU_MASK is 0, and
    // false without cores.
    virtual bool InitialiseFilter();
    // One filter step.
    virtual void UpdateFilter();
    // The filter's log records.
    virtual void Log_Write();

    // EK3_ENABLE, set in RAM and saved when it changes.
    void set_enable(bool enable);
    bool get_enable() const { return _enable.get() != 0; }

    // ---- queries of the primary core (false, zero or as stated without cores)
    virtual bool healthy() const { return false; }
    virtual uint16_t getFilterFaults() const { return 0; }
    virtual uint32_t getFilterStatus() const { return 0; }
    virtual bool configuredToUseGPSForPosXY() const { return true; }
    virtual bool getPosNE(Vector2<float> &pos_ne_m) const;
    virtual bool getPosD(float &pos_d_m) const;
    virtual void getVelNED(Vector3<float> &vel_ned_m_s) const { vel_ned_m_s.zero(); }
    virtual bool getAirSpdVec(Vector3<float> &vel_m_s) const;
    virtual bool getAirSpdHealthData(float &innovation, float &variance,
                                     uint32_t &last_update_ms) const;
    virtual float getPosDownDerivative() const { return 0.0f; }
    virtual bool getWind(Vector3<float> &wind_m_s) const;
    virtual bool getLLH(Location &loc) const;
    virtual bool getHAGL(float &hagl_m) const;
    virtual void getEulerAngles(Vector3<float> &euler_rad) const { euler_rad.zero(); }
    virtual void getRotationBodyToNED(Matrix3<float> &m) const { m = Matrix3<float>::identity(); }
    virtual void getQuaternion(QuaternionT<float> &q) const { q = QuaternionT<float>(); }
    // The attitude of core i; identity when there is no such core.
    virtual void getQuaternionBodyToNED(int8_t core, QuaternionT<float> &q) const;
    virtual bool use_compass() const { return false; }
    virtual bool using_noncompass_for_yaw() const { return false; }
    virtual bool using_extnav_for_yaw() const { return false; }
    virtual int8_t getPrimaryCoreIndex() const { return -1; }
    virtual int8_t getPrimaryCoreIMUIndex() const { return -1; }
    virtual uint8_t activeCores() const { return 0; }
    virtual void getGyroBias(int8_t core, Vector3<float> &bias_rad_s) const;
    virtual void getAccelBias(int8_t core, Vector3<float> &bias_m_s2) const;
    virtual bool getOriginLLH(Location &loc) const;
    virtual uint32_t getLastPosNorthEastReset(Vector2<float> &delta_m) const;
    virtual uint32_t getLastYawResetAngle(float &yaw_delta_rad) const;
    // Innovation test ratios; false without cores.
    virtual bool getVariances(float &vel, float &pos, float &hgt, Vector3<float> &mag, float &tas,
                              Vector2<float> &offset) const;
    virtual bool pre_arm_check(bool requires_position, char *failure_msg,
                               uint8_t failure_msg_len) const;

    // ---- commands (nothing to do without cores)
    virtual bool setOriginLLH(const Location &loc);
    virtual bool resetHeightDatum();
    virtual void resetGyroBias();
    virtual void checkLaneSwitch() {}
    virtual void requestYawReset() {}
    virtual void setPosVelYawSourceSet(uint8_t source_set_idx);

    // ---- measurements pushed to the filter: each goes to the data access
    // layer's replay records, then (with cores) to every core.
    void writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                          const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                          const Vector3<float> &pos_offset_m, float height_override_m);
    void writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                            const Vector3<float> &del_ang_rad, float del_time_s, uint32_t time_ms,
                            uint16_t delay_ms, const Vector3<float> &pos_offset_m);
    void writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                         float pos_err_m, float ang_err_rad, uint32_t time_ms, uint16_t delay_ms,
                         uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                            uint16_t delay_ms);
    void writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                        const Vector3<float> &pos_offset_m, float radius_m);
    // The last optical-flow sample the filter used; false without one.
    virtual bool getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flow_rate,
                                  Vector2<float> &body_rate, Vector2<float> &los_pred) const;

protected:
    HK_Int8 _enable;   // EK3_ENABLE: 0 off, 1 on (default 1)
    HK_Int8 _imu_mask; // EK3_IMU_MASK: bit per IMU that gets a core (default 3)
};
