/*
 * Keeps attitude as a rotation matrix that the gyros turn on every update and that slower
 * references pull back into place: gravity and velocity change for roll and pitch, compass or GPS
 * course for yaw. The loop closes across updates, since drift_correction() computes _omega_P,
 * _omega_yaw_P and _omega_I and matrix_update() applies them on the next pass. A matrix that can't
 * be repaired is rebuilt by reset(), while record_failure() stores the time that healthy() tests.
 * Position comes from the last GPS fix, carried forward by velocity, and shares its velocity and
 * wind state with the attitude correction.
 */
#include "estimation/ahrs/HK_AHRS_DCM.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "hal/HK_HAL.hpp"

#include <cfloat>
#include <cmath>

namespace {
// P gain breakpoints, rad/s (50 and 500 deg/s).
constexpr float P_GAIN_LOW_RAD_S = 0.87266463f;
constexpr float P_GAIN_HIGH_RAD_S = 8.726646f;
// Drift integrator gains of the roll/pitch and yaw errors.
constexpr float DRIFT_GAIN_RP = 0.0087f;
constexpr float DRIFT_GAIN_YAW = 0.01f;
// Drift learnt is applied once this much integration time has gathered, s.
constexpr float DRIFT_APPLY_S = 5.0f;
constexpr float FAST_GAIN_FACTOR = 8.0f;
// GPS course as a yaw source, m/s; a reset for a large error above the
// second speed, rad (60 deg); a reset after this long without one, s.
constexpr float GPS_YAW_MIN_SPEED_M_S = 3.0f;
constexpr float GPS_YAW_RESET_SPEED_M_S = 9.0f;
constexpr float GPS_YAW_RESET_ERROR_RAD = 1.047f;
constexpr float GPS_YAW_RESET_DT_S = 20.0f;
// Renormalisation gives up outside these scale factors.
constexpr float RENORM_MIN = 1.0e-6f;
constexpr float RENORM_MAX = 1.0e6f;
// Levelling at reset: a plausible gravity reading, m/s/s, and how many
// samples to wait for one.
constexpr float LEVEL_ACCEL_MIN_M_S2 = 9.0f;
constexpr float LEVEL_ACCEL_MAX_M_S2 = 11.0f;
constexpr float LEVEL_ACCEL_USABLE_M_S2 = 5.0f;
constexpr uint8_t LEVEL_MAX_SAMPLES = 20;
// Compass heading disagreeing with the GPS course, deg; how long the
// compass stays in use after the last consistent heading, ms.
constexpr float COMPASS_GPS_DISAGREE_DEG = 45.0f;
constexpr uint32_t COMPASS_INCONSISTENT_MS = 2000;
constexpr uint32_t LOG_INTERVAL_MS = 100;

float rad_to_deg(float rad)
{
    return rad * (180.0f / HK_PI);
}
} // namespace

float HK_AHRS_DCM::P_gain(float spin_rate_rad_s)
{
    if (spin_rate_rad_s < P_GAIN_LOW_RAD_S) {
        return 1.0f;
    }
    if (spin_rate_rad_s > P_GAIN_HIGH_RAD_S) {
        return 10.0f;
    }
    // Joins both ends without a step: 250 deg/s is 4.363 rad/s, and 4.363 / 0.8727 gives a gain of
    // 5, between 1 at 50 deg/s and 10 at 500 deg/s.
    return spin_rate_rad_s / P_GAIN_LOW_RAD_S;
}

float HK_AHRS_DCM::yaw_gain() const
{
    const float accel_xy = Vector2<float>(_accel_ef.x, _accel_ef.y).length();
    // Horizontal acceleration lowers trust in the yaw reference: 0 m/s/s gives 0.9, 2 gives 0.5
    // and 4 gives 0.1, which meets the constant used beyond that. The value of _accel_ef is the
    // one left by the previous update, as yaw is corrected before it is refreshed.
    if (accel_xy <= 4.0f) {
        return 0.2f * (4.5f - accel_xy);
    }
    return 0.1f;
}

bool HK_AHRS_DCM::use_fast_gains() const
{
    // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps. Every
    // reset() restarts this window, but arming ends it at once.
    return !_ahrs.armed() && (HK_HAL::millis() - _last_startup_ms) < FAST_GAIN_MS;
}

void HK_AHRS_DCM::record_failure()
{
    _last_failure_ms = HK_HAL::millis();
    if (_last_failure_ms == 0) {
        _last_failure_ms = 1; // 0 means "never"
    }
}

// Runs on each update because the gains are parameters that can change at run time. A gain of zero
// would cut the feedback and let the attitude drift with the gyros.
void HK_AHRS_DCM::raise_gains()
{
    if (_ahrs._kp.get() < MIN_GAIN) {
        _ahrs._kp.set(MIN_GAIN);
    }
    if (_ahrs._kp_yaw.get() < MIN_GAIN) {
        _ahrs._kp_yaw.set(MIN_GAIN);
    }
}

