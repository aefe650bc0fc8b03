// GCS_MAVLINK: the senders of the estimate and the navigation sensors:
// attitude (ATTITUDE, ATTITUDE_QUATERNION, AHRS, AHRS2), position and
// velocity (GLOBAL_POSITION_INT, LOCAL_POSITION_NED, VFR_HUD), the filter's
// health (EKF_STATUS_REPORT), the GPS receivers (GPS_RAW_INT, GPS2_RAW,
// GPS_RTK, GPS2_RTK), the rangefinders (DISTANCE_SENSOR, RANGEFINDER,
// WATER_DEPTH), and the second battery (BATTERY2). Each runs once the
// scheduler found room for its payload; without the front end it reads,
// it sends nothing and counts as done.

#include "gcs/GCS_MAVLINK.hpp"

#include "core/math/HK_Math.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"

#include <cmath>

namespace {

// DISTANCE_SENSOR walks this many rangefinder backends.
constexpr uint8_t DISTANCE_SENSOR_BACKENDS = 10;

// Turns a float into a message's 16-bit field. The range is tested before the cast because
// converting an out-of-range float to an integer is undefined in C++. The cast drops the fraction,
// so 412.7 gives 412, while 40000 gives 32767 and -40000 gives -32767; -32768 is never returned.
int16_t clamp16(float v)
{
    // Written as a negated greater-than so that NaN, which fails every comparison, lands in this
    // branch. A plain "v <= -32767" would let NaN through to the cast below.
    if (!(v > -32767.0f)) {
        return v > 0.0f ? 32767 : -32767; // NaN reads as the low end
    }
    return v >= 32767.0f ? 32767 : int16_t(v);
}

} // namespace

// Translates the filter's status word into the EKF_STATUS_REPORT flags. Bits 10 and 15 are rebuilt
// from named filter bits instead of being copied, because the mask drops everything above bit 9. A
// status of 0 therefore gives 0x0400: uninitialized, no glitch.
uint16_t GCS_MAVLINK::ekf_status_flags(uint32_t status)
{
    // The filter's first ten status bits are the message's first ten.
    uint16_t flags = uint16_t(status & 0x3FFU);
    // The sense flips here: the filter sets its bit once it is initialized, the message sets its
    // bit while it is not.
    if ((status & NavEKF3::STATUS_INITALIZED) == 0) {
        flags |= 1U << 10; // EKF_UNINITIALIZED
    }
    if ((status & NavEKF3::STATUS_GPS_GLITCHING) != 0) {
        flags |= 1U << 15; // EKF_GPS_GLITCHING
    }
    return flags;
}

// Maps a percentage, negative when unknown, onto the message's scale, where 0 is reserved for
// unknown. So -1 gives 0, 0 gives 1, 57 stays 57 and 101 gives 1.
uint8_t GCS_MAVLINK::distance_sensor_quality(int8_t quality_pct)
{
    if (quality_pct < 0) {
        return 0; // unknown
    }
    if (quality_pct <= 1 || quality_pct > 100) {
        return 1; // 0 would read "unknown"; beyond 100 is no real value
    }
    return uint8_t(quality_pct);
}

