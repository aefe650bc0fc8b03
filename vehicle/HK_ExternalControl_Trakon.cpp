/*
 * Turns an earth-frame velocity and a yaw rate into a Guided target, after checking mode and
 * arming; a refused call leaves Guided untouched.
 */
#include "vehicle/HK_ExternalControl_Trakon.hpp"

#include "vehicle/Trakon.hpp"

#include <cmath>

HK_ExternalControl *HK_ExternalControl::_singleton = nullptr;

bool HK_ExternalControl_Trakon::ready_for_external_control() const
{
    return _vehicle.current_mode().in_guided_mode() && _vehicle.arming.is_armed();
}

bool HK_ExternalControl_Trakon::set_linear_velocity_and_yaw_rate(const Vector3<float> &velocity_NED,
                                                                 float yaw_rate_rad_s)
{
    if (!ready_for_external_control()) {
        return false;
    }
    // The forward part of the velocity, from the earth frame to the body.
    const float yaw = _vehicle.ahrs_yaw_rad();
    // Facing east (yaw 90 degrees), 3 m/s east gives 3, 3 m/s north gives 0 and 3 m/s west gives
    // -3; sideways motion is dropped.
    const float speed = velocity_NED.x * cosf(yaw) + velocity_NED.y * sinf(yaw);
    // Radians to centidegrees: 0.5 rad/s becomes about 2865; NaN means no turn.
    const float turn_rate_cds = std::isnan(yaw_rate_rad_s) ? 0.0f : yaw_rate_rad_s * 5729.578f;
    _vehicle.mode_guided.set_desired_turn_rate_and_speed(turn_rate_cds, speed);
    return true;
}