void HK_AHRS_DCM::update()
{
    raise_gains();
    const float dt = _sensors.ins_set().loop_delta_t_s;
    // A step this long is not integrated. The acceleration sums are dropped with their time, since
    // they would no longer cover the interval they claim, and matrix and angles keep their last
    // values.
    if (dt > MAX_DT_S) {
        for (Vector3<float> &s : _ra_sum) {
            s.zero();
        }
        _ra_deltat_s = 0.0f;
        return;
    }
    // The order matters: the drift step projects accelerations through the matrix, so it needs the
    // rotated and renormalised one, and the check comes last so that no angles are extracted from
    // a broken matrix.
    matrix_update();
    normalize();
    drift_correction(dt);
    check_matrix();

    // _dcm_matrix follows the autopilot's own axes. The product adds the mounting rotation to the
    // vehicle body, and the published angles come from that product.
    _body_dcm_matrix = _dcm_matrix * _ahrs.get_rotation_vehicle_body_to_autopilot_body();
    _body_dcm_matrix.to_euler(&_roll, &_pitch, &_yaw);
    _cos_yaw = cosf(_yaw);
    _sin_yaw = sinf(_yaw);

    backup_attitude();
    Location origin;
    if (_ahrs.get_origin(origin)) {
        _last_origin = origin;
    } else {
        // Zero marks "no origin", which makes get_origin() fall back to home.
        _last_origin.zero();
    }
    log_dcm();
}

void HK_AHRS_DCM::backup_attitude()
{
    if (hal.util == nullptr) {
        return;
    }
    hal.util->persistent_data.roll_rad = _roll;
    hal.util->persistent_data.pitch_rad = _pitch;
    hal.util->persistent_data.yaw_rad = _yaw;
}

void HK_AHRS_DCM::log_dcm()
{
    const uint32_t now_ms = HK_HAL::millis();
    if (now_ms - _last_log_ms < LOG_INTERVAL_MS) {
        return;
    }
    // Stamped before the logger is looked up, so a missing logger is also retried only at the
    // logging interval.
    _last_log_ms = now_ms;
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    logger->WriteStreaming("DCM", "TimeUS,Roll,Pitch,Yaw", "sddd", "F000", "Qfff",
                           HK_HAL::micros64(), double(rad_to_deg(_roll)),
                           double(rad_to_deg(_pitch)), double(wrap_360(rad_to_deg(_yaw))));
}

void HK_AHRS_DCM::matrix_update()
{
    const HK_AHRS_Sensors::ImuSet set = _sensors.ins_set();
    const HK_AHRS_Sensors::Imu gyro = _sensors.ins(set.primary_gyro);
    if (gyro.delta_angle_ok && gyro.delta_angle_dt_s > 0.0f) {
        // Dividing the delta angle by its own time gives the mean rate over the sample. Learnt
        // drift is added here, the proportional terms only in the rotation below, so they steer
        // the matrix without entering _omega.
        _omega = gyro.delta_angle_rad / gyro.delta_angle_dt_s + _omega_I;
        _dcm_matrix.rotate((_omega + _omega_P + _omega_yaw_P) * gyro.delta_angle_dt_s);
    }
    // Replaces the mean rate with the latest gyro reading plus drift. This is the rate
    // get_results() reports and the spin rate the gain choices use, and it is refreshed even when
    // no delta angle was usable.
    _omega = gyro.gyro_rad_s + _omega_I;
}

bool HK_AHRS_DCM::renorm(const Vector3<float> &a, Vector3<float> &result)
{
    const float renorm_val = 1.0f / a.length();
    // Written as a negated range so that NaN fails too. A zero-length row gives an infinite scale
    // and is refused, leaving result untouched.
    if (!(renorm_val < RENORM_MAX && renorm_val > RENORM_MIN)) {
        return false;
    }
    result = a * renorm_val;
    return true;
}

void HK_AHRS_DCM::normalize()
{
    // The dot product of two rows is zero when they are perpendicular. Half of any error is taken
    // from each row: for 0.02, each gives up 0.01 of the other. Both new rows are computed from
    // the old ones before either is stored, and the third is their cross product.
    const float error = _dcm_matrix.a * _dcm_matrix.b;
    const Vector3<float> t0 = _dcm_matrix.a - _dcm_matrix.b * (0.5f * error);
    const Vector3<float> t1 = _dcm_matrix.b - _dcm_matrix.a * (0.5f * error);
    const Vector3<float> t2 = t0 % t1;
    // Evaluation stops at the first row that fails, leaving the matrix part old and part new,
    // which is why the failure path rebuilds it completely.
    if (!renorm(t0, _dcm_matrix.a) || !renorm(t1, _dcm_matrix.b) || !renorm(t2, _dcm_matrix.c)) {
        record_failure();
        reset(true);
    }
}

