/*
 * Runs two estimators side by side, DCM and EKF3, and publishes one attitude, position and
 * velocity from them. Each update steps DCM and copies its result out, then steps EKF3, which
 * overwrites part of that result when it is the chosen one, and finally refills the cached _state
 * record. Getters that return _state are as old as the last update, while the live queries ask the
 * estimator named by _active_EKF_type. choose_active_type makes the choice from a snapshot of
 * inputs. init creates the semaphore that update and the resets take, and converts old settings,
 * so it belongs before the first update.
 */
#include "estimation/ahrs/HK_AHRS.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/mainloop/HK_CustomRotations.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/WithSemaphore.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>

// Set by the first object constructed and cleared by that object's destructor; later objects leave
// it alone.
HK_AHRS *HK_AHRS::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Element numbers 15 to 17 are left free because convert_legacy_orientation looks for old stored
// values under them. A new parameter must not take one of these numbers.
const HK_Param::GroupInfo HK_AHRS::var_info[] = {
    {"GPS_GAIN", offsetof(HK_AHRS, _gps_gain), {1.0f}, 0, 2, HK_PARAM_FLOAT},
    {"GPS_USE", offsetof(HK_AHRS, _gps_use), {1.0f}, 0, 3, HK_PARAM_INT8},
    {"YAW_P", offsetof(HK_AHRS, _kp_yaw), {0.2f}, 0, 4, HK_PARAM_FLOAT},
    {"RP_P", offsetof(HK_AHRS, _kp), {0.2f}, 0, 5, HK_PARAM_FLOAT},
    {"WIND_MAX", offsetof(HK_AHRS, _wind_max), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"TRIM", offsetof(HK_AHRS, _trim), {0.0f}, 0, 8, HK_PARAM_VECTOR3F},
    {"ORIENTATION", offsetof(HK_AHRS, _board_orientation), {0.0f}, 0, 9, HK_PARAM_INT8},
    {"COMP_BETA", offsetof(HK_AHRS, _beta), {0.1f}, 0, 10, HK_PARAM_FLOAT},
    {"GPS_MINSATS", offsetof(HK_AHRS, _gps_minsats), {6.0f}, 0, 11, HK_PARAM_INT8},
    {"EKF_TYPE", offsetof(HK_AHRS, _ekf_type), {3.0f}, 0, 14, HK_PARAM_INT8},
    {"OPTIONS", offsetof(HK_AHRS, _options), {0.0f}, 0, 18, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

namespace {
// Indices of the legacy custom orientation (float roll, pitch, yaw in
// degrees) in this group, converted into user rotation 1.
constexpr uint8_t LEGACY_CUSTOM_ROLL_IDX = 15;
// A stored orientation of this value marks a vehicle whose custom angles have not been converted
// yet.
constexpr uint8_t LEGACY_CUSTOM_ORIENTATION = 100;
// The group's top-level key in the vehicle's table.
constexpr uint16_t AHRS_KEY = 241;
constexpr float GRAVITY = HK_GRAVITY_MSS;
} // namespace

// The defaults must be loaded before the matrices are built, since those are computed from the
// _trim parameter.
HK_AHRS::HK_AHRS(HK_AHRS_Sensors &sensors, uint8_t option) : _sensors(sensors), _option(option)
{
    HK_Param::setup_object_defaults(this, var_info);
    if (_singleton == nullptr) {
        _singleton = this;
    }
    update_trim_rotation_matrices();
}

HK_AHRS::~HK_AHRS()
{
    delete _rsem;
    if (_singleton == this) {
        _singleton = nullptr;
        // init gave Location a pointer to this object, so it has to be withdrawn before the object
        // is gone.
        Location::set_context(nullptr);
    }
}

bool HK_AHRS::armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

// The configured estimator, not the one in use. Any nonzero parameter value gives EKF3, and bit 0
// of _option forces EKF3 even when the parameter is 0.
HK_AHRS::EKFType HK_AHRS::ekf_type() const
{
    if (_ekf_type.get() != 0 || (_option & 1U) != 0) {
        return EKF_TYPE3;
    }
    return EKF_TYPE_NONE;
}

void HK_AHRS::init()
{
    if (_ekf_type.get() == 1) {
        if (HK_BoardConfig *board = HK::boardConfig()) {
            board->config_error("EKF1 not available");
        }
        HK_HAL::panic("EKF1 not available");
    }
    // Type 2 is taken over as EKF3, and the filter is enabled along with it, so that an old
    // setting still gives a running EKF.
    if (_ekf_type.get() == 2) {
        _ekf_type.set(EKF_TYPE3);
        _ekf3.set_enable(true);
    }
    // Primed with the configured type, so update announces an estimator only when the active one
    // differs. With type 3 configured, the first update falls back to DCM and says so, and EKF3 is
    // announced once it takes over.
    _last_ekf_type = uint8_t(_ekf_type.get());
    convert_legacy_orientation();
    if (_rsem == nullptr && hal.util != nullptr) {
        _rsem = hal.util->new_semaphore();
    }
    if (_singleton == this) {
        Location::set_context(this);
    }
}

// Moves the old roll, pitch and yaw angles into user rotation 1.
void HK_AHRS::convert_legacy_orientation()
{
    if (_board_orientation.get() != LEGACY_CUSTOM_ORIENTATION) {
        return;
    }
    // Saving the new orientation replaces the marker value, so the conversion does not run again
    // at the next start.
    _board_orientation.set_and_save(int8_t(ROTATION_CUSTOM_1));
    float angles_deg[3] = {};
    for (uint8_t i = 0; i < 3; i++) {
        HK_Float old;
        const HK_Param::ConversionInfo info{AHRS_KEY, uint32_t(LEGACY_CUSTOM_ROLL_IDX + i),
                                            HK_PARAM_FLOAT, nullptr};
        // Reads elements 15, 16 and 17 for roll, pitch and yaw. An angle that was never stored
        // stays at 0 degrees.
        if (HK_Param::find_old_parameter(&info, &old)) {
            angles_deg[i] = old.get();
        }
    }
    if (HK_CustomRotations *rotations = HK::custom_rotations()) {
        rotations->convert(ROTATION_CUSTOM_1, angles_deg[0], angles_deg[1], angles_deg[2]);
    }
}

void HK_AHRS::reset()
{
    WITH_SEMAPHORE(_rsem);
    _dcm.reset();
    // A filter that has not started is left to update_EKF3. If the restart fails, _ekf3_started
    // drops to false and update_EKF3 tries again on later updates.
    if (_ekf3_started) {
        _ekf3_started = _ekf->InitialiseFilter();
    }
}

// Both estimators are cleared, whichever is active, so a later switch does not bring an old bias
// back.
void HK_AHRS::reset_gyro_drift()
{
    WITH_SEMAPHORE(_rsem);
    _dcm.reset_gyro_drift();
    _ekf->resetGyroBias();
}

// The time is stamped on each call, so repeating the call extends the flag; update_flags clears it
// once FLAG_EXPIRY_MS has passed.
void HK_AHRS::set_takeoff_expected(bool b)
{
    _takeoff_expected = b;
    _takeoff_expected_set_ms = HK_HAL::millis();
}

void HK_AHRS::set_touchdown_expected(bool b)
{
    _touchdown_expected = b;
    _touchdown_expected_set_ms = HK_HAL::millis();
}

void HK_AHRS::update_orientation()
{
    const uint32_t now_ms = HK_HAL::millis();
    // The unsigned subtraction stays right when the millisecond counter wraps.
    if (_orientation_pushed && now_ms - _last_orientation_push_ms < ORIENTATION_PUSH_MS) {
        return;
    }
    // The first push goes out even if the vehicle is already armed; later ones wait until it is
    // disarmed, so a parameter edit cannot turn the sensor axes in flight.
    if (_orientation_pushed && armed()) {
        return;
    }
    _orientation_pushed = true;
    _last_orientation_push_ms = now_ms;
    const Rotation r = Rotation(uint8_t(_board_orientation.get()));
    _sensors.ins_set_board_orientation(r);
    _sensors.compass_set_board_orientation(r);
}

void HK_AHRS::update_trim_rotation_matrices()
{
    const Vector3<float> trim = _trim.get();
    // A matrix still equal to a default-built one counts as not yet computed, so a trim that
    // happens to equal _last_trim does not stop the first calculation.
    if (trim == _last_trim && !(_rotation_autopilot_body_to_vehicle_body == Matrix3<float>())) {
        return;
    }
    _last_trim = trim;
    _rotation_autopilot_body_to_vehicle_body.from_euler(trim.x, trim.y, trim.z);
    // The inverse of a rotation matrix is its transpose; both directions are rebuilt together so
    // they always match.
    _rotation_vehicle_body_to_autopilot_body =
        _rotation_autopilot_body_to_vehicle_body.transposed();
}

// The order matters: orientation before the IMU read, the trim matrices before the estimators that
// use them, both estimators before the choice between them, and update_state last because it reads
// that choice. With skip_ins the estimators run on the sample the sensors already hold.
void HK_AHRS::update(bool skip_ins)
{
    update_orientation();
    if (!skip_ins) {
        _sensors.ins_update();
    }
    // Taken after the IMU read, so that ins_update does not run with the semaphore held.
    WITH_SEMAPHORE(_rsem);
    if (!_watchdog_home_loaded) {
        load_watchdog_home();
        _watchdog_home_loaded = true;
    }
    if (hal.scheduler != nullptr) {
        hal.scheduler->boost_end();
    }
    update_trim_rotation_matrices();
    update_DCM();
    update_flags();
    update_EKF3();
    if (hal.opticalflow != nullptr) {
        hal.opticalflow->push_gyro_bias(_gyro_drift.x, _gyro_drift.y);
    }
    if (_view != nullptr) {
        _view->update();
    }
    // the position both estimators give now, to report a change of the
    // active one as a position step
    Vector2<float> pos_before;
    // Position queries follow _active_EKF_type, so this must be read before that member is
    // assigned and pos_after must be read after it. Both estimators have finished this step, so
    // the difference is their disagreement and not vehicle motion. Example: (10, 5) before and
    // (12, 4) after gives a step of (2, -1).
    const bool had_pos = get_relative_position_NE_origin(pos_before);
    const uint8_t type_before = _active_EKF_type;
    _active_EKF_type = _active_EKF_type_now();
    Vector2<float> pos_after;
    if (_active_EKF_type != type_before && had_pos && get_relative_position_NE_origin(pos_after)) {
        _switch_pos_reset_ne = pos_after - pos_before;
        _switch_pos_reset_ms = HK_HAL::millis();
        // A switch at exactly millisecond 0 would read as no reset, so it is recorded 1 ms late.
        if (_switch_pos_reset_ms == 0) {
            _switch_pos_reset_ms = 1; // 0 means no reset
        }
    }
    if (_active_EKF_type != _last_ekf_type) {
        _last_ekf_type = _active_EKF_type;
        const char *name = _active_EKF_type == EKF_TYPE_NONE ? "DCM"
                           : _active_EKF_type == EKF_TYPE3   ? "EKF3"
                                                             : "???";
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "AHRS: %s active",
                                     name);
    }
    update_state();
}

// The derived values go last because they are computed from the angles and the matrix just copied.
void HK_AHRS::copy_estimates_from_backend_estimates(const HK_AHRS_Backend::Estimates &results)
{
    roll = results.roll_rad;
    pitch = results.pitch_rad;
    yaw = results.yaw_rad;
    _dcm_matrix = results.dcm_matrix;
    _gyro_estimate = results.gyro_estimate_rad_s;
    _gyro_drift = results.gyro_drift_rad_s;
    _accel_ef = results.accel_ef_m_s2;
    _accel_bias = results.accel_bias_m_s2;
    update_cd_values();
    update_trig();
}

// Runs on every update even while EKF3 is active. Its results fill the public fields first, and
// _dcm_estimates stays available as the secondary or fallback answer.
void HK_AHRS::update_DCM()
{
    _dcm.update();
    _dcm.get_results(_dcm_estimates);
    copy_estimates_from_backend_estimates(_dcm_estimates);
}

void HK_AHRS::update_flags()
{
    const uint32_t now_ms = HK_HAL::millis();
    if (_takeoff_expected && now_ms - _takeoff_expected_set_ms > FLAG_EXPIRY_MS) {
        _takeoff_expected = false;
    }
    if (_touchdown_expected && now_ms - _touchdown_expected_set_ms > FLAG_EXPIRY_MS) {
        _touchdown_expected = false;
    }
}

// Starts the filter when allowed, steps it, and overwrites the values left by update_DCM only if
// EKF3 is the estimator to use.
void HK_AHRS::update_EKF3()
{
    if (!_ekf3_started) {
        const uint32_t now_ms = HK_HAL::millis();
        // 0 stands for not yet set, so the start delay counts from the first call and not from
        // power-up.
        if (_start_time_ms == 0) {
            _start_time_ms = now_ms;
        }
        const bool watchdog = hal.util != nullptr && hal.util->was_watchdog_reset();
        const HK_Logger *logger = HK_Logger::get_singleton();
        const bool logger_allows = logger == nullptr || logger->allow_start_ekf();
        // Holds the start until the logger is ready, but no longer than EKF_LOGGER_HOLD_MS. After
        // a watchdog reset there is no hold, because the vehicle may need its estimate back at
        // once.
        if (!watchdog && now_ms - _start_time_ms <= EKF_LOGGER_HOLD_MS && !logger_allows) {
            return;
        }
        if (now_ms - _start_time_ms > EKF_STARTUP_DELAY_MS) {
            _ekf3_started = _ekf->InitialiseFilter();
        }
        // A failed start leaves the flag false, so the next update tries again. After a successful
        // one the filter is stepped in this same call.
        if (!_ekf3_started) {
            return;
        }
    }
    _ekf->UpdateFilter();
    // The filter has been stepped even if it is not used, so its health can recover and it can be
    // chosen again. The choice is worked out afresh here because _active_EKF_type still holds the
    // previous update's answer.
    if (_active_EKF_type_now() != EKF_TYPE3) {
        return;
    }
    _ekf->getRotationBodyToNED(_dcm_matrix);
    Vector3<float> eulers;
    _ekf->getEulerAngles(eulers);
    roll = eulers.x;
    pitch = eulers.y;
    yaw = eulers.z;
    update_cd_values();
    update_trig();

    const HK_AHRS_Sensors::ImuSet set = _sensors.ins_set();
    const int8_t imu = _ekf->getPrimaryCoreIMUIndex();
    // A negative index means the filter names no IMU; the sensors' own primary gyro and
    // accelerometer then stand in.
    const uint8_t gyro_i = imu >= 0 ? uint8_t(imu) : set.primary_gyro;
    const uint8_t accel_i = imu >= 0 ? uint8_t(imu) : set.primary_accel;
    Vector3<float> bias;
    _ekf->getGyroBias(-1, bias);
    // Drift is the negated bias, so it is added to the raw rate. Example: a bias of 0.02 rad/s
    // turns a reading of 0.12 into 0.10.
    _gyro_drift = -bias;
    _gyro_estimate = _sensors.ins(gyro_i).gyro_rad_s + _gyro_drift;
    _ekf->getAccelBias(-1, _accel_bias);
    const Vector3<float> accel = _sensors.ins(accel_i).accel_m_s2 - _accel_bias;
    // Read from right to left: the inner rotation takes autopilot axes to vehicle axes by the
    // trim, and _dcm_matrix then takes those to north-east-down.
    _accel_ef = (_dcm_matrix * _rotation_autopilot_body_to_vehicle_body) * accel;
    update_notify_from_filter_status(_ekf->getFilterStatus());
}

void HK_AHRS::update_notify_from_filter_status(uint32_t status)
{
    _services->notify_gps_fusion((status & NavEKF3::STATUS_USING_GPS) != 0);
    _services->notify_gps_glitching((status & NavEKF3::STATUS_GPS_GLITCHING) != 0);
    _services->notify_have_pos_abs((status & NavEKF3::STATUS_HORIZ_POS_ABS) != 0);
}

// Gathers everything the choice depends on, so that choose_active_type reads nothing but its
// argument and can be tried with made-up inputs.
HK_AHRS::ActiveInputs HK_AHRS::active_inputs() const
{
    ActiveInputs in;
    in.ekf_type = ekf_type();
    in.option = _option;
    in.vehicle_class = _vehicle_class;
    in.ekf_started = _ekf3_started;
    in.ekf_healthy = _ekf->healthy();
    in.ekf_faults = _ekf->getFilterFaults();
    in.ekf_status = _ekf->getFilterStatus();
    in.ekf_gps_for_pos_xy = _ekf->configuredToUseGPSForPosXY();
    in.compass_for_yaw = _dcm.yaw_source_available();
    in.fly_forward = _fly_forward;
    in.armed = armed();
    in.gps_use = _gps_use.get();
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    in.gps_status = gps.status;
    in.gps_ground_speed_m_s = gps.ground_speed_m_s;
    in.options = _options.get();
    return in;
}

uint8_t HK_AHRS::_active_EKF_type_now() const
{
    return choose_active_type(active_inputs());
}

// Picks EKF3 or DCM. A healthy EKF3 is the candidate, and most vehicle classes take it as it is;
// the ground class, with or without the bit of value 2, must also pass the status checks below
// before DCM is passed over.
HK_AHRS::EKFType HK_AHRS::choose_active_type(const ActiveInputs &in)
{
    if (in.ekf_type == EKF_TYPE_NONE) {
        return EKF_TYPE_NONE;
    }
    if (!in.ekf_started) {
        return EKF_TYPE_NONE;
    }
    EKFType candidate = EKF_TYPE_NONE;
    if ((in.option & 1U) != 0) {
        // the fault bits that make a lane unhealthy (a skipped heading
        // update does not)
        candidate =
            (in.ekf_faults & NavEKF3_core::HEALTH_FAULT_MASK) == 0 ? EKF_TYPE3 : EKF_TYPE_NONE;
    } else if (in.ekf_healthy) {
        candidate = EKF_TYPE3;
    }
    if ((in.vehicle_class & ~2U) != VEHICLE_GROUND) {
        return candidate;
    }
    // With no EKF candidate the status stays 0, so the test for the needed bits below fails and
    // DCM is returned.
    uint32_t status = 0;
    bool gps_for_pos = true;
    if (candidate == EKF_TYPE3) {
        status = in.ekf_status;
        gps_for_pos = in.ekf_gps_for_pos_xy;
    }
    const bool can_use_dcm = in.compass_for_yaw || in.fly_forward;
    const uint32_t needed =
        NavEKF3::STATUS_ATTITUDE | NavEKF3::STATUS_VERT_VEL | NavEKF3::STATUS_VERT_POS;
    // Attitude, vertical velocity and height must all be valid; one missing bit is enough to
    // refuse EKF3.
    if ((status & needed) != needed) {
        return EKF_TYPE_NONE;
    }
    // DCM needs a compass or forward flight to find its heading. With neither it is no better
    // choice, so EKF3 is kept.
    if (!can_use_dcm) {
        return candidate;
    }
    // Either of the two option bits turns off the remaining fallback tests, but not the
    // needed-bits test above.
    if ((in.options & (OPTION_DISABLE_DCM_FALLBACK_FW | OPTION_DISABLE_DCM_FALLBACK_VTOL)) != 0) {
        return candidate;
    }
    if (in.armed) {
        // If GPS has a 3D fix and the filter is set up to use it for position, it must really be
        // using it and have an absolute position. With GPS use turned off or a poorer fix this
        // test is skipped.
        if (in.gps_use != 0 && gps_for_pos && in.gps_status >= HK_AHRS_Sensors::GPS_FIX_3D) {
            const uint32_t gps_needed = NavEKF3::STATUS_USING_GPS | NavEKF3::STATUS_HORIZ_POS_ABS;
            if ((status & gps_needed) != gps_needed) {
                return EKF_TYPE_NONE;
            }
        }
        if ((status & NavEKF3::STATUS_CONST_POS_MODE) != 0) {
            return EKF_TYPE_NONE;
        }
    }
    // Horizontal velocity together with either kind of position, absolute or relative, is enough
    // to accept EKF3.
    if ((status & NavEKF3::STATUS_HORIZ_VEL) != 0 &&
        (status & (NavEKF3::STATUS_HORIZ_POS_ABS | NavEKF3::STATUS_HORIZ_POS_REL)) != 0) {
        return candidate;
    }
    // From here the filter has no full horizontal solution. With a compass or without a 3D fix
    // that means DCM.
    if (in.compass_for_yaw || in.gps_status < HK_AHRS_Sensors::GPS_FIX_3D) {
        return EKF_TYPE_NONE;
    }
    // Without a compass the filter may lack a heading until the vehicle moves, so a slow vehicle
    // with good GPS quality is let through. Example: 0.5 m/s keeps EKF3, while 2.0 m/s returns
    // DCM.
    if (in.gps_ground_speed_m_s < 2.0f && (status & NavEKF3::STATUS_GPS_QUALITY_GOOD) != 0) {
        return candidate;
    }
    return EKF_TYPE_NONE;
}

// Takes the sines and cosines straight from the matrix, which avoids computing Euler angles in the
// usual case. The bottom row holds -sin(pitch), sin(roll)cos(pitch) and cos(roll)cos(pitch).
// Example: c.x = -0.5 gives sp = 0.5 and cp = 0.866, a pitch of 30 degrees.
void HK_AHRS::calc_trig(const Matrix3<float> &rot, float &cr, float &cp, float &cy, float &sr,
                        float &sp, float &sy)
{
    Vector2<float> yaw_vector(rot.a.x, rot.b.x);
    // The zero test avoids dividing by a zero length, which happens when the nose points straight
    // up or down.
    if (!is_zero(yaw_vector.x) || !is_zero(yaw_vector.y)) {
        yaw_vector /= yaw_vector.length();
    }
    if (yaw_vector.is_inf() || yaw_vector.is_nan()) {
        sy = 0.0f;
        cy = 1.0f;
    } else {
        sy = HK_CONSTRAIN_FLOAT(yaw_vector.y, -1.0f, 1.0f);
        cy = HK_CONSTRAIN_FLOAT(yaw_vector.x, -1.0f, 1.0f);
    }
    // Rounding can push c.x slightly past 1, which would make the square root below NaN.
    if (rot.c.x * rot.c.x >= 1.0f) {
        cp = 0.0f;
        cr = 1.0f;
    } else {
        cp = sqrtf(1.0f - rot.c.x * rot.c.x);
        cr = rot.c.z / cp;
    }
    cp = HK_CONSTRAIN_FLOAT(cp, 0.0f, 1.0f);
    cr = HK_CONSTRAIN_FLOAT(cr, -1.0f, 1.0f);
    sp = -rot.c.x;
    // Roll cannot be divided out when cos(pitch) is almost 0. sr is then left unset, and the test
    // below sends the case to the Euler angles.
    if (fabsf(cp) >= FLT_EPSILON) {
        sr = rot.c.y / cp;
    }
    // The cos(pitch) test must stay first: it ends the condition before sr is read in the one case
    // where it was not assigned.
    if (fabsf(cp) < FLT_EPSILON || std::isinf(cr) || std::isnan(cr) || std::isinf(sr) ||
        std::isnan(sr)) {
        float r, p, y;
        rot.to_euler(&r, &p, &y);
        cr = cosf(r);
        sr = sinf(r);
    }
}

// Converts to hundredths of a degree, cutting off towards zero. Only yaw is wrapped to be
// non-negative: -pi/2 becomes -9000 and then 27000, while a roll of -pi/2 stays at -9000.
void HK_AHRS::centidegrees(float roll_rad, float pitch_rad, float yaw_rad, int32_t &roll_cd,
                           int32_t &pitch_cd, int32_t &yaw_cd)
{
    constexpr float RAD_TO_CD = 18000.0f / HK_PI;
    roll_cd = int32_t(roll_rad * RAD_TO_CD);
    pitch_cd = int32_t(pitch_rad * RAD_TO_CD);
    yaw_cd = int32_t(yaw_rad * RAD_TO_CD);
    if (yaw_cd < 0) {
        yaw_cd += 36000;
    }
}

void HK_AHRS::update_cd_values()
{
    centidegrees(roll, pitch, yaw, roll_cd, pitch_cd, yaw_cd);
}

void HK_AHRS::update_trig()
{
    calc_trig(_dcm_matrix, _cos_roll, _cos_pitch, _cos_yaw, _sin_roll, _sin_pitch, _sin_yaw);
}

void HK_AHRS::get_quat_body_to_ned(QuaternionT<float> &quat) const
{
    quat.from_rotation_matrix(_dcm_matrix);
}

// Turns a north-east vector into forward-right axes by yaw alone; roll and pitch are ignored.
// Example: at a yaw of 90 degrees, north (1, 0) becomes (0, -1), one unit to the left.
Vector2<float> HK_AHRS::earth_to_body2D(const Vector2<float> &v) const
{
    return Vector2<float>(v.x * _cos_yaw + v.y * _sin_yaw, -v.x * _sin_yaw + v.y * _cos_yaw);
}

// The inverse of earth_to_body2D. Example: at a yaw of 90 degrees, forward (1, 0) becomes (0, 1),
// which is east.
Vector2<float> HK_AHRS::body_to_earth2D(const Vector2<float> &v) const
{
    return Vector2<float>(v.x * _cos_yaw - v.y * _sin_yaw, v.x * _sin_yaw + v.y * _cos_yaw);
}

// ---- the cached state record and the values it is filled from

uint8_t HK_AHRS::_get_primary_IMU_index() const
{
    if (_active_EKF_type == EKF_TYPE3) {
        const int8_t imu = _ekf->getPrimaryCoreIMUIndex();
        // -1 means the filter has no primary IMU; the sensors' primary gyro is used instead.
        if (imu != -1) {
            return uint8_t(imu);
        }
    }
    return _sensors.ins_set().primary_gyro;
}

int8_t HK_AHRS::_get_primary_core_index() const
{
    switch (_active_EKF_type) {
    case EKF_TYPE_NONE:
        return 0;
    case EKF_TYPE3:
        return _ekf->getPrimaryCoreIndex();
    default:
        break;
    }
    // Reached only if _active_EKF_type holds a value outside the two handled above.
    HK_INTERNAL_ERROR(flow_of_ctrl);
    return -1;
}

// Names the estimator that is not active, with have telling whether there is one. While EKF3 is
// active that is DCM.
uint8_t HK_AHRS::_get_secondary_EKF_type(bool &have) const
{
    have = true;
    if (_active_EKF_type == EKF_TYPE3) {
        return EKF_TYPE_NONE;
    }
    // Asks the parameter itself and not ekf_type(), so an EKF3 forced on by _option alone is not
    // offered as the secondary.
    if (_ekf_type.get() == EKF_TYPE3) {
        return EKF_TYPE3;
    }
    have = false;
    return EKF_TYPE_NONE;
}

bool HK_AHRS::_get_quaternion(QuaternionT<float> &quat) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        if (!_ekf3_started) {
            return false;
        }
        _ekf->getQuaternion(quat);
    } else if (!_dcm.get_quaternion(quat)) {
        return false;
    }
    const Vector3<float> trim = _trim.get();
    // The same negated trim is applied to either estimator's quaternion, so a switch between them
    // does not change the frame the caller sees.
    quat.rotate(-trim);
    return true;
}