// Returns false in one case only: a message listed in the table lacks room and nothing was sent.
// All else returns true, including an unknown id and a sender that had nothing to report, so true
// does not prove that a frame went out.
bool GCS_MAVLINK::try_send_nav_message(hk_message id)
{
    // Room each message needs (its payload), bytes.
    struct Sender {
        hk_message id;
        uint8_t room;
    };
    // DISTANCE_SENSOR and WATER_DEPTH are left out on purpose: they send one frame per sensor and
    // test the room before each. A new single-frame message needs a row here as well as a case
    // below, or it is sent without a room check. The MIN_LEN sizes count the base fields without
    // the MAVLink 2 extensions.
    static const Sender SENDERS[] = {
        {MSG_ATTITUDE, MAVLINK_MSG_ID_ATTITUDE_LEN},
        {MSG_ATTITUDE_QUATERNION, MAVLINK_MSG_ID_ATTITUDE_QUATERNION_MIN_LEN},
        {MSG_LOCATION, MAVLINK_MSG_ID_GLOBAL_POSITION_INT_LEN},
        {MSG_VFR_HUD, MAVLINK_MSG_ID_VFR_HUD_LEN},
        {MSG_LOCAL_POSITION, MAVLINK_MSG_ID_LOCAL_POSITION_NED_LEN},
        {MSG_GPS_RAW, MAVLINK_MSG_ID_GPS_RAW_INT_MIN_LEN},
        {MSG_GPS2_RAW, MAVLINK_MSG_ID_GPS2_RAW_MIN_LEN},
        {MSG_GPS_RTK, MAVLINK_MSG_ID_GPS_RTK_LEN},
        {MSG_GPS2_RTK, MAVLINK_MSG_ID_GPS2_RTK_LEN},
        {MSG_AHRS, MAVLINK_MSG_ID_AHRS_LEN},
        {MSG_AHRS2, MAVLINK_MSG_ID_AHRS2_LEN},
        {MSG_EKF_STATUS_REPORT, MAVLINK_MSG_ID_EKF_STATUS_REPORT_MIN_LEN},
        {MSG_RANGEFINDER, MAVLINK_MSG_ID_RANGEFINDER_LEN},
        {MSG_BATTERY2, MAVLINK_MSG_ID_BATTERY2_LEN},
    };
    // An id without a row passes this loop unchecked. With a 28-byte payload and 12 bytes of
    // overhead, 39 free bytes return false and 40 let the message go.
    for (const Sender &s : SENDERS) {
        if (s.id == id && txspace() < unsigned(packet_overhead()) + s.room) {
            return false;
        }
    }
    switch (id) {
    case MSG_ATTITUDE:
        send_attitude();
        return true;
    case MSG_ATTITUDE_QUATERNION:
        send_attitude_quaternion();
        return true;
    case MSG_LOCATION:
        send_global_position_int();
        return true;
    case MSG_VFR_HUD:
        send_vfr_hud();
        return true;
    case MSG_LOCAL_POSITION:
        send_local_position();
        return true;
    case MSG_GPS_RAW:
        send_gps_raw();
        return true;
    case MSG_GPS2_RAW:
        send_gps2_raw();
        return true;
    // Both RTK messages share one call; the last argument picks the receiver, 0 for the first and
    // 1 for the second.
    case MSG_GPS_RTK:
    case MSG_GPS2_RTK:
        if (HK_GPS *gps = HK_GPS::get_singleton()) {
            gps->send_mavlink_gps_rtk(_chan, id == MSG_GPS_RTK ? 0 : 1);
        }
        return true;
    case MSG_AHRS:
        send_ahrs();
        return true;
    case MSG_AHRS2:
        send_ahrs2();
        return true;
    case MSG_EKF_STATUS_REPORT:
        send_ekf_status_report();
        return true;
    case MSG_DISTANCE_SENSOR:
        send_distance_sensor();
        return true;
    case MSG_RANGEFINDER:
        send_rangefinder();
        return true;
    case MSG_WATER_DEPTH:
        send_water_depth();
        return true;
    case MSG_BATTERY2:
        send_battery2();
        return true;
    default:
        return true;
    }
}

// The angles are copied without conversion, so the AHRS fields must be in radians and the gyro
// rates in radians per second, as the message expects.
void GCS_MAVLINK::send_attitude() const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    const Vector3<float> &omega = ahrs->get_gyro();
    mavlink_attitude_t m = {};
    m.time_boot_ms = HK_HAL::millis();
    m.roll = ahrs->roll;
    m.pitch = ahrs->pitch;
    m.yaw = ahrs->yaw;
    m.rollspeed = omega.x;
    m.pitchspeed = omega.y;
    m.yawspeed = omega.z;
    (void)mavlink_msg_attitude_send_struct(_chan, &m);
}

