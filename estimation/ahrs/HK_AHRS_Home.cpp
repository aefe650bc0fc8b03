// HK_AHRS: home and origin, trim, the health and pre-arm checks, and the
// attitude log records.
#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "estimation/ahrs/LogStructure_AHRS.hpp"
#include "hal/HK_HAL.hpp"

#include <cmath>

namespace {
// Used for messages and log records: 0.17453292 rad times 57.29578 gives 10 degrees.
constexpr float RAD_TO_DEG = 180.0f / HK_PI;
// Largest roll/pitch and yaw disagreement between estimators, rad.
constexpr float MAX_RP_DIFF_RAD = 0.17453292f;  // 10 deg
constexpr float MAX_YAW_DIFF_RAD = 0.34906584f; // 20 deg
} // namespace

bool HK_AHRS::get_home(Location &home) const
{
    // On false the caller's home is left untouched.
    if (!home_is_set()) {
        return false;
    }
    home = _home;
    return true;
}

bool HK_AHRS::set_home(const Location &loc)
{
    // The semaphore is optional. Once taken it is given back only at the end of the function, so
    // the code between must not return early.
    if (_rsem != nullptr) {
        _rsem->take_blocking();
    }
    bool ok = false;
    // A copy, because change_alt_frame() rewrites the location it is called on and loc is const.
    Location tmp = loc;
    // An all-zero location counts as unset and is refused, but a zero latitude with a non-zero
    // longitude passes. If a test fails, the old home, its flags and the saved copy stay as they
    // were.
    if ((loc.lat != 0 || loc.lng != 0 || loc.alt != 0) && loc.check_latlng() &&
        tmp.change_alt_frame(Location::AltFrame::ABSOLUTE)) {
        // Tested before HOME_SET is raised below, so the event is logged when home is first set
        // and not each time it moves.
        if (!home_is_set()) {
            if (HK_Logger *logger = HK_Logger::get_singleton()) {
                logger->Write_Event(LogEvent::SET_HOME);
            }
        }
        _home = tmp;
        // OR-ing keeps a HOME_LOCKED flag that is already there.
        _home_flags = uint8_t(_home_flags | HOME_SET);
        // Must follow the two assignments above: it logs _home, and only if home_is_set().
        Log_Write_Home_And_Origin();
        _services->send_home_and_origin();
        if (hal.util != nullptr) {
            // The absolute copy, so a watchdog restore gives back the same height.
            hal.util->persistent_data.home_lat = tmp.lat;
            hal.util->persistent_data.home_lon = tmp.lng;
            hal.util->persistent_data.home_alt_cm = tmp.alt;
        }
        ok = true;
    }
    if (_rsem != nullptr) {
        (void)_rsem->give();
    }
    return ok;
}

void HK_AHRS::load_watchdog_home()
{
    // Only a watchdog reset brings the old home back; after any other start this does nothing.
    if (hal.util == nullptr || !hal.util->was_watchdog_reset()) {
        return;
    }
    const HK_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
    // A saved position of exactly 0, 0 is taken as no saved home, whatever the altitude.
    if (pd.home_lat == 0 && pd.home_lon == 0) {
        return;
    }
    _home.zero();
    _home.lat = pd.home_lat;
    _home.lng = pd.home_lon;
    _home.set_alt_cm(pd.home_alt_cm, Location::AltFrame::ABSOLUTE);
    // Locked: the disarmed vehicle's home update would move it otherwise.
    _home_flags = uint8_t(_home_flags | HOME_SET | HOME_LOCKED);
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "Restored watchdog home");
}

bool HK_AHRS::set_origin(const Location &loc)
{
    if (_rsem != nullptr) {
        _rsem->take_blocking();
    }
    const bool ok = _ekf->setOriginLLH(loc);
    // The origin is offered to the EKF whichever estimator is active, but success is reported only
    // while EKF3 is the active one. A false result therefore does not prove that the EKF refused
    // it.
    const bool counts = ok && _active_EKF_type == EKF_TYPE3;
    if (_rsem != nullptr) {
        (void)_rsem->give();
    }
    return counts;
}