bool HK_AHRS::_get_secondary_attitude(Vector3<float> &eulers) const
{
    bool have = false;
    const uint8_t type = _get_secondary_EKF_type(have);
    if (!have) {
        return false;
    }
    if (type == EKF_TYPE3) {
        _ekf->getEulerAngles(eulers);
        // The angles are written in any case; the result says whether the filter behind them has
        // started.
        return _ekf3_started;
    }
    eulers =
        Vector3<float>(_dcm_estimates.roll_rad, _dcm_estimates.pitch_rad, _dcm_estimates.yaw_rad);
    return true;
}

bool HK_AHRS::_get_secondary_quaternion(QuaternionT<float> &quat) const
{
    bool have = false;
    const uint8_t type = _get_secondary_EKF_type(have);
    if (!have) {
        return false;
    }
    if (type == EKF_TYPE3) {
        if (!_ekf3_started) {
            return false;
        }
        _ekf->getQuaternion(quat);
    } else if (!_dcm.get_quaternion(quat)) {
        return false;
    }
    const Vector3<float> trim = _trim.get();
    quat.rotate(-trim);
    return true;
}

bool HK_AHRS::_get_secondary_position(Location &loc) const
{
    bool have = false;
    const uint8_t type = _get_secondary_EKF_type(have);
    if (!have) {
        return false;
    }
    if (type == EKF_TYPE3) {
        (void)_ekf->getLLH(loc);
        return _ekf3_started;
    }
    loc = _dcm_estimates.location;
    return true;
}

