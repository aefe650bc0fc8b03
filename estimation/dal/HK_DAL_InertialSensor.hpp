#pragma once
// HK_DAL_InertialSensor: the frame's snapshot of the inertial sensors: the
// header RISH (loop rate, primaries, loop time, counts capped at 2) and
// RISI for instances 0 and 1 always (delta velocity and angle with their
// intervals and flags), plus what the filter reads without logging it:
// each IMU's position offset and 20 Hz low-passed acceleration and rate.
//
// Context: main thread, inside HK_DAL::start_frame.

#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"

class HK_DAL;

class HK_DAL_InertialSensor {
public:
    static constexpr uint8_t NUM_IMUS = 2;
    // RISI flag bits.
    static constexpr uint8_t FLAG_USE_ACCEL = 1U << 0;
    static constexpr uint8_t FLAG_USE_GYRO = 1U << 1;
    static constexpr uint8_t FLAG_DV_OK = 1U << 2;
    static constexpr uint8_t FLAG_DA_OK = 1U << 3;
    static constexpr float FILTER_CUTOFF_HZ = 20.0f;

    HK_DAL_InertialSensor();

    // Refreshes every record from sensors (zeros when null) and writes the
    // changed ones through dal.
    void start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors);

    const log_RISH &header() const { return _RISH.body; }
    const log_RISI &instance(uint8_t i) const { return _RISI[i % NUM_IMUS].body; }
    const Vector3<float> &get_accel(uint8_t i) const { return _accel_filtered[i % NUM_IMUS]; }
    const Vector3<float> &get_gyro(uint8_t i) const { return _gyro_filtered[i % NUM_IMUS]; }
    const Vector3<float> &get_imu_pos_offset(uint8_t i) const { return _pos[i % NUM_IMUS]; }

private:
    void update_filtered(uint8_t i);

    HK_DAL_Record<log_RISH> _RISH;
    HK_DAL_Record<log_RISI> _RISI[NUM_IMUS];
    Vector3<float> _pos[NUM_IMUS];
    Vector3<float> _accel_filtered[NUM_IMUS];
    Vector3<float> _gyro_filtered[NUM_IMUS];
    float _alpha = 0.0f;
};