// Sends nothing when the estimator has no quaternion, since an all-zero one is not a valid
// rotation. The null test must stay first, because the second half of the condition calls through
// the pointer.
void GCS_MAVLINK::send_attitude_quaternion() const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    QuaternionT<float> q;
    if (ahrs == nullptr || !ahrs->get_quaternion(q)) {
        return;
    }
    const Vector3<float> &omega = ahrs->get_gyro();
    mavlink_attitude_quaternion_t m = {};
    m.time_boot_ms = HK_HAL::millis();
    m.q1 = q.q1;
    m.q2 = q.q2;
    m.q3 = q.q3;
    m.q4 = q.q4;
    m.rollspeed = omega.x;
    m.pitchspeed = omega.y;
    m.yawspeed = omega.z;
    // repr_offset_q stays zero: the vehicle frame is the body frame.
    (void)mavlink_msg_attitude_quaternion_send_struct(_chan, &m);
}

// Updates the position shared by GLOBAL_POSITION_INT and VFR_HUD. When the estimate has no
// location the previous one stays, so both messages go on reporting the last known place. Reading
// into a local first means that a failed call cannot disturb the stored value.
void GCS_MAVLINK::refresh_position_snapshot()
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    Location loc;
    if (ahrs != nullptr && ahrs->get_location(loc)) {
        _position_snapshot = loc;
    }
}

// Goes out whenever the AHRS exists, even if parts of the estimate are missing: the position falls
// back to the last snapshot, while velocity and height above home fall back to zero. A receiver
// cannot tell such a zero from a measured one.
void GCS_MAVLINK::send_global_position_int()
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    refresh_position_snapshot();
    Vector3<float> vel_m_s;
    if (!ahrs->get_velocity_NED(vel_m_s)) {
        vel_m_s.zero();
    }
    float down_m = 0.0f;
    if (!ahrs->get_relative_position_D_home(down_m)) {
        down_m = 0.0f;
    }
    mavlink_global_position_int_t m = {};
    m.time_boot_ms = HK_HAL::millis();
    m.lat = _position_snapshot.lat;
    m.lon = _position_snapshot.lng;
    m.alt = _position_snapshot.alt * 10; // cm -> mm
    // Down is positive in the NED frame, so the sign flips to give a height: -12.5 m down becomes
    // 12500 mm above home.
    m.relative_alt = int32_t(-down_m * 1000.0f);
    // The fields are in cm/s: 3.2 m/s becomes 320, and the clamp holds anything beyond 327.67 m/s
    // at the limit. The vertical speed keeps its NED sign, so a climb is negative here, unlike in
    // VFR_HUD.
    m.vx = clamp16(vel_m_s.x * 100.0f);
    m.vy = clamp16(vel_m_s.y * 100.0f);
    m.vz = clamp16(vel_m_s.z * 100.0f);
    // A heading in hundredths of a degree below 36000 fits 16 bits and never meets 65535, which
    // the message reserves for an unknown heading.
    m.hdg = uint16_t(ahrs->yaw_cd);
    (void)mavlink_msg_global_position_int_send_struct(_chan, &m);
}

// A sensor that is enabled and healthy wins; otherwise the GPS ground speed stands in, and zero
// without a GPS front end. The airspeed shown can thus be a ground speed that ignores the wind.
float GCS_MAVLINK::vfr_hud_airspeed() const
{
    const HK_Airspeed *airspeed = HK_Airspeed::get_singleton();
    if (airspeed != nullptr && airspeed->enabled() && airspeed->healthy()) {
        return airspeed->get_airspeed();
    }
    const HK_GPS *gps = HK_GPS::get_singleton();
    return gps != nullptr ? gps->ground_speed() : 0.0f;
}