bool HK_AHRS::_get_location(Location &loc) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        if (_ekf->getLLH(loc)) {
            return true;
        }
        // When EKF3 has no position, DCM's location normally stands in. Bit 0 of _option forbids
        // mixing the two, and the caller gets false.
        if ((_option & 1U) != 0) {
            return false;
        }
    }
    loc = _dcm_estimates.location;
    return _dcm_estimates.location_valid;
}

Vector2<float> HK_AHRS::_groundspeed_vector()
{
    if (_active_EKF_type == EKF_TYPE3) {
        Vector3<float> vel;
        _ekf->getVelNED(vel);
        return Vector2<float>(vel.x, vel.y);
    }
    return _dcm.groundspeed_vector();
}

bool HK_AHRS::_get_velocity_NED(Vector3<float> &vec) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        _ekf->getVelNED(vec);
        return true;
    }
    return _dcm.get_velocity_NED(vec);
}

bool HK_AHRS::_get_origin(Location &ret) const
{
    const bool ok = ekf_type() == EKF_TYPE3 ? _ekf->getOriginLLH(ret) : _dcm.get_origin(ret);
    // The configured estimator is asked first. When it has no origin, a disarmed vehicle gets that
    // failure, while an armed one falls back to the origin of the estimator in use.
    if (ok || !armed()) {
        return ok;
    }
    return _active_EKF_type == EKF_TYPE3 ? _ekf->getOriginLLH(ret) : _dcm.get_origin(ret);
}

