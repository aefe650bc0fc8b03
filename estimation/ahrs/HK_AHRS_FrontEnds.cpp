/*
 * Answers the estimators' sensor queries by copying the front ends' readings into plain structs,
 * some for a whole sensor kind and some for one instance. The inertial sensors and barometers are
 * references and are called directly. The rest are pointers that stay null until a setter fills
 * them, so each is tested before use, and a null one yields a default struct, zero or false.
 * Nothing is cached here, so two queries may see different samples if ins_update() or
 * compass_read() runs between them.
 */
#include "estimation/ahrs/HK_AHRS_FrontEnds.hpp"

#include "sensors/baro/HK_Baro.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "sensors/wheelencoder/HK_WheelEncoder.hpp"

HK_AHRS_Sensors::ImuSet HK_AHRS_FrontEnds::ins_set() const
{
    ImuSet s;
    s.gyro_count = _ins.get_gyro_count();
    s.accel_count = _ins.get_accel_count();
    s.primary_gyro = _ins.get_primary_gyro();
    s.primary_accel = _ins.get_primary_accel();
    s.loop_rate_hz = _ins.get_loop_rate_hz();
    s.loop_delta_t_s = _ins.get_delta_time();
    s.last_update_us = _ins.get_last_update_usec();
    return s;
}

HK_AHRS_Sensors::Imu HK_AHRS_FrontEnds::ins(uint8_t i) const
{
    Imu m;
    // An index at or past MAX_IMUS gets the default Imu, and the front end is not asked.
    if (i >= MAX_IMUS) {
        return m;
    }
    m.gyro_rad_s = _ins.get_gyro(i);
    m.accel_m_s2 = _ins.get_accel(i);
    // The call fills in the angle and the time it spans, and its return value becomes
    // delta_angle_ok. Readers must test that flag before using the pair; the delta velocity below
    // works the same way.
    m.delta_angle_ok = _ins.get_delta_angle(i, m.delta_angle_rad, m.delta_angle_dt_s);
    m.delta_velocity_ok = _ins.get_delta_velocity(i, m.delta_velocity_m_s, m.delta_velocity_dt_s);
    m.gyro_healthy = _ins.get_gyro_health(i);
    m.accel_healthy = _ins.get_accel_health(i);
    m.use_gyro = _ins.use_gyro(i);
    m.use_accel = _ins.use_accel(i);
    m.pos_offset_m = _ins.get_imu_pos_offset(i);
    return m;
}

void HK_AHRS_FrontEnds::ins_update()
{
    _ins.update();
}

void HK_AHRS_FrontEnds::ins_wait_for_sample()
{
    _ins.wait_for_sample();
}

void HK_AHRS_FrontEnds::ins_set_board_orientation(Rotation r)
{
    _ins.set_board_orientation(r);
}

uint8_t HK_AHRS_FrontEnds::baro_count() const
{
    return _baro.num_instances();
}

uint8_t HK_AHRS_FrontEnds::baro_primary() const
{
    return _baro.get_primary();
}

HK_AHRS_Sensors::Baro HK_AHRS_FrontEnds::baro(uint8_t i) const
{
    Baro b;
    // Both limits matter: the front end's own count, and the MAX_BAROS that users of the seam size
    // for.
    if (i >= _baro.num_instances() || i >= MAX_BAROS) {
        return b;
    }
    b.healthy = _baro.healthy(i);
    b.altitude_m = _baro.get_altitude(i);
    b.last_update_ms = _baro.get_last_update(i);
    return b;
}

float HK_AHRS_FrontEnds::baro_climb_rate_m_s()
{
    return _baro.get_climb_rate();
}

float HK_AHRS_FrontEnds::baro_eas2tas()
{
    return _baro.get_EAS2TAS();
}

void HK_AHRS_FrontEnds::baro_update_calibration()
{
    _baro.update_calibration();
}

// ---- GPS receivers

uint8_t HK_AHRS_FrontEnds::gps_count() const
{
    return _gps != nullptr ? _gps->num_sensors() : 0;
}

uint8_t HK_AHRS_FrontEnds::gps_primary() const
{
    // Index 0 is also the answer without a GPS. The usual chain gps(gps_primary()) still works
    // then, because gps() returns its default struct.
    return _gps != nullptr ? _gps->primary_sensor() : 0;
}

HK_AHRS_Sensors::Gps HK_AHRS_FrontEnds::gps(uint8_t i) const
{
    Gps g;
    if (_gps == nullptr || i >= MAX_GPS) {
        return g;
    }
    // The front end's status is narrowed to a plain number. Comparisons such as status >=
    // GPS_FIX_3D therefore rely on both sides numbering the fix types alike.
    g.status = uint8_t(_gps->status(i));
    g.location = _gps->location(i);
    g.velocity_ned_m_s = _gps->velocity(i);
    g.have_vertical_velocity = _gps->have_vertical_velocity(i);
    g.num_sats = _gps->num_sats(i);
    g.ground_speed_m_s = _gps->ground_speed(i);
    g.ground_course_deg = _gps->ground_course(i);
    g.last_fix_ms = _gps->last_fix_time_ms(i);
    g.last_message_ms = _gps->last_message_time_ms(i);
    g.lag_ok = _gps->get_lag(i, g.lag_s);
    g.hdop = _gps->get_hdop(i);
    g.speed_accuracy_ok = _gps->speed_accuracy(i, g.speed_accuracy_m_s);
    g.horizontal_accuracy_ok = _gps->horizontal_accuracy(i, g.horizontal_accuracy_m);
    g.vertical_accuracy_ok = _gps->vertical_accuracy(i, g.vertical_accuracy_m);
    // One flag covers three values: the yaw, its accuracy and its time are usable only when yaw_ok
    // is true.
    g.yaw_ok = _gps->gps_yaw_deg(i, g.yaw_deg, g.yaw_accuracy_deg, g.yaw_time_ms);
    g.antenna_offset_m = _gps->get_antenna_offset(i);
    return g;
}