void HK_AHRS_DCM::check_matrix()
{
    if (_dcm_matrix.is_nan()) {
        reset(true);
        return;
    }
    // This element is minus the sine of pitch, so a value at or beyond 1 in size has no usable
    // angle. Rounding can push it there near vertical, and renormalising is tried before a full
    // reset.
    if (!(_dcm_matrix.c.x < 1.0f && _dcm_matrix.c.x > -1.0f)) {
        normalize();
        if (_dcm_matrix.is_nan() || fabsf(_dcm_matrix.c.x) > 10.0f) {
            reset(true);
        }
    }
}

// Swaps in the new vector and hands back the one from the previous correction, pairing
// acceleration with a GPS velocity that arrives late. Call it once per correction and instance, as
// each call shifts the buffer. A zero entry means nothing is stored yet, so the current vector is
// used.
Vector3<float> HK_AHRS_DCM::ra_delayed(uint8_t instance, const Vector3<float> &ra)
{
    const Vector3<float> ret = _ra_delay_buffer[instance];
    _ra_delay_buffer[instance] = ra;
    if (ret.is_zero()) {
        return ra;
    }
    return ret;
}

// Sets _omega_yaw_P.z and feeds the z drift sum from one yaw source at a time, the compass when
// use_compass() accepts it, otherwise GPS course in forward flight. Only a new reading counts, so
// one sample is not integrated twice.
void HK_AHRS_DCM::drift_correction_yaw()
{
    const HK_AHRS_Sensors::CompassSet cset = _sensors.compass_set();
    if (cset.calibrating) {
        return;
    }
    bool new_value = false;
    float yaw_error = 0.0f;
    float yaw_deltat_s = 0.0f;
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());

    if (use_compass()) {
        const HK_AHRS_Sensors::Compass compass = _sensors.compass(cset.primary);
        if (compass.last_update_us != _compass_last_update_us) {
            yaw_deltat_s = float(compass.last_update_us - _compass_last_update_us) * 1.0e-6f;
            _compass_last_update_us = compass.last_update_us;
            // The first heading is written straight into the matrix, because feedback alone would
            // take long to turn out a large starting error. Roll and pitch are kept.
            if (!_have_initial_yaw && _sensors.compass_read()) {
                const float heading = _sensors.compass_heading_rad(_dcm_matrix);
                _dcm_matrix.from_euler(_roll, _pitch, heading);
                _omega_yaw_P.zero();
                _have_initial_yaw = true;
            }
            new_value = true;
            yaw_error = yaw_error_compass(compass);
            // Keeps the GPS timer current while the compass leads. Otherwise a later switch to GPS
            // course would see a gap above 20 s and force a yaw reset.
            _gps_last_update_ms = gps.last_fix_ms;
        }
    } else if (_ahrs.get_fly_forward() && have_gps()) {
        if (gps.last_fix_ms != _gps_last_update_ms &&
            gps.ground_speed_m_s >= GPS_YAW_MIN_SPEED_M_S) {
            yaw_deltat_s = float(gps.last_fix_ms - _gps_last_update_ms) * 1.0e-3f;
            _gps_last_update_ms = gps.last_fix_ms;
            new_value = true;
            const float course_rad = gps.ground_course_deg * (HK_PI / 180.0f);
            const float yaw_error_rad = wrap_PI(course_rad - _yaw);
            // The sine keeps the sign and bounds the correction: an error of 30 deg gives 0.5.
            yaw_error = sinf(yaw_error_rad);
            // At 10 m/s, a course of 90 deg against a yaw of 20 deg is an error of 1.22 rad, above
            // 1.047, so yaw jumps to the course. At 5 m/s the same error is only fed back, as
            // 0.94. After a jump the error is zero, since the matrix already matches.
            if (!_have_initial_yaw || yaw_deltat_s > GPS_YAW_RESET_DT_S ||
                (gps.ground_speed_m_s >= GPS_YAW_RESET_SPEED_M_S &&
                 fabsf(yaw_error_rad) >= GPS_YAW_RESET_ERROR_RAD)) {
                _dcm_matrix.from_euler(_roll, _pitch, course_rad);
                _omega_yaw_P.zero();
                _have_initial_yaw = true;
                yaw_error = 0.0f;
            }
        }
    }

    if (!new_value) {
        // Without a new reading the last correction fades, halving in about 23 updates, so an old
        // error does not keep turning the matrix.
        _omega_yaw_P *= 0.97f;
        return;
    }
    // Projects the error about the vertical onto the body z axis: full strength when level, none
    // when lying on a side.
    const float error_z = _dcm_matrix.c.z * yaw_error;
    const float spin_rate = _omega.length();
    _omega_yaw_P.z = error_z * P_gain(spin_rate) * _ahrs._kp_yaw.get() * yaw_gain();
    if (use_fast_gains()) {
        _omega_yaw_P.z *= FAST_GAIN_FACTOR;
    }
    // Long gaps and fast spins are kept out of the drift sum, where their errors would be learnt
    // as gyro bias. The proportional term above still acts.
    if (yaw_deltat_s < 2.0f && spin_rate < SPIN_RATE_LIMIT_RAD_S) {
        _omega_I_sum.z += error_z * DRIFT_GAIN_YAW * yaw_deltat_s;
    }
    _error_yaw = 0.8f * _error_yaw + 0.2f * fabsf(yaw_error);
}