bool HK_AHRS::_wind_estimate(Vector3<float> &wind) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        return _ekf->getWind(wind);
    }
    return _dcm.wind_estimate(wind);
}

bool HK_AHRS::_airspeed_estimate(float &airspeed, AirspeedEstimateType &type) const
{
    // No airspeed sensor on this board, and no wind estimate: no estimate.
    (void)airspeed;
    type = AirspeedEstimateType::NO_NEW_ESTIMATE;
    if (!wind_estimation_enabled()) {
        return false;
    }
    // The only estimate offered is DCM's, whichever estimator is active, and only while wind
    // estimation is enabled.
    type = AirspeedEstimateType::DCM_SYNTHETIC;
    return _dcm.airspeed_estimate(airspeed);
}

bool HK_AHRS::_airspeed_vector_true(Vector3<float> &vec) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        return _ekf->getAirSpdVec(vec);
    }
    return false;
}

bool HK_AHRS::_getCorrectedDeltaVelocityNED(Vector3<float> &dv, float &dt) const
{
    const int8_t imu = _active_EKF_type == EKF_TYPE3 ? _ekf->getPrimaryCoreIMUIndex() : -1;
    // Without an IMU named by EKF3, the primary accelerometer's reading is passed on as it is,
    // with no bias, rotation or gravity applied.
    if (imu == -1) {
        const HK_AHRS_Sensors::Imu m = _sensors.ins(_sensors.ins_set().primary_accel);
        dv = m.delta_velocity_m_s;
        dt = m.delta_velocity_dt_s;
        return m.delta_velocity_ok;
    }
    const HK_AHRS_Sensors::Imu m = _sensors.ins(uint8_t(imu));
    dt = m.delta_velocity_dt_s;
    // The bias is an acceleration, so it is multiplied by dt before it is taken from a velocity
    // change. This is done in sensor axes, before the rotation below.
    dv = m.delta_velocity_m_s - _accel_bias * dt;
    dv = (_dcm_matrix * _rotation_autopilot_body_to_vehicle_body) * dv;
    // An accelerometer at rest measures the support force, -g along the down axis. Adding g times
    // dt makes the result 0 for a vehicle standing still.
    dv.z += GRAVITY * dt;
    return m.delta_velocity_ok;
}