// ---- compasses

HK_AHRS_Sensors::CompassSet HK_AHRS_FrontEnds::compass_set() const
{
    CompassSet s;
    if (_compass == nullptr) {
        return s;
    }
    s.enabled = _compass->available();
    s.available = _compass->available();
    // Limited to MAX_COMPASSES so that a loop up to count never asks compass() for an index it
    // would refuse.
    s.count = _compass->get_count() < MAX_COMPASSES ? _compass->get_count() : MAX_COMPASSES;
    s.enabled_count = _compass->get_num_enabled();
    // The primary is the first usable compass, so it can change when a compass stops being usable.
    s.primary = _compass->get_first_usable();
    s.first_usable = _compass->get_first_usable();
    // True only if the compass is both available and chosen for yaw. HK_AHRS skips its yaw
    // comparisons and its active-estimator check when this is false.
    s.use_for_yaw = _compass->available() && _compass->use_for_yaw();
    s.auto_declination = _compass->auto_declination_enabled();
    s.learn_in_flight = _compass->learn_offsets_enabled();
    s.consistent = _compass->consistent();
    s.calibrating = false;
    s.declination_rad = _compass->get_declination();
    return s;
}

HK_AHRS_Sensors::Compass HK_AHRS_FrontEnds::compass(uint8_t i) const
{
    Compass c;
    if (_compass == nullptr || i >= _compass->get_count() || i >= MAX_COMPASSES) {
        return c;
    }
    c.healthy = _compass->healthy(i);
    c.use_for_yaw = _compass->use_for_yaw(i);
    c.have_scale_factor = _compass->have_scale_factor(i);
    c.field_mgauss = _compass->get_field(i);
    c.offsets_mgauss = _compass->get_offsets(i);
    c.last_update_us = _compass->last_update_usec(i);
    return c;
}

bool HK_AHRS_FrontEnds::compass_read()
{
    // Without a compass the && stops before read() and the answer is false.
    return _compass != nullptr && _compass->read();
}

float HK_AHRS_FrontEnds::compass_heading_rad(const Matrix3<float> &dcm) const
{
    // The 0 returned without a compass is also a valid heading, so a caller must know that a
    // compass exists before using the result.
    return _compass != nullptr ? _compass->calculate_heading(dcm) : 0.0f;
}

void HK_AHRS_FrontEnds::compass_set_board_orientation(Rotation r)
{
    if (_compass != nullptr) {
        _compass->set_board_orientation(r);
    }
}

HK_AHRS_Sensors::RangeFinderSet HK_AHRS_FrontEnds::rangefinder_set() const
{
    RangeFinderSet s;
    if (_rangefinder == nullptr) {
        return s;
    }
    const uint8_t n = _rangefinder->num_sensors();
    s.num_sensors = n < MAX_RANGEFINDERS ? n : MAX_RANGEFINDERS;
    // Pitching the forward axis by 270 degrees is the same as 90 degrees nose-down, so this
    // orientation selects the sensors that look straight down.
    s.ground_clearance_cm_down = _rangefinder->ground_clearance_cm_orient(ROTATION_PITCH_270);
    s.max_distance_cm_down = _rangefinder->max_distance_cm_orient(ROTATION_PITCH_270);
    return s;
}

HK_AHRS_Sensors::RangeFinder HK_AHRS_FrontEnds::rangefinder(uint8_t i) const
{
    RangeFinder r;
    // The index goes to get_backend() unchecked here; a null answer is treated like a missing
    // front end.
    const HK_RangeFinder_Backend *b =
        _rangefinder != nullptr ? _rangefinder->get_backend(i) : nullptr;
    if (b == nullptr) {
        return r;
    }
    r.orientation = uint8_t(b->orientation());
    r.status = uint8_t(b->status());
    r.distance_cm = b->distance_cm();
    r.pos_offset_m = b->get_pos_offset();
    return r;
}

bool HK_AHRS_FrontEnds::have_visual_odom() const
{
    // The null test must stay first, since the other two conditions dereference the pointer. Being
    // enabled is not enough: a backend must exist too.
    return _visual_odom != nullptr && _visual_odom->enabled() && _visual_odom->backend() != nullptr;
}

bool HK_AHRS_FrontEnds::optical_flow_enabled() const
{
    return _optical_flow != nullptr && _optical_flow->enabled();
}

bool HK_AHRS_FrontEnds::wheel_encoder_configured() const
{
    if (_wheel_encoder == nullptr) {
        return false;
    }
    // One enabled encoder is enough; with no sensors the loop does not run and the answer is
    // false.
    for (uint8_t i = 0; i < _wheel_encoder->num_sensors(); i++) {
        if (_wheel_encoder->enabled(i)) {
            return true;
        }
    }
    return false;
}