void GCS_MAVLINK::send_vfr_hud()
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    refresh_position_snapshot();
    float climb_m_s = 0.0f;
    Vector3<float> vel_m_s;
    float rate_d_m_s;
    // The full velocity is preferred, then the vertical rate alone, and with neither the climb
    // stays zero. Both sources count down as positive, so -1.5 m/s becomes a climb of 1.5.
    // rate_d_m_s has no initial value and may be read only after its getter returned true.
    if (ahrs->get_velocity_NED(vel_m_s)) {
        climb_m_s = -vel_m_s.z;
    } else if (ahrs->get_vert_pos_rate_D(rate_d_m_s)) {
        climb_m_s = -rate_d_m_s;
    }
    mavlink_vfr_hud_t m = {};
    m.airspeed = vfr_hud_airspeed();
    m.groundspeed = ahrs->groundspeed();
    m.alt = float(_position_snapshot.alt) * 0.01f;
    m.climb = climb_m_s;
    // Integer division drops the fraction, so 35999 gives 359 and the heading never reads 360.
    m.heading = int16_t(ahrs->yaw_cd / 100); // yaw_cd is 0..35999
    const int16_t throttle = vfr_hud_throttle();
    // The field is unsigned, so only the magnitude is sent: -40 and 40 both read as 40, and the
    // direction of thrust is lost.
    m.throttle = uint16_t(throttle < 0 ? -throttle : throttle);
    (void)mavlink_msg_vfr_hud_send_struct(_chan, &m);
}

// Needs both position and velocity, and sends nothing if either is missing, because zeros would
// read as a vehicle resting at the origin. The position is relative to the estimator's origin, not
// to home as the relative altitude in GLOBAL_POSITION_INT is.
void GCS_MAVLINK::send_local_position() const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    Vector3<float> pos_m;
    Vector3<float> vel_m_s;
    if (ahrs == nullptr || !ahrs->get_relative_position_NED_origin(pos_m) ||
        !ahrs->get_velocity_NED(vel_m_s)) {
        return;
    }
    mavlink_local_position_ned_t m = {};
    m.time_boot_ms = HK_HAL::millis();
    m.x = pos_m.x;
    m.y = pos_m.y;
    m.z = pos_m.z;
    m.vx = vel_m_s.x;
    m.vy = vel_m_s.y;
    m.vz = vel_m_s.z;
    (void)mavlink_msg_local_position_ned_send_struct(_chan, &m);
}

// The fill call reports no failure, so this message goes out whenever the GPS front end exists.
// send_gps2_raw() differs: its fill call can refuse, and then no frame is sent.
void GCS_MAVLINK::send_gps_raw() const
{
    const HK_GPS *gps = HK_GPS::get_singleton();
    if (gps == nullptr) {
        return;
    }
    mavlink_gps_raw_int_t m = {};
    gps->fill_gps_raw_int(m);
    (void)mavlink_msg_gps_raw_int_send_struct(_chan, &m);
}

void GCS_MAVLINK::send_gps2_raw() const
{
    const HK_GPS *gps = HK_GPS::get_singleton();
    mavlink_gps2_raw_t m = {};
    if (gps == nullptr || !gps->fill_gps2_raw(m)) {
        return;
    }
    (void)mavlink_msg_gps2_raw_send_struct(_chan, &m);
}

// Reports the gyro drift and error terms. The message's accel_weight and renorm_val are not set
// and go out as zero.
void GCS_MAVLINK::send_ahrs() const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    const Vector3<float> &drift = ahrs->get_gyro_drift();
    mavlink_ahrs_t m = {};
    m.omegaIx = drift.x;
    m.omegaIy = drift.y;
    m.omegaIz = drift.z;
    m.error_rp = ahrs->get_error_rp();
    m.error_yaw = ahrs->get_error_yaw();
    (void)mavlink_msg_ahrs_send_struct(_chan, &m);
}