// Fills the record that the plain getters return. It must run after _active_EKF_type is set, and
// inside it EAS2TAS and the airspeed must come before the true airspeed that is computed from
// them.
void HK_AHRS::update_state()
{
    State &s = _state;
    s.primary_imu = _get_primary_IMU_index();
    s.primary_gyro = s.primary_imu;
    s.primary_accel = s.primary_imu;
    s.primary_core = _get_primary_core_index();
    s.wind_ok = _wind_estimate(s.wind);
    s.EAS2TAS = _sensors.baro_eas2tas();
    s.airspeed_ok = _airspeed_estimate(s.airspeed, s.airspeed_type);
    // With DCM active its estimate is asked for directly, without the wind estimation test in
    // _airspeed_estimate; with EKF3 the cached airspeed is scaled. Example: an airspeed of 20 m/s
    // and a ratio of 1.1 give 22 m/s.
    if (_active_EKF_type == EKF_TYPE_NONE) {
        float as = 0.0f;
        s.airspeed_true_ok = _dcm.airspeed_estimate(as);
        s.airspeed_true = as * s.EAS2TAS;
    } else {
        s.airspeed_true_ok = s.airspeed_ok;
        s.airspeed_true = s.airspeed * s.EAS2TAS;
    }
    s.airspeed_vec_ok = _airspeed_vector_true(s.airspeed_vec);
    s.quat_ok = _get_quaternion(s.quat);
    s.secondary_attitude_ok = _get_secondary_attitude(s.secondary_attitude);
    s.secondary_quat_ok = _get_secondary_quaternion(s.secondary_quat);
    s.location_ok = _get_location(s.location);
    s.secondary_pos_ok = _get_secondary_position(s.secondary_pos);
    s.ground_speed_vec = _groundspeed_vector();
    s.ground_speed = s.ground_speed_vec.length();
    s.corrected_dv_ok = _getCorrectedDeltaVelocityNED(s.corrected_dv, s.corrected_dv_dt);
    s.origin_ok = _get_origin(s.origin);
    s.velocity_NED_ok = _get_velocity_NED(s.velocity_NED);
}

