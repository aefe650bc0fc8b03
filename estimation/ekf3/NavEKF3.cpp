#include "estimation/ekf3/NavEKF3.hpp"

#include "estimation/dal/HK_DAL.hpp"
#include "hal/HK_HAL.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo NavEKF3::var_info[] = {
    {"ENABLE", offsetof(NavEKF3, _enable), {1.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"IMU_MASK", offsetof(NavEKF3, _imu_mask), {3.0f}, 0, 33, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

NavEKF3::NavEKF3()
{
    HK_Param::setup_object_defaults(this, var_info);
}

bool NavEKF3::InitialiseFilter()
{
    if (_enable.get() == 0 || _imu_mask.get() == 0) {
        return false;
    }
    HK::dal().start_frame(HK_DAL::FrameType::InitialiseFilterEKF3);
    // No cores to bootstrap.
    return false;
}

void NavEKF3::UpdateFilter()
{
    HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
}

void NavEKF3::Log_Write()
{
    HK::dal().start_frame(HK_DAL::FrameType::LogWriteEKF3);
}

void NavEKF3::set_enable(bool enable)
{
    _enable.set_and_save_ifchanged(int8_t(enable ? 1 : 0));
}

bool NavEKF3::getPosNE(Vector2<float> &pos_ne_m) const
{
    pos_ne_m.zero();
    return false;
}

bool NavEKF3::getPosD(float &pos_d_m) const
{
    pos_d_m = 0.0f;
    return false;
}

bool NavEKF3::getAirSpdVec(Vector3<float> &vel_m_s) const
{
    vel_m_s.zero();
    return false;
}

bool NavEKF3::getAirSpdHealthData(float &innovation, float &variance,
                                  uint32_t &last_update_ms) const
{
    innovation = 0.0f;
    variance = 0.0f;
    last_update_ms = 0;
    return false;
}

bool NavEKF3::getWind(Vector3<float> &wind_m_s) const
{
    wind_m_s.zero();
    return false;
}

bool NavEKF3::getLLH(Location &loc) const
{
    (void)loc;
    return false;
}

bool NavEKF3::getHAGL(float &hagl_m) const
{
    (void)hagl_m;
    return false;
}

void NavEKF3::getQuaternionBodyToNED(int8_t core, QuaternionT<float> &q) const
{
    (void)core;
    q = QuaternionT<float>();
}

void NavEKF3::getGyroBias(int8_t core, Vector3<float> &bias_rad_s) const
{
    (void)core;
    bias_rad_s.zero();
}

void NavEKF3::getAccelBias(int8_t core, Vector3<float> &bias_m_s2) const
{
    (void)core;
    bias_m_s2.zero();
}

bool NavEKF3::getOriginLLH(Location &loc) const
{
    (void)loc;
    return false;
}

uint32_t NavEKF3::getLastPosNorthEastReset(Vector2<float> &delta_m) const
{
    delta_m.zero();
    return 0;
}

uint32_t NavEKF3::getLastYawResetAngle(float &yaw_delta_rad) const
{
    yaw_delta_rad = 0.0f;
    return 0;
}

bool NavEKF3::getVariances(float &vel, float &pos, float &hgt, Vector3<float> &mag, float &tas,
                           Vector2<float> &offset) const
{
    vel = pos = hgt = tas = 0.0f;
    mag.zero();
    offset.zero();
    return false;
}

bool NavEKF3::pre_arm_check(bool requires_position, char *failure_msg,
                            uint8_t failure_msg_len) const
{
    (void)requires_position;
    HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "no EKF3 cores");
    return false;
}

bool NavEKF3::setOriginLLH(const Location &loc)
{
    (void)loc;
    return false;
}

bool NavEKF3::resetHeightDatum()
{
    HK::dal().log_event3(HK_DAL::Event::resetHeightDatum);
    return false;
}

void NavEKF3::resetGyroBias()
{
    HK::dal().log_event3(HK_DAL::Event::resetGyroBias);
}

void NavEKF3::setPosVelYawSourceSet(uint8_t source_set_idx)
{
    if (source_set_idx < 3) {
        HK::dal().log_event3(HK_DAL::Event(uint8_t(HK_DAL::Event::setSourceSet0) + source_set_idx));
    }
}

void NavEKF3::writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                               const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                               const Vector3<float> &pos_offset_m, float height_override_m)
{
    HK::dal().writeOptFlowMeas(quality, raw_flow_rates_rad_s, raw_gyro_rates_rad_s, msec_flow_meas,
                               pos_offset_m, height_override_m);
}

void NavEKF3::writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                                 const Vector3<float> &del_ang_rad, float del_time_s,
                                 uint32_t time_ms, uint16_t delay_ms,
                                 const Vector3<float> &pos_offset_m)
{
    HK::dal().writeBodyFrameOdom(quality, del_pos_m, del_ang_rad, del_time_s, time_ms, delay_ms,
                                 pos_offset_m);
}

void NavEKF3::writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                              float pos_err_m, float ang_err_rad, uint32_t time_ms,
                              uint16_t delay_ms, uint32_t reset_time_ms)
{
    HK::dal().writeExtNavData(pos_m, quat, pos_err_m, ang_err_rad, time_ms, delay_ms,
                              reset_time_ms);
}

void NavEKF3::writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                                 uint16_t delay_ms)
{
    HK::dal().writeExtNavVelData(vel_m_s, err_m_s, time_ms, delay_ms);
}

void NavEKF3::writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                             const Vector3<float> &pos_offset_m, float radius_m)
{
    HK::dal().writeWheelOdom(del_ang_rad, del_time_s, time_ms, pos_offset_m, radius_m);
}

bool NavEKF3::getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flow_rate,
                               Vector2<float> &body_rate, Vector2<float> &los_pred) const
{
    timestamp_ms = 0;
    flow_rate.zero();
    body_rate.zero();
    los_pred.zero();
    return false;
}
