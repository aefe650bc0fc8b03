// Trakon's reads of the attitude and position estimate. The estimator is
// not hosted yet: every read answers as absent (no inertial navigation,
// no location, no home or origin, no velocity, level attitude, no
// variances), so the modes, failsafes and checks that need a position
// refuse or rest, and nothing pretends to know where the vehicle is.
#include "vehicle/Trakon.hpp"

bool Trakon::ahrs_have_inertial_nav() const
{
    return false;
}

bool Trakon::ahrs_get_location(Location &loc) const
{
    (void)loc;
    return false;
}

bool Trakon::ahrs_home_is_set() const
{
    return false;
}

bool Trakon::ahrs_home_is_locked() const
{
    return false;
}

bool Trakon::ahrs_set_home(const Location &loc)
{
    (void)loc;
    return false;
}

void Trakon::ahrs_lock_home() {}

bool Trakon::ahrs_get_origin(Location &loc) const
{
    (void)loc;
    return false;
}

bool Trakon::ahrs_get_home(Location &loc) const
{
    (void)loc;
    return false;
}

bool Trakon::ahrs_velocity_ne(float &vn_m_s, float &ve_m_s) const
{
    vn_m_s = 0.0f;
    ve_m_s = 0.0f;
    return false;
}

float Trakon::ahrs_roll_rad() const
{
    return 0.0f;
}

float Trakon::ahrs_pitch_rad() const
{
    return 0.0f;
}

float Trakon::ahrs_yaw_rad() const
{
    return 0.0f;
}

float Trakon::ahrs_yaw_rate_body() const
{
    return _sensor_chips_absent ? 0.0f : ins.get_gyro().z;
}

float Trakon::ahrs_yaw_rate_earth() const
{
    return ahrs_yaw_rate_body();
}

uint32_t Trakon::ahrs_filter_status() const
{
    return 0;
}

bool Trakon::ahrs_get_variances(float &vel, float &pos, float &hgt, float &mag) const
{
    vel = pos = hgt = mag = 0.0f;
    return false;
}

bool Trakon::ahrs_pre_arm_check(char *failure, uint8_t len) const
{
    // No estimator, so none of its own checks can fail; the position the
    // mode needs is checked apart ("Need Position Estimate").
    if (len > 0) {
        failure[0] = '\0';
    }
    return true;
}