bool HK_AHRS::get_secondary_attitude(Vector3<float> &eulers_rad) const
{
    // The value is copied out even when the flag is false, here and in the getters below, so
    // callers must check the result before using it.
    eulers_rad = _state.secondary_attitude;
    return _state.secondary_attitude_ok;
}

bool HK_AHRS::get_secondary_position(Location &loc) const
{
    loc = _state.secondary_pos;
    return _state.secondary_pos_ok;
}

bool HK_AHRS::get_location(Location &loc) const
{
    loc = _state.location;
    return _state.location_ok;
}

bool HK_AHRS::get_quaternion(QuaternionT<float> &quat) const
{
    quat = _state.quat;
    return _state.quat_ok;
}

bool HK_AHRS::get_origin(Location &ret) const
{
    ret = _state.origin;
    return _state.origin_ok;
}

bool HK_AHRS::get_velocity_NED(Vector3<float> &vec_m_s) const
{
    vec_m_s = _state.velocity_NED;
    return _state.velocity_NED_ok;
}

bool HK_AHRS::airspeed_estimate(float &airspeed_m_s) const
{
    airspeed_m_s = _state.airspeed;
    return _state.airspeed_ok;
}

bool HK_AHRS::airspeed_estimate_true(float &airspeed_m_s) const
{
    airspeed_m_s = _state.airspeed_true;
    return _state.airspeed_true_ok;
}