// Returns the sine of the heading error. The field is turned to earth axes and cut to its
// horizontal part, so its strength drops out. With no declination and a yaw estimate 10 deg too
// high, the field appears at +10 deg and the result is -0.17, which turns yaw back. A vanishing
// horizontal field gives 0.
float HK_AHRS_DCM::yaw_error_compass(const HK_AHRS_Sensors::Compass &compass)
{
    Vector2<float> rb = _dcm_matrix.mulXY(compass.field_mgauss);
    if (rb.length() < FLT_EPSILON) {
        return 0.0f;
    }
    rb.normalize();
    if (rb.is_inf()) {
        return 0.0f;
    }
    const float declination = _sensors.compass_set().declination_rad;
    if (!is_equal(declination, _last_declination_rad)) {
        _last_declination_rad = declination;
        _mag_earth = Vector2<float>(cosf(declination), sinf(declination));
    }
    return rb % _mag_earth;
}

// Compares measured acceleration with what gravity and velocity change predict, and turns the
// angle between them into roll and pitch corrections. Most calls only add to _ra_sum and
// _ra_deltat_s and return early; a correction happens on a new GPS fix, or after MAX_DT_S of
// gathered time without a good one.
void HK_AHRS_DCM::drift_correction(float dt_s)
{
    drift_correction_yaw();

    const HK_AHRS_Sensors::ImuSet set = _sensors.ins_set();
    const uint8_t accel_count =
        set.accel_count < HK_AHRS_Sensors::MAX_IMUS ? set.accel_count : HK_AHRS_Sensors::MAX_IMUS;
    HK_AHRS_Sensors::Imu imu[HK_AHRS_Sensors::MAX_IMUS];
    for (uint8_t i = 0; i < accel_count; i++) {
        imu[i] = _sensors.ins(i);
        if (imu[i].use_accel && imu[i].delta_velocity_ok && imu[i].delta_velocity_dt_s > 0.0f) {
            const Vector3<float> accel = imu[i].delta_velocity_m_s / imu[i].delta_velocity_dt_s;
            // Rotated to earth axes sample by sample, so that turning during the interval does not
            // smear the sum.
            _ra_sum[i] += (_dcm_matrix * accel) * imu[i].delta_velocity_dt_s;
        }
    }
    const HK_AHRS_Sensors::Imu primary_accel = _sensors.ins(set.primary_accel);
    _accel_ef = _dcm_matrix * primary_accel.accel_m_s2;
    _ra_deltat_s += dt_s;

    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    const uint32_t now_ms = HK_HAL::millis();
    Vector3<float> velocity;
    uint32_t last_correction_time_ms;
    if (have_gps() && gps.status >= HK_AHRS_Sensors::GPS_FIX_3D &&
        gps.num_sats >= uint8_t(_ahrs._gps_minsats.get())) {
        if (gps.last_fix_ms == _ra_sum_start_ms) {
            return; // no new fix
        }
        velocity = gps.velocity_ned_m_s;
        // On regaining GPS the old velocity was an estimate. Replacing it stops the jump between
        // the two from reading as an acceleration.
        if (!_have_gps_lock) {
            _last_velocity = velocity;
        }
        _have_gps_lock = true;
        // Velocity relative to the air, turned into body axes; the forward part becomes the
        // airspeed used for dead reckoning once GPS is lost, with negative values cut to zero.
        const Vector3<float> air = _body_dcm_matrix.mul_transpose(velocity - _wind);
        _last_airspeed_m_s = air.x > 0.0f ? air.x : 0.0f;
        last_correction_time_ms = gps.last_fix_ms;
    } else {
        if (_ra_deltat_s < MAX_DT_S) {
            return; // keep accumulating
        }
        float airspeed = _last_airspeed_m_s;
        (void)airspeed_estimate(airspeed); // a healthy sensor's reading, when there is one
        if (_sensors.have_airspeed()) {
            _last_airspeed_m_s = airspeed;
        }
        velocity = _dcm_matrix.colx() * _last_airspeed_m_s + _wind;
        last_correction_time_ms = now_ms;
        _have_gps_lock = false;
    }

    // A 2D fix is enough here, although the velocity above asks for a 3D one. Each fix re-anchors
    // the position and clears the offsets; without GPS they grow, 10 m/s north over 0.2 s adding 2
    // m.
    if (have_gps()) {
        _last_lat = gps.location.lat;
        _last_lng = gps.location.lng;
        _last_pos_ms = now_ms;
        _position_offset_north_m = 0.0f;
        _position_offset_east_m = 0.0f;
        _have_position = true;
    } else {
        _position_offset_north_m += velocity.x * _ra_deltat_s;
        _position_offset_east_m += velocity.y * _ra_deltat_s;
    }

    // A velocity change needs two readings, so the first one only becomes the reference.
    if (_ra_sum_start_ms == 0) {
        _ra_sum_start_ms = last_correction_time_ms;
        _last_velocity = velocity;
        return;
    }

    // What a resting accelerometer reads in NED axes, in units of gravity: -1 on the down axis.
    Vector3<float> GA_e(0.0f, 0.0f, -1.0f);
    if (_ra_deltat_s <= 0.0f) {
        return;
    }
    const float ra_scale = 1.0f / (_ra_deltat_s * HK_GRAVITY_MSS);
    bool using_gps_corrections = false;
    if (_have_gps_lock || _ahrs.get_fly_forward()) {
        const float v_scale = _ahrs._gps_gain.get() * ra_scale;
        // With a gain of 1, gaining 0.98 m/s northward in 0.2 s is 4.9 m/s/s or about 0.5 g, so
        // the expected direction becomes (0.5, 0, -1) before it is normalised.
        GA_e += (velocity - _last_velocity) * v_scale;
        GA_e.normalize();
        if (GA_e.is_inf()) {
            record_failure();
            return;
        }
        using_gps_corrections = true;
    }

    int8_t besti = -1;
    float best_error = 0.0f;
    Vector3<float> error[HK_AHRS_Sensors::MAX_IMUS];
    float error_dirn[HK_AHRS_Sensors::MAX_IMUS] = {};
    for (uint8_t i = 0; i < accel_count; i++) {
        if (!imu[i].use_accel) {
            continue;
        }
        // Turns a sum in m/s into a mean in units of gravity. Doing so before the delay lets
        // intervals of different length be exchanged through the buffer.
        _ra_sum[i] *= ra_scale;
        Vector3<float> GA_b = using_gps_corrections ? ra_delayed(i, _ra_sum[i]) : _ra_sum[i];
        if (GA_b.is_zero()) {
            continue;
        }
        GA_b.normalize();
        if (GA_b.is_inf() || GA_b.is_nan()) {
            continue;
        }
        // For unit vectors the cross product is the axis to turn about, with the sine of the angle
        // as its length. The accelerometer with the shortest one wins.
        error[i] = GA_b % GA_e;
        error_dirn[i] = GA_b * GA_e;
        const float error_length = error[i].length();
        if (besti == -1 || error_length < best_error) {
            besti = int8_t(i);
            best_error = error_length;
        }
        // A cross product is also short for nearly opposite vectors. The negative dot product
        // exposes that case, and an error of 1 lets another accelerometer take over.
        if (error_dirn[besti] < 0.0f) {
            best_error = 1.0f;
        }
    }
    if (besti == -1) {
        record_failure();
        return;
    }
    _active_accel_instance = uint8_t(besti);
    Vector3<float> err = error[besti];

    if (use_compass()) {
        // With a compass in use, acceleration gets little say in heading: nothing when level, half
        // at 30 deg of bank, and nothing at all without GPS or with a gain other than 1.
        err.z *= (have_gps() && is_equal(_ahrs._gps_gain.get(), 1.0f)) ? sinf(fabsf(_roll)) : 0.0f;
    }
    const HK_AHRS_Sensors::Imu primary_gyro = _sensors.ins(set.primary_gyro);
    if (set.primary_gyro < HK_AHRS_Sensors::MAX_IMUS &&
        set.primary_accel < HK_AHRS_Sensors::MAX_IMUS && primary_gyro.gyro_healthy &&
        primary_accel.accel_healthy) {
        // The transpose takes the error from earth to body axes, where the gyro rates it will be
        // added to live. With an unhealthy primary sensor the error is zero instead, so the gyros
        // run without roll and pitch correction.
        err = _dcm_matrix.mul_transpose(err);
    } else {
        err.zero();
    }
    if (err.is_nan() || err.is_inf()) {
        check_matrix();
        record_failure();
        return;
    }
    _error_rp = 0.8f * _error_rp + 0.2f * best_error;

    const float spin_rate = _omega.length();
    _omega_P = err * (P_gain(spin_rate) * _ahrs._kp.get());
    if (use_fast_gains()) {
        _omega_P *= FAST_GAIN_FACTOR;
    }
    if (_ahrs.get_fly_forward() && gps.status >= HK_AHRS_Sensors::GPS_FIX_2D &&
        gps.ground_speed_m_s < GPS_YAW_MIN_SPEED_M_S && primary_accel.accel_m_s2.x >= 7.0f &&
        _pitch > -0.5235988f && _pitch < 0.5235988f) {
        _omega_P *= 0.5f; // accelerating at low speed: the GPS lags the acceleration
    }

    if (spin_rate < SPIN_RATE_LIMIT_RAD_S) {
        _omega_I_sum += err * (DRIFT_GAIN_RP * _ra_deltat_s);
        _omega_I_sum_time_s += _ra_deltat_s;
    }
    if (_omega_I_sum_time_s >= DRIFT_APPLY_S) {
        // Bounds how fast drift may change: after 5 s, each axis moves by at most five times the
        // per-second limit. The z sum also contains what the yaw correction added.
        const float change_limit = MAX_DRIFT_RATE_RAD_S2 * _omega_I_sum_time_s;
        _omega_I_sum.x = HK_CONSTRAIN_FLOAT(_omega_I_sum.x, -change_limit, change_limit);
        _omega_I_sum.y = HK_CONSTRAIN_FLOAT(_omega_I_sum.y, -change_limit, change_limit);
        _omega_I_sum.z = HK_CONSTRAIN_FLOAT(_omega_I_sum.z, -change_limit, change_limit);
        _omega_I += _omega_I_sum;
        _omega_I_sum.zero();
        _omega_I_sum_time_s = 0.0f;
    }

    // Starts the next interval. Sums, time, start stamp and reference velocity have to change
    // together, or the next velocity change would be divided by the wrong time.
    for (Vector3<float> &s : _ra_sum) {
        s.zero();
    }
    _ra_deltat_s = 0.0f;
    _ra_sum_start_ms = last_correction_time_ms;
    _last_velocity = velocity;
}

