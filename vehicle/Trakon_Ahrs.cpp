// Trakon's reads of the attitude and position estimate, in one place:
// the AHRS (estimation/ahrs). On a board without the sensor chips the AHRS
// never starts, and its reads answer as absent.
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

bool Trakon::ahrs_have_inertial_nav() const
{
    return ahrs.have_inertial_nav();
}

bool Trakon::ahrs_get_location(Location &loc) const
{
    return ahrs.get_location(loc);
}

bool Trakon::ahrs_home_is_set() const
{
    return ahrs.home_is_set();
}

bool Trakon::ahrs_home_is_locked() const
{
    return ahrs.home_is_locked();
}

bool Trakon::ahrs_set_home(const Location &loc)
{
    return ahrs.set_home(loc);
}

void Trakon::ahrs_lock_home()
{
    ahrs.lock_home();
}

bool Trakon::ahrs_get_origin(Location &loc) const
{
    return ahrs.get_origin(loc);
}

bool Trakon::ahrs_get_home(Location &loc) const
{
    // Without a home the function returns before writing, so loc keeps whatever the caller had in
    // it.
    if (!ahrs.home_is_set()) {
        return false;
    }
    loc = ahrs.get_home();
    return true;
}

bool Trakon::ahrs_velocity_ne(float &vn_m_s, float &ve_m_s) const
{
    Vector3<float> v;
    if (!ahrs.get_velocity_NED(v)) {
        // Both outputs are zeroed on failure, so a caller that passes them on without looking at
        // the result hands over zero, not stale numbers.
        vn_m_s = 0.0f;
        ve_m_s = 0.0f;
        return false;
    }
    vn_m_s = v.x;
    ve_m_s = v.y;
    return true;
}

float Trakon::ahrs_roll_rad() const
{
    return ahrs.roll;
}

float Trakon::ahrs_pitch_rad() const
{
    return ahrs.pitch;
}

float Trakon::ahrs_yaw_rad() const
{
    return ahrs.yaw;
}

float Trakon::ahrs_yaw_rate_body() const
{
    // This is the rate about the vehicle's own z axis, which the crash check uses; the steering
    // log and the control inputs take the earth-frame rate below.
    return ahrs.get_gyro().z;
}

float Trakon::ahrs_yaw_rate_earth() const
{
    // The body rates dotted with the third row of the body-to-earth matrix.
    const Matrix3<float> &m = ahrs.get_rotation_body_to_ned();
    const Vector3<float> &g = ahrs.get_gyro();
    // On level ground the row is (0, 0, 1) and the result is simply g.z. Tilted, the x and y rates
    // also add their share of the turn about the vertical.
    return m.c.x * g.x + m.c.y * g.y + m.c.z * g.z;
}

uint32_t Trakon::ahrs_filter_status() const
{
    uint32_t status = 0;
    // The filter's own status wins whenever it has one; the fallback below is only for when it
    // does not.
    if (ahrs.get_filter_status(status)) {
        return status;
    }
    // The DCM has no filter status: its position and velocity are the
    // GPS's, good while the receiver has a 3D fix.
    if (!ahrs.have_inertial_nav()) {
        Location loc;
        Vector3<float> vel;
        if (ahrs.get_velocity_NED(vel)) {
            status |= FILTER_HORIZ_VEL;
            // Position is asked for only after velocity was available, so on this path the
            // position flag never appears without the velocity flag.
            if (ahrs.get_location(loc)) {
                status |= FILTER_HORIZ_POS_ABS;
            }
        }
    }
    return status;
}

bool Trakon::ahrs_position_usable() const
{
    return ahrs.have_inertial_nav() || (ahrs_filter_status() & FILTER_HORIZ_POS_ABS) != 0;
}

bool Trakon::ahrs_get_variances(float &vel, float &pos, float &hgt, float &mag) const
{
    Vector3<float> mag_v;
    float tas = 0.0f;
    Vector2<float> offset;
    if (!ahrs.get_variances(vel, pos, hgt, mag_v, tas, offset)) {
        vel = pos = hgt = mag = 0.0f;
        return false;
    }
    // The three magnetic axes are folded into one number: (0.3, 0.4, 0) gives 0.5, which
    // ekf_over_threshold() compares with its limit.
    mag = mag_v.length();
    return true;
}

bool Trakon::ahrs_pre_arm_check(char *failure, uint8_t len) const
{
    // Whether a position is demanded depends on the mode selected at the moment of the check, so
    // _control_mode must already be set.
    return ahrs.pre_arm_check(_control_mode->requires_position(), failure, len);
}

void Trakon::update_control_inputs(bool have_velocity, float vn_m_s, float ve_m_s)
{
    // The inputs are gathered in a local copy and handed over in one call at the end. Velocity
    // comes from the caller and is not read again here.
    VT_AttitudeControl::Inputs in;
    in.roll_rad = ahrs_roll_rad();
    in.pitch_rad = ahrs_pitch_rad();
    in.yaw_rad = ahrs_yaw_rad();
    in.yaw_rate_earth_rad_s = ahrs_yaw_rate_earth();
    in.have_velocity = have_velocity;
    in.vel_north_m_s = vn_m_s;
    in.vel_east_m_s = ve_m_s;
    in.gps_fix_3d = gps.status() >= HK_GPS::GPS_OK_FIX_3D;
    in.gps_ground_speed_m_s = gps.ground_speed();
    in.gps_ground_course_deg = gps.ground_course();
    in.soft_armed = hal.util != nullptr && hal.util->get_soft_armed();
    in.have_location = ahrs.get_location(in.location);
    Vector2<float> pos_ne;
    // The coordinates are copied below whether or not this succeeds; have_position is what tells
    // the two cases apart.
    in.have_position = ahrs.get_relative_position_NE_origin(pos_ne);
    in.pos_north_m = pos_ne.x;
    in.pos_east_m = pos_ne.y;
    const Vector3<float> &accel = ahrs.get_accel_ef();
    in.accel_north_m_s2 = accel.x;
    in.accel_east_m_s2 = accel.y;
    Vector2<float> reset_m;
    in.pos_reset_ms = ahrs.getLastPosNorthEastReset(reset_m);
    control.set_inputs(in);
}