bool HK_AHRS::airspeed_vector_true(Vector3<float> &vec_m_s) const
{
    vec_m_s = _state.airspeed_vec;
    return _state.airspeed_vec_ok;
}

bool HK_AHRS::wind_estimate(Vector3<float> &wind_m_s) const
{
    wind_m_s = _state.wind;
    return _state.wind_ok;
}

// ---- live queries

bool HK_AHRS::get_relative_position_NED_origin(Vector3<float> &vec_m) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        Vector2<float> ne;
        float d = 0.0f;
        const bool ok_ne = _ekf->getPosNE(ne);
        const bool ok_d = _ekf->getPosD(d);
        // Written even if one of the two queries failed; the result is true only when both
        // succeeded.
        vec_m = Vector3<float>(ne.x, ne.y, d);
        return ok_ne && ok_d;
    }
    return _dcm.get_relative_position_NED_origin(vec_m);
}

bool HK_AHRS::get_relative_position_NE_origin(Vector2<float> &pos_ne_m) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        return _ekf->getPosNE(pos_ne_m);
    }
    return _dcm.get_relative_position_NE_origin(pos_ne_m);
}

bool HK_AHRS::get_relative_position_D_origin(float &pos_d_m) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        return _ekf->getPosD(pos_d_m);
    }
    return _dcm.get_relative_position_D_origin(pos_d_m);
}

bool HK_AHRS::get_vert_pos_rate_D(float &velocity_m_s) const
{
    if (_active_EKF_type == EKF_TYPE3) {
        velocity_m_s = _ekf->getPosDownDerivative();
        return true;
    }
    return _dcm.get_vert_pos_rate_D(velocity_m_s);
}