bool HK_AHRS_DCM::restore_watchdog_attitude()
{
    // The uptime test confines this to startup, so a reset() later in the same run recovers from
    // current angles and not from those saved before the watchdog fired.
    if (hal.util == nullptr || !hal.util->was_watchdog_reset() ||
        HK_HAL::millis() >= WATCHDOG_RESTORE_MS) {
        return false;
    }
    const HK_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
    _roll = pd.roll_rad;
    _pitch = pd.pitch_rad;
    _yaw = pd.yaw_rad;
    _dcm_matrix.from_euler(_roll, _pitch, _yaw);
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, RESTORED_ATTITUDE_TEXT,
                                 double(rad_to_deg(_roll)), double(rad_to_deg(_pitch)),
                                 double(rad_to_deg(_yaw)));
    return true;
}

// Blocks while it waits for samples, up to LEVEL_MAX_SAMPLES of them. After that a reading outside
// the plausible band is still used if it exceeds 5 m/s/s; below that, level is assumed.
void HK_AHRS_DCM::level_from_accel()
{
    const uint8_t primary = _sensors.ins_set().primary_accel;
    Vector3<float> accel = _sensors.ins(primary).accel_m_s2;
    for (uint8_t n = 0; n < LEVEL_MAX_SAMPLES && (accel.length() < LEVEL_ACCEL_MIN_M_S2 ||
                                                  accel.length() > LEVEL_ACCEL_MAX_M_S2);
         n++) {
        _sensors.ins_wait_for_sample();
        _sensors.ins_update();
        accel = _sensors.ins(_sensors.ins_set().primary_accel).accel_m_s2;
    }
    if (accel.length() > LEVEL_ACCEL_USABLE_M_S2) {
        // At rest the sensor reads upward force: nose up by 30 deg gives x = 4.9 and z = -8.5, and
        // atan2 returns 30 deg. Gravity says nothing about heading, so yaw starts at zero.
        _pitch = atan2f(accel.x, sqrtf(accel.y * accel.y + accel.z * accel.z));
        _roll = atan2f(-accel.y, -accel.z);
    } else {
        _roll = 0.0f;
        _pitch = 0.0f;
    }
    _yaw = 0.0f;
    _dcm_matrix.from_euler(_roll, _pitch, 0.0f);
}