void HK_AHRS::set_trim(const Vector3<float> &trim_rad)
{
    // Each axis is limited on its own, so a trim that is too large is stored at the limit and not
    // rejected.
    Vector3<float> t;
    t.x = HK_CONSTRAIN_FLOAT(trim_rad.x, -MAX_TRIM_RAD, MAX_TRIM_RAD);
    t.y = HK_CONSTRAIN_FLOAT(trim_rad.y, -MAX_TRIM_RAD, MAX_TRIM_RAD);
    t.z = HK_CONSTRAIN_FLOAT(trim_rad.z, -MAX_TRIM_RAD, MAX_TRIM_RAD);
    _trim.set_and_save(t);
}

bool HK_AHRS::get_relative_position_NE_home(Vector2<float> &pos_ne_m) const
{
    Location loc;
    if (!home_is_set() || !get_location(loc)) {
        return false;
    }
    // The vector runs from home to the vehicle, north then east, in metres.
    pos_ne_m = _home.get_distance_NE(loc);
    return true;
}

bool HK_AHRS::get_relative_position_D_home(float &pos_d_m) const
{
    float origin_d_m = 0.0f;
    Location origin;
    // First choice: the estimator's height relative to its origin, shifted to home. With the
    // vehicle 10 m above the origin (-10), the origin at 58400 cm and home at 58000 cm, the result
    // is -10 - 4 = -14, or 14 m above home.
    if (home_is_set() && get_relative_position_D_origin(origin_d_m) && get_origin(origin)) {
        pos_d_m = origin_d_m - float(origin.alt - _home.alt) * 0.01f;
        return true;
    }
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    // Second choice, only when the GPS-use parameter is 2 and there is a 3-D fix. Home at 58000 cm
    // and the GPS at 59000 cm give -10.
    if (home_is_set() && _gps_use.get() == 2 && gps.status >= HK_AHRS_Sensors::GPS_FIX_3D) {
        pos_d_m = float(_home.alt - gps.location.alt) * 0.01f;
        return true;
    }
    // Last resort: the barometer's altitude with its sign turned to point down. It is measured
    // from the barometer's own zero, not from _home, and does not need home to be set.
    pos_d_m = -_sensors.baro(_sensors.baro_primary()).altitude_m;
    return true;
}

bool HK_AHRS::healthy() const
{
    switch (ekf_type()) {
    case EKF_TYPE_NONE:
        return _dcm.healthy();
    case EKF_TYPE3:
        if (!_ekf3_started || !_ekf->healthy()) {
            return false;
        }
        // Clearing bit 1 makes class numbers that differ only in that bit compare alike. For the
        // classes that match, a healthy EKF3 must also be the active estimator; other classes may
        // report healthy while a different one is active.
        if ((_vehicle_class & ~2U) == VEHICLE_GROUND && _active_EKF_type != EKF_TYPE3) {
            return false;
        }
        return true;
    }
    return false;
}

bool HK_AHRS::initialised() const
{
    if (ekf_type() == EKF_TYPE_NONE) {
        return true;
    }
    // The EKF must have started and more than EKF_SETTLE_MS must have passed since the start time;
    // the DCM above needs no such wait.
    return _ekf3_started && HK_HAL::millis() - _start_time_ms > EKF_SETTLE_MS;
}

void HK_AHRS::set_failure_inconsistent_message(const char *estimator, const char *axis,
                                               float diff_rad, char *failure_msg,
                                               uint8_t failure_msg_len) const
{
    // The angle is rounded to whole degrees, so a difference of 10.4 degrees fails the 10 degree
    // limit yet is shown as 10.
    HK_HAL::Util::snprintf(failure_msg, failure_msg_len,
                           "%s %s inconsistent %d deg. Wait or reboot", estimator, axis,
                           int(roundf(diff_rad * RAD_TO_DEG)));
}

