/*
 * Records the inertial sensor data of each frame and derives smoothed rates and accelerations from
 * it. The header is filled first because the filter takes its loop time from there, then each
 * IMU's record is filled, filtered and written. The filtered vectors and position offsets stay in
 * memory and are not part of any record.
 */
#include "estimation/dal/HK_DAL_InertialSensor.hpp"

#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"

#include <cfloat>

HK_DAL_InertialSensor::HK_DAL_InertialSensor()
{
    for (uint8_t i = 0; i < NUM_IMUS; i++) {
        _RISI[i].body.instance = i;
    }
}

void HK_DAL_InertialSensor::start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors)
{
    const log_RISH old = _RISH.body;
    const HK_AHRS_Sensors::ImuSet set =
        sensors != nullptr ? sensors->ins_set() : HK_AHRS_Sensors::ImuSet();
    log_RISH &h = _RISH.body;
    h.loop_rate_hz = set.loop_rate_hz;
    h.primary_gyro = set.primary_gyro;
    h.primary_accel = set.primary_accel;
    h.loop_delta_t = set.loop_delta_t_s;
    h.accel_count = set.accel_count < NUM_IMUS ? set.accel_count : NUM_IMUS;
    h.gyro_count = set.gyro_count < NUM_IMUS ? set.gyro_count : NUM_IMUS;
    dal.WriteLogMessage(LOG_RISH_MSG, _RISH, &old);

    // Runs over both slots whatever the counts say, so an IMU that disappears is still refreshed.
    for (uint8_t i = 0; i < NUM_IMUS; i++) {
        const log_RISI old_i = _RISI[i].body;
        const HK_AHRS_Sensors::Imu m =
            sensors != nullptr ? sensors->ins(i) : HK_AHRS_Sensors::Imu();
        log_RISI &r = _RISI[i].body;
        r.flags =
            uint8_t((m.use_accel ? FLAG_USE_ACCEL : 0) | (m.use_gyro ? FLAG_USE_GYRO : 0) |
                    (m.delta_velocity_ok ? FLAG_DV_OK : 0) | (m.delta_angle_ok ? FLAG_DA_OK : 0));
        r.delta_velocity_x = m.delta_velocity_m_s.x;
        r.delta_velocity_y = m.delta_velocity_m_s.y;
        r.delta_velocity_z = m.delta_velocity_m_s.z;
        r.delta_velocity_dt = m.delta_velocity_dt_s;
        r.delta_angle_x = m.delta_angle_rad.x;
        r.delta_angle_y = m.delta_angle_rad.y;
        r.delta_angle_z = m.delta_angle_rad.z;
        r.delta_angle_dt = m.delta_angle_dt_s;
        _pos[i] = m.pos_offset_m;
        // Must follow the assignments above, since it reads this frame's deltas and intervals back
        // from the record.
        update_filtered(i);
        dal.WriteLogMessage(LOG_RISI_MSG, _RISI[i], &old_i);
    }
}

void HK_DAL_InertialSensor::update_filtered(uint8_t i)
{
    // The coefficient is computed while it is still zero and then kept, so a later change of loop
    // time does not alter the filter.
    if (is_zero(_alpha)) {
        _alpha = calc_lowpass_alpha_dt(_RISH.body.loop_delta_t, FILTER_CUTOFF_HZ);
    }
    const log_RISI &r = _RISI[i].body;
    // Skips intervals too short to divide by and leaves the filtered value as it was. A delta of
    // 0.005 rad over 0.0025 s is a rate of 2 rad/s.
    if (r.delta_angle_dt >= FLT_EPSILON) {
        const Vector3<float> rate(r.delta_angle_x / r.delta_angle_dt,
                                  r.delta_angle_y / r.delta_angle_dt,
                                  r.delta_angle_z / r.delta_angle_dt);
        _gyro_filtered[i] += (rate - _gyro_filtered[i]) * _alpha;
    }
    if (r.delta_velocity_dt >= FLT_EPSILON) {
        const Vector3<float> accel(r.delta_velocity_x / r.delta_velocity_dt,
                                   r.delta_velocity_y / r.delta_velocity_dt,
                                   r.delta_velocity_z / r.delta_velocity_dt);
        _accel_filtered[i] += (accel - _accel_filtered[i]) * _alpha;
    }
}