bool HK_AHRS::get_hagl(float &hagl_m) const
{
    // The && keeps hagl_m untouched when DCM is active, since it has no height above ground to
    // give.
    return _active_EKF_type == EKF_TYPE3 && _ekf->getHAGL(hagl_m);
}

bool HK_AHRS::use_compass()
{
    return _active_EKF_type == EKF_TYPE3 ? _ekf->use_compass() : _dcm.use_compass();
}

bool HK_AHRS::have_inertial_nav() const
{
    return _active_EKF_type == EKF_TYPE3;
}

// Returns the time and size of the latest horizontal position step, either EKF3's own or a change
// of estimator. The signed difference of the times survives a counter wrap. Example: a switch at
// 5000 ms against a filter reset at 4000 ms reports the switch; a reset at 6000 ms reports the
// filter's step.
uint32_t HK_AHRS::getLastPosNorthEastReset(Vector2<float> &pos_m) const
{
    uint32_t ekf_ms = 0;
    Vector2<float> ekf_delta;
    if (_active_EKF_type == EKF_TYPE3) {
        ekf_ms = _ekf->getLastPosNorthEastReset(ekf_delta);
    }
    // A change of the active estimator steps the position as a reset
    // does; it includes any reset the estimator made while inactive.
    if (_switch_pos_reset_ms != 0 && int32_t(_switch_pos_reset_ms - ekf_ms) >= 0) {
        pos_m = _switch_pos_reset_ne;
        return _switch_pos_reset_ms;
    }
    pos_m = ekf_delta;
    return ekf_ms;
}

void HK_AHRS::check_lane_switch()
{
    if (_active_EKF_type == EKF_TYPE3) {
        _ekf->checkLaneSwitch();
    }
}

// Dropped, not queued, while DCM is active.
void HK_AHRS::request_yaw_reset()
{
    if (_active_EKF_type == EKF_TYPE3) {
        _ekf->requestYawReset();
    }
}

// Passed on even while DCM is active, since EKF3 keeps running in the background.
void HK_AHRS::set_posvelyaw_source_set(uint8_t source_set_idx)
{
    _ekf->setPosVelYawSourceSet(source_set_idx);
}

bool HK_AHRS::airspeed_health_data(float &innovation, float &innovation_variance,
                                   uint32_t &age_ms) const
{
    if (_active_EKF_type != EKF_TYPE3) {
        return false;
    }
    return _ekf->getAirSpdHealthData(innovation, innovation_variance, age_ms);
}

bool HK_AHRS::get_filter_status(uint32_t &status) const
{
    // Asks for the configured type, not the active one, so the status stays readable while the
    // vehicle has fallen back to DCM. get_variances and get_terrain_variance do the same.
    if (ekf_type() != EKF_TYPE3) {
        return false;
    }
    status = _ekf->getFilterStatus();
    return true;
}

bool HK_AHRS::get_variances(float &vel, float &pos, float &hgt, Vector3<float> &mag, float &tas,
                            Vector2<float> &offset) const
{
    if (ekf_type() != EKF_TYPE3) {
        return false;
    }
    return _ekf->getVariances(vel, pos, hgt, mag, tas, offset);
}

bool HK_AHRS::get_terrain_variance(float &terrain) const
{
    // Cleared first, so the caller sees 0 and not an old value when EKF3 is not configured.
    terrain = 0.0f;
    if (ekf_type() != EKF_TYPE3) {
        return false;
    }
    return _ekf->getTerrainVariance(terrain);
}

bool HK_AHRS::resetHeightDatum()
{
    WITH_SEMAPHORE(_rsem);
    // The datum is reset whatever type is configured, but success is reported only when that is
    // EKF3.
    const bool ok = _ekf->resetHeightDatum();
    return ekf_type() == EKF_TYPE3 ? ok : false;
}

// ---- the neighbours' seams and the data access layer's

uint8_t HK_AHRS::ahrs_primary_gyro(uint8_t ins_primary) const
{
    (void)ins_primary;
    // Gives the gyro of the last update_state and ignores the sensors' own choice, so it follows
    // the IMU EKF3 is using.
    return _state.primary_gyro;
}

// Uses the cached origin. On failure alt_cm is left untouched.
bool HK_AHRS::ahrs_origin_alt_cm(int32_t &alt_cm) const
{
    Location origin;
    if (!get_origin(origin)) {
        return false;
    }
    alt_cm = origin.alt;
    return true;
}

void HK_AHRS::vehicle_state(HK_DAL::VehicleState &state) const
{
    state.home = _home;
    state.trim_rad = _trim.get();
    state.trim_matrix = _rotation_vehicle_body_to_autopilot_body;
    state.vehicle_class = _vehicle_class;
    // The raw parameter, which can be 0 while _option still forces EKF3 on.
    state.ekf_type = uint8_t(_ekf_type.get());
    state.armed = armed();
    state.fly_forward = _fly_forward;
    state.airspeed_in_use = false; // no airspeed sensor on this board
    state.takeoff_expected = _takeoff_expected;
    state.touchdown_expected = _touchdown_expected;
    // Without a vehicle object the two flying fields keep whatever the caller put in them.
    if (const HK_Vehicle *vehicle = HK::vehicle()) {
        state.likely_flying = vehicle->get_likely_flying();
        state.likely_flying_since_ms = vehicle->get_likely_flying_time_ms();
    }
}

namespace HK {
// Dereferences the singleton without a check, so an HK_AHRS must have been constructed, and still
// exist, when this is called.
HK_AHRS &ahrs()
{
    return *HK_AHRS::get_singleton();
}
} // namespace HK