// Tries the sources in order: angles saved across a watchdog reset, then the last angles if wanted
// and not NaN, then levelling by accelerometer. The old angles are usable since update() extracts
// them only after the matrix has been checked.
void HK_AHRS_DCM::reset(bool recover_eulers)
{
    _omega_I.zero();
    _omega_P.zero();
    _omega_yaw_P.zero();
    _omega.zero();
    if (!restore_watchdog_attitude()) {
        if (recover_eulers && !std::isnan(_roll) && !std::isnan(_pitch) && !std::isnan(_yaw)) {
            _dcm_matrix.from_euler(_roll, _pitch, _yaw);
        } else {
            level_from_accel();
        }
    }
    _cos_yaw = cosf(_yaw);
    _sin_yaw = sinf(_yaw);
    _last_startup_ms = HK_HAL::millis();
}

void HK_AHRS_DCM::reset_gyro_drift()
{
    _omega_I.zero();
    // The drift still being gathered goes too, otherwise it would be applied at the next 5 s mark.
    _omega_I_sum.zero();
    _omega_I_sum_time_s = 0.0f;
}

void HK_AHRS_DCM::get_results(Estimates &results)
{
    results.roll_rad = _roll;
    results.pitch_rad = _pitch;
    results.yaw_rad = _yaw;
    results.dcm_matrix = _body_dcm_matrix;
    results.gyro_estimate_rad_s = _omega;
    results.gyro_drift_rad_s = _omega_I;
    results.accel_ef_m_s2 = _accel_ef;
    results.location_valid = get_location(results.location);
}