// Reports the secondary estimate. Either half is enough for a frame, and the missing half stays
// zero; only when both fail is nothing sent. Both getters run before the test, so that one failing
// does not hide the other.
void GCS_MAVLINK::send_ahrs2() const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    Vector3<float> euler_rad;
    Location loc;
    const bool have_attitude = ahrs->get_secondary_attitude(euler_rad);
    const bool have_position = ahrs->get_secondary_position(loc);
    if (!have_attitude && !have_position) {
        return;
    }
    mavlink_ahrs2_t m = {};
    if (have_attitude) {
        m.roll = euler_rad.x;
        m.pitch = euler_rad.y;
        m.yaw = euler_rad.z;
    }
    if (have_position) {
        m.altitude = float(loc.alt) * 0.01f;
        m.lat = loc.lat;
        m.lng = loc.lng;
    }
    (void)mavlink_msg_ahrs2_send_struct(_chan, &m);
}

void GCS_MAVLINK::send_ekf_status_report() const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    uint32_t status;
    // status has no initial value; the early return guarantees that it is read only after the
    // getter filled it.
    if (ahrs == nullptr || !ahrs->get_filter_status(status)) {
        return; // the direction-cosine estimator has no such report
    }
    float vel = 0.0f, pos = 0.0f, hgt = 0.0f, tas = 0.0f;
    Vector3<float> mag;
    Vector2<float> offset;
    if (!ahrs->get_variances(vel, pos, hgt, mag, tas, offset)) {
        // A failed call may have written some of its outputs, so all the values used below are
        // cleared together.
        vel = pos = hgt = tas = 0.0f;
        mag.zero();
    }
    mavlink_ekf_status_report_t m = {};
    m.flags = ekf_status_flags(status);
    m.velocity_variance = vel;
    m.pos_horiz_variance = pos;
    m.pos_vert_variance = hgt;
    // The message has one compass field for three axes, so the worst axis is reported: 0.1, 0.4
    // and 0.2 give 0.4. fmaxf ignores a NaN when its other argument is a number.
    m.compass_variance = fmaxf(fmaxf(mag.x, mag.y), mag.z);
    float terrain = 0.0f;
    m.terrain_alt_variance = ahrs->get_terrain_variance(terrain) ? terrain : 0.0f;
    m.airspeed_variance = tas;
    (void)mavlink_msg_ekf_status_report_send_struct(_chan, &m);
}

// Sends one frame for each backend that has data. If the transmit buffer fills midway, the rest
// are dropped for this run, and the next run starts again at backend 0.
void GCS_MAVLINK::send_distance_sensor()
{
    const RangeFinder *rf = RangeFinder::get_singleton();
    if (rf == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < DISTANCE_SENSOR_BACKENDS; i++) {
        const HK_RangeFinder_Backend *b = rf->get_backend(i);
        if (b == nullptr || !b->has_data()) {
            continue;
        }
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_DISTANCE_SENSOR_MIN_LEN) {
            out_of_space_to_send();
            return;
        }
        mavlink_distance_sensor_t m = {};
        m.time_boot_ms = HK_HAL::millis();
        m.min_distance = uint16_t(b->min_distance_cm());
        m.max_distance = uint16_t(b->max_distance_cm());
        m.current_distance = b->distance_cm();
        m.type = b->get_mav_distance_sensor_type();
        // The id is the backend's index, not a running count. With data from backends 0 and 2 the
        // ids are 0 and 2, so a sensor keeps its id when another falls silent.
        m.id = i;
        m.orientation = uint8_t(b->orientation());
        m.covariance = 0;
        m.signal_quality = distance_sensor_quality(b->signal_quality_pct());
        (void)mavlink_msg_distance_sensor_send_struct(_chan, &m);
    }
}