// Compares the primary attitude with each active EKF3 core and then with the DCM. The first
// disagreement writes the message and ends the check.
bool HK_AHRS::attitudes_consistent(char *failure_msg, uint8_t failure_msg_len) const
{
    QuaternionT<float> primary_quat;
    get_quat_body_to_ned(primary_quat);
    const bool compass_for_yaw = _sensors.compass_set().use_for_yaw;
    uint8_t total_ekf_cores = 0;

    // If EKF3 is neither configured nor active its cores are skipped and total_ekf_cores stays 0.
    if (ekf_type() == EKF_TYPE3 || _active_EKF_type == EKF_TYPE3) {
        for (uint8_t i = 0; i < _ekf->activeCores(); i++) {
            QuaternionT<float> ekf_quat;
            _ekf->getQuaternionBodyToNED(int8_t(i), ekf_quat);
            const float rp_diff = primary_quat.roll_pitch_difference(ekf_quat);
            if (rp_diff > MAX_RP_DIFF_RAD) {
                set_failure_inconsistent_message("EKF3", "Roll/Pitch", rp_diff, failure_msg,
                                                 failure_msg_len);
                return false;
            }
            Vector3<float> angle_diff;
            // Roll and pitch already agree within 10 degrees here, so the z part of the remaining
            // rotation is close to the heading difference.
            primary_quat.angular_difference(ekf_quat).to_axis_angle(angle_diff);
            if (compass_for_yaw && fabsf(angle_diff.z) > MAX_YAW_DIFF_RAD) {
                set_failure_inconsistent_message("EKF3", "Yaw", fabsf(angle_diff.z), failure_msg,
                                                 failure_msg_len);
                return false;
            }
        }
        total_ekf_cores = _ekf->activeCores();
    }

    // Bit 0 of _option turns the DCM comparison off, except with exactly one EKF core, when no
    // second core exists to compare with. In that case only roll and pitch are compared, because
    // the yaw test below checks the bit again.
    if ((_option & 1U) == 0 || total_ekf_cores == 1) {
        QuaternionT<float> dcm_quat;
        dcm_quat.from_rotation_matrix(_dcm_estimates.dcm_matrix);
        const float rp_diff = primary_quat.roll_pitch_difference(dcm_quat);
        if (rp_diff > MAX_RP_DIFF_RAD) {
            set_failure_inconsistent_message("DCM", "Roll/Pitch", rp_diff, failure_msg,
                                             failure_msg_len);
            return false;
        }
        // When EKF3 takes its yaw from something other than the compass, its heading may rightly
        // differ from the DCM's, so yaw is not compared.
        const bool noncompass_yaw = ekf_type() == EKF_TYPE3 && _ekf->using_noncompass_for_yaw();
        if (compass_for_yaw && (_option & 1U) == 0 && !noncompass_yaw) {
            Vector3<float> angle_diff;
            primary_quat.angular_difference(dcm_quat).to_axis_angle(angle_diff);
            if (fabsf(angle_diff.z) > MAX_YAW_DIFF_RAD) {
                set_failure_inconsistent_message("DCM", "Yaw", fabsf(angle_diff.z), failure_msg,
                                                 failure_msg_len);
                return false;
            }
        }
    }
    return true;
}

bool HK_AHRS::pre_arm_check(bool requires_position, char *failure_msg,
                            uint8_t failure_msg_len) const
{
    // Remembers a failed health check while the later checks still run, so that they can replace
    // "Not healthy" with a more specific message.
    bool ret = true;
    if (!healthy()) {
        HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "Not healthy");
        ret = false;
    }
    if (!attitudes_consistent(failure_msg, failure_msg_len)) {
        return false;
    }
    // Flying on the fallback blocks arming only when the compass is used for yaw.
    if (ekf_type() != active_EKF_type() && _sensors.compass_set().use_for_yaw) {
        HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "not using configured AHRS type");
        return false;
    }
    switch (ekf_type()) {
    case EKF_TYPE_NONE:
        // The estimator's check stands left of && so that it runs, and can write its message, even
        // when ret is already false.
        return _dcm.pre_arm_check(requires_position, failure_msg, failure_msg_len) && ret;
    case EKF_TYPE3:
        if (!_ekf3_started) {
            HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "EKF3 not started");
            return false;
        }
        return _ekf->pre_arm_check(requires_position, failure_msg, failure_msg_len) && ret;
    }
    HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "invalid EKF type");
    return false;
}

// ---- log records

void HK_AHRS::Log_Write()
{
    _ekf->Log_Write();
    Write_AHRS2();
    Write_POS();
}

void HK_AHRS::Write_AHRS2() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    // The record needs the secondary attitude, position and quaternion together; if one is
    // missing, nothing is written.
    if (logger == nullptr || !_state.secondary_attitude_ok || !_state.secondary_pos_ok ||
        !_state.secondary_quat_ok) {
        return;
    }
    const Vector3<float> &e = _state.secondary_attitude;
    const QuaternionT<float> &q = _state.secondary_quat;
    // The values are matched to log_AHRS by position, so their order must follow the struct.
    // Angles become hundredths of a degree: 0.5 rad is stored as 2864. Yaw is wrapped to 0..360
    // degrees, so -90 degrees becomes 27000, which needs the unsigned type.
    const log_AHRS pkt{HEAD_BYTE1,
                       HEAD_BYTE2,
                       LOG_AHR2_MSG,
                       HK_HAL::micros64(),
                       int16_t(e.x * RAD_TO_DEG * 100.0f),
                       int16_t(e.y * RAD_TO_DEG * 100.0f),
                       uint16_t(wrap_360_cd(e.z * RAD_TO_DEG * 100.0f)),
                       float(_state.secondary_pos.alt) * 0.01f,
                       _state.secondary_pos.lat,
                       _state.secondary_pos.lng,
                       q.q1,
                       q.q2,
                       q.q3,
                       q.q4};
    (void)logger->WriteBlock(&pkt, sizeof(pkt));
}