bool HK_AHRS_DCM::pre_arm_check(bool requires_position, char *failure_msg,
                                uint8_t failure_msg_len) const
{
    (void)requires_position;
    if (!healthy()) {
        HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "Not healthy");
        return false;
    }
    return true;
}

bool HK_AHRS_DCM::healthy() const
{
    return _last_failure_ms == 0 || HK_HAL::millis() - _last_failure_ms > FAILURE_HOLD_MS;
}

bool HK_AHRS_DCM::yaw_source_available() const
{
    return _sensors.compass_set().use_for_yaw;
}

bool HK_AHRS_DCM::have_gps() const
{
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    return gps.status >= HK_AHRS_Sensors::GPS_FIX_2D && _ahrs._gps_use.get() != 0;
}

// Records the time of the last agreement as it decides. The GPS course can only challenge the
// compass in forward flight at 3 m/s or more, as a slow or sideways vehicle need not point along
// its course.
bool HK_AHRS_DCM::use_compass()
{
    if (!_sensors.compass_set().use_for_yaw) {
        return false;
    }
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    if (!_ahrs.get_fly_forward() || !have_gps() || gps.ground_speed_m_s < GPS_YAW_MIN_SPEED_M_S) {
        return true;
    }
    const uint32_t now_ms = HK_HAL::millis();
    // At 10 m/s over ground, a wind of 9 m/s could explain a large crab angle and the compass is
    // kept. With 5 m/s it could not, and the compass lasts only 2 s past its last agreement.
    if (fabsf(wrap_180(rad_to_deg(_yaw) - gps.ground_course_deg)) > COMPASS_GPS_DISAGREE_DEG &&
        _wind.length() < gps.ground_speed_m_s * 0.8f) {
        // The compass disagrees with a course that wind cannot explain.
        return now_ms - _last_consistent_heading_ms <= COMPASS_INCONSISTENT_MS;
    }
    _last_consistent_heading_ms = now_ms;
    return true;
}

// Writes loc even when it returns false, which happens until a first GPS position has been stored.
bool HK_AHRS_DCM::get_location(Location &loc) const
{
    loc.lat = _last_lat;
    loc.lng = _last_lng;
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    // The barometer measures height above its calibration point, which home
    // stands for once set; before that only the GPS knows the altitude, and
    // home itself is taken from this location.
    if ((_ahrs._gps_use.get() == 2 || !_ahrs.home_is_set()) &&
        gps.status >= HK_AHRS_Sensors::GPS_FIX_3D) {
        loc.alt = gps.location.alt;
    } else {
        const HK_AHRS_Sensors::Baro baro = _sensors.baro(_sensors.baro_primary());
        // Location altitudes are in centimetres: 12.34 m on the barometer adds 1234 to the
        // altitude of home.
        loc.alt = int32_t(baro.altitude_m * 100.0f) + _ahrs.get_home().alt;
    }
    loc.relative_alt = 0;
    loc.terrain_alt = 0;
    loc.offset(_position_offset_north_m, _position_offset_east_m);
    if (_have_position) {
        float age_s = float(HK_HAL::millis() - _last_pos_ms) * 0.001f;
        // The cap limits extrapolation from an old fix, since without GPS the offsets above
        // already carry the movement. At 20 m/s, an age of 0.2 s plus a lag of 0.2 s moves the
        // position 8 m.
        age_s = age_s < 0.0f ? 0.0f : (age_s > 0.5f ? 0.5f : age_s);
        const float dt_s = age_s + (gps.lag_ok ? gps.lag_s : 0.0f);
        loc.offset(_last_velocity.x * dt_s, _last_velocity.y * dt_s);
    }
    return _have_position;
}

bool HK_AHRS_DCM::wind_estimate(Vector3<float> &wind_m_s) const
{
    wind_m_s = _wind;
    return true;
}

bool HK_AHRS_DCM::airspeed_estimate(float &airspeed_m_s) const
{
    return airspeed_estimate(0, airspeed_m_s);
}

// The output is written whatever the return value, and groundspeed_vector() relies on that for its
// last fallback.
bool HK_AHRS_DCM::airspeed_estimate(uint8_t index, float &airspeed_m_s) const
{
    (void)index; // no airspeed sensor on this board
    airspeed_m_s = _last_airspeed_m_s;
    const bool ret = _ahrs.wind_estimation_enabled() && have_gps();
    if (ret && _ahrs._wind_max.get() > 0) {
        const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
        if (gps.status >= HK_AHRS_Sensors::GPS_FIX_2D) {
            const float eas2tas = _sensors.baro_eas2tas();
            const float wind_max = float(_ahrs._wind_max.get());
            // Airspeed can differ from ground speed by no more than the wind. At 20 m/s over
            // ground with a limit of 5, an estimate of 30 is cut to 25; the limit applies to true
            // airspeed, so the value is converted and then converted back.
            const float tas =
                HK_CONSTRAIN_FLOAT(airspeed_m_s * eas2tas, gps.ground_speed_m_s - wind_max,
                                   gps.ground_speed_m_s + wind_max);
            airspeed_m_s = tas / eas2tas;
        }
    }
    return ret;
}