void GCS_MAVLINK::send_rangefinder() const
{
    // The backend with the shortest reading: the nearest obstacle or the
    // ground, whichever way the sensors face.
    const RangeFinder *rf = RangeFinder::get_singleton();
    if (rf == nullptr) {
        return;
    }
    const HK_RangeFinder_Backend *nearest = nullptr;
    for (uint8_t i = 0; i < rf->num_sensors(); i++) {
        const HK_RangeFinder_Backend *b = rf->get_backend(i);
        // The null and data tests must come before the distance is read. The strict comparison
        // keeps the lower index on a tie: 4.2, 1.8 and 1.8 m pick the backend at index 1.
        if (b != nullptr && b->has_data() &&
            (nearest == nullptr || b->distance() < nearest->distance())) {
            nearest = b;
        }
    }
    if (nearest == nullptr) {
        return;
    }
    (void)mavlink_msg_rangefinder_send(_chan, nearest->distance(),
                                       float(nearest->voltage_mv()) * 0.001f);
}

// Sends one frame for each downward-facing sensor with data, all stamped with the same position
// and attitude, which are read once before the loop. The orientation test at the top avoids that
// work on a vehicle without such a sensor.
void GCS_MAVLINK::send_water_depth()
{
    const RangeFinder *rf = RangeFinder::get_singleton();
    if (rf == nullptr || !rf->has_orientation(ROTATION_PITCH_270)) {
        return;
    }
    // Where the boat is and how it lies; zeros while the estimate has
    // neither (the depth itself is still worth having).
    Location loc;
    float roll_rad = 0.0f, pitch_rad = 0.0f, yaw_rad = 0.0f;
    if (const HK_AHRS *ahrs = HK_AHRS::get_singleton()) {
        // A failed call may leave loc partly written, so it is reset to a default Location.
        if (!ahrs->get_location(loc)) {
            loc = Location();
        }
        roll_rad = ahrs->roll;
        pitch_rad = ahrs->pitch;
        yaw_rad = ahrs->yaw;
    }
    for (uint8_t i = 0; i < rf->num_sensors(); i++) {
        const HK_RangeFinder_Backend *b = rf->get_backend(i);
        if (b == nullptr || b->orientation() != ROTATION_PITCH_270 || !b->has_data()) {
            continue;
        }
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_WATER_DEPTH_LEN) {
            out_of_space_to_send();
            return;
        }
        float temp_c = 0.0f;
        if (!b->get_temp(temp_c)) {
            temp_c = 0.0f;
        }
        mavlink_water_depth_t m = {};
        m.time_boot_ms = HK_HAL::millis();
        m.id = i;
        // Having data and being healthy are separate: a sensor with data whose status is not Good
        // is still sent, marked 0.
        m.healthy = b->status() == RangeFinder::Status::Good ? 1 : 0;
        m.lat = loc.lat;
        m.lng = loc.lng;
        m.alt = float(loc.alt) * 0.01f; // cm -> m
        m.roll = roll_rad;
        m.pitch = pitch_rad;
        m.yaw = yaw_rad;
        m.distance = b->distance();
        m.temperature = temp_c;
        (void)mavlink_msg_water_depth_send_struct(_chan, &m);
    }
}

// Instances count from 0, so index 1 is the second battery and at least two must exist. The
// voltage is rounded to millivolts, 12.6 V giving 12600. The current stays at -1, the message's
// mark for not measured, unless the monitor is healthy and supplies one.
void GCS_MAVLINK::send_battery2() const
{
    const HK_BattMonitor *battery = HK_BattMonitor::get_singleton();
    if (battery == nullptr || battery->num_instances() < 2) {
        return;
    }
    float current_a;
    int16_t current_ca = -1;
    if (battery->healthy(1) && battery->current_amps(current_a, 1)) {
        // Amperes become hundredths: 12.34 A gives 1234, and 400 A is held at 32767 by the clamp.
        current_ca = clamp16(current_a * 100.0f);
    }
    (void)mavlink_msg_battery2_send(_chan, uint16_t(lroundf(battery->voltage(1) * 1000.0f)),
                                    current_ca);
}