void HK_AHRS::Write_Attitude(const Vector3<float> &targets_cd) const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    // Targets and attitude are already in centidegrees and are only narrowed. The two error
    // estimates are scaled by 100, so 0.25 is stored as 25.
    const log_Attitude pkt{HEAD_BYTE1,
                           HEAD_BYTE2,
                           LOG_ATTITUDE_MSG,
                           HK_HAL::micros64(),
                           int16_t(targets_cd.x),
                           int16_t(roll_cd),
                           int16_t(targets_cd.y),
                           int16_t(pitch_cd),
                           uint16_t(wrap_360_cd(targets_cd.z)),
                           uint16_t(wrap_360_cd(int32_t(yaw_cd))),
                           uint16_t(get_error_rp() * 100.0f),
                           uint16_t(get_error_yaw() * 100.0f),
                           _active_EKF_type};
    (void)logger->WriteBlock(&pkt, sizeof(pkt));
}

void HK_AHRS::Write_Origin(LogOriginType type, const Location &loc) const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    const log_ORGN pkt{HEAD_BYTE1,    HEAD_BYTE2, LOG_ORGN_MSG, HK_HAL::micros64(),
                       uint8_t(type), loc.lat,    loc.lng,      loc.alt};
    (void)logger->WriteBlock(&pkt, sizeof(pkt));
}

void HK_AHRS::Log_Write_Home_And_Origin()
{
    if (HK_Logger::get_singleton() == nullptr) {
        return;
    }
    Location origin;
    // Uses the origin cached in _state. Home is written separately below, so either record can
    // appear without the other.
    if (_state.origin_ok) {
        origin = _state.origin;
        Write_Origin(LogOriginType::ekf_origin, origin);
    }
    if (home_is_set()) {
        Write_Origin(LogOriginType::ahrs_home, _home);
    }
}

void HK_AHRS::Write_POS() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    Location loc;
    if (logger == nullptr || !get_location(loc)) {
        return;
    }
    // The result can be ignored because each path of that function fills in a height and returns
    // true.
    float home_d_m = 0.0f;
    (void)get_relative_position_D_home(home_d_m);
    float origin_d_m = 0.0f;
    const bool have_origin_d = get_relative_position_D_origin(origin_d_m);
    // Down distances are negated into heights, so -14 is logged as 14. Without an origin-relative
    // height the field is NaN, which a reader can tell from a real 0.
    const log_POS pkt{HEAD_BYTE1,
                      HEAD_BYTE2,
                      LOG_POS_MSG,
                      HK_HAL::micros64(),
                      loc.lat,
                      loc.lng,
                      float(loc.alt) * 0.01f,
                      -home_d_m,
                      have_origin_d ? -origin_d_m : HK_Logger::quiet_nanf()};
    (void)logger->WriteBlock(&pkt, sizeof(pkt));
}

void HK_AHRS::write_video_stabilisation() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    QuaternionT<float> quat;
    get_quat_body_to_ned(quat);
    // The estimated bias is subtracted here because ins() returns the accelerometer reading
    // without it; _gyro_estimate is logged as stored.
    const Vector3<float> accel =
        _sensors.ins(_sensors.ins_set().primary_accel).accel_m_s2 - _accel_bias;
    const log_Video_Stabilisation pkt{HEAD_BYTE1,
                                      HEAD_BYTE2,
                                      LOG_VIDEO_STABILISATION_MSG,
                                      HK_HAL::micros64(),
                                      _gyro_estimate.x,
                                      _gyro_estimate.y,
                                      _gyro_estimate.z,
                                      accel.x,
                                      accel.y,
                                      accel.z,
                                      quat.q1,
                                      quat.q2,
                                      quat.q3,
                                      quat.q4};
    (void)logger->WriteBlock(&pkt, sizeof(pkt));
}