// Blends two sources when both exist: slow changes from GPS through _lp, quick ones from airspeed
// and heading through _hp. Each such call advances the filter, so the result depends on how often
// it is called.
Vector2<float> HK_AHRS_DCM::groundspeed_vector()
{
    float airspeed = 0.0f;
    const bool got_airspeed = airspeed_estimate(airspeed);
    const float tas = airspeed * _sensors.baro_eas2tas();
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    const bool got_gps = gps.status >= HK_AHRS_Sensors::GPS_FIX_2D;
    Vector2<float> ads;
    if (got_airspeed) {
        ads = Vector2<float>(_cos_yaw, _sin_yaw) * tas + Vector2<float>(_wind.x, _wind.y);
    }
    Vector2<float> gnd;
    if (got_gps) {
        const float course_rad = gps.ground_course_deg * (HK_PI / 180.0f);
        gnd = Vector2<float>(cosf(course_rad), sinf(course_rad)) * gps.ground_speed_m_s;
    }
    if (got_airspeed && got_gps) {
        const float beta = _ahrs._beta.get();
        _lp = gnd * beta + _lp * (1.0f - beta);
        // Adds only the change in the airspeed vector since the last call, and the stored part
        // decays, so a steady wind error dies out. With beta at 1 the result is the GPS vector
        // plus that latest change.
        _hp = (ads - _lastGndVelADS) + _hp * (1.0f - beta);
        _lastGndVelADS = ads;
        return _hp + _lp;
    }
    if (got_airspeed) {
        return ads;
    }
    if (got_gps) {
        return gnd;
    }
    if (airspeed > 0.0f) {
        return Vector2<float>(_cos_yaw, _sin_yaw) * airspeed + Vector2<float>(_wind.x, _wind.y);
    }
    return Vector2<float>();
}

bool HK_AHRS_DCM::get_velocity_NED(Vector3<float> &vec_m_s) const
{
    const HK_AHRS_Sensors::Gps gps = _sensors.gps(_sensors.gps_primary());
    if (gps.status < HK_AHRS_Sensors::GPS_FIX_3D) {
        return false;
    }
    vec_m_s = gps.velocity_ned_m_s;
    return true;
}

bool HK_AHRS_DCM::get_vert_pos_rate_D(float &velocity_m_s) const
{
    Vector3<float> vel;
    if (get_velocity_NED(vel)) {
        velocity_m_s = vel.z;
        return true;
    }
    if (_sensors.baro(_sensors.baro_primary()).healthy) {
        // Climb is positive upwards and D points down, hence the sign: climbing at 2 m/s returns
        // -2.
        velocity_m_s = -_sensors.baro_climb_rate_m_s();
        return true;
    }
    return false;
}

bool HK_AHRS_DCM::get_origin(Location &ret) const
{
    ret = _last_origin;
    // An all-zero location counts as unset, both for the cached origin and for home.
    if (ret.is_zero()) {
        ret = _ahrs.get_home();
    }
    return !ret.is_zero();
}

// Needs both an origin and a position, and leaves vec_m unchanged if either is absent. The NE and
// D variants below take their parts from this result and fail with it.
bool HK_AHRS_DCM::get_relative_position_NED_origin(Vector3<float> &vec_m) const
{
    Location origin;
    Location loc;
    if (!get_origin(origin) || !get_location(loc)) {
        return false;
    }
    vec_m = origin.get_distance_NED(loc);
    return true;
}

bool HK_AHRS_DCM::get_relative_position_NE_origin(Vector2<float> &pos_ne_m) const
{
    Vector3<float> ned;
    if (!get_relative_position_NED_origin(ned)) {
        return false;
    }
    pos_ne_m = Vector2<float>(ned.x, ned.y);
    return true;
}

bool HK_AHRS_DCM::get_relative_position_D_origin(float &pos_d_m) const
{
    Vector3<float> ned;
    if (!get_relative_position_NED_origin(ned)) {
        return false;
    }
    pos_d_m = ned.z;
    return true;
}

bool HK_AHRS_DCM::get_quaternion(QuaternionT<float> &quat) const
{
    // Built from _dcm_matrix, the autopilot's axes, whereas get_results() hands out the vehicle
    // body matrix; the two differ by the mounting rotation.
    quat.from_rotation_matrix(_dcm_matrix);
    return true;
}

void HK_AHRS_DCM::get_control_limits(float &ekf_gnd_spd_limit, float &control_scale_xy) const
{
    // Fixed values that do not depend on the state of the estimate.
    ekf_gnd_spd_limit = 50.0f;
    control_scale_xy = 0.5f;
}
