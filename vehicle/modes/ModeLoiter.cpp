#include "vehicle/modes/ModeLoiter.hpp"

#include "core/math/HK_Math.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {
constexpr float CD_PER_RAD = 5729.578f;
// m/s: what a sailboat asks for inside its circle, enough for the sails
// to stay drawing.
constexpr float KEEP_WAY_SPEED_M_S = 0.1f;
} // namespace

bool ModeLoiter::_enter()
{
    if (!rover.wp_nav.get_stopping_location(_destination)) {
        return false;
    }
    float speed = 0.0f;
    _desired_speed = rover.control.get_forward_speed(speed) ? speed : 0.0f;
    _desired_heading_cd = rover.ahrs_yaw_rad() * CD_PER_RAD;
    return true;
}

void ModeLoiter::speed_and_heading_outside(float distance_m, float radius_m, float gain,
                                           float speed_max_m_s, int8_t loit_type, float bearing_cd,
                                           float yaw_cd, float &speed_m_s, float &heading_cd)
{
    float speed = (distance_m - radius_m) * gain;
    speed = speed < speed_max_m_s ? speed : speed_max_m_s;
    heading_cd = bearing_cd;
    float error_cd = wrap_180_cd(heading_cd - yaw_cd);
    // Backing toward the point when it lies behind (type 0) or always
    // (type 2).
    if ((std::fabs(error_cd) > 9000.0f && loit_type == 0) || loit_type == 2) {
        heading_cd = wrap_180_cd(heading_cd + 18000.0f);
        error_cd = wrap_180_cd(heading_cd - yaw_cd);
        speed = -speed;
    }
    const float share = std::fabs(error_cd) / 9000.0f;
    speed_m_s = speed * (1.0f - (share < 1.0f ? share : 1.0f) * 0.5f);
}

void ModeLoiter::update()
{
    Location current;
    if (rover.ahrs_get_location(current)) {
        _distance_to_destination = current.get_distance(_destination);
    }
    // A sailboat that can tack holds a wider circle and keeps way on
    // inside it: a sail stopped head to wind has no steerage.
    const bool tack_enabled = rover.sailboat.tack_enabled();
    const float radius = tack_enabled ? rover.sailboat.loit_radius() : rover.g2().loit_radius.get();
    if (_distance_to_destination <= radius) {
        _desired_speed = rover.control.get_desired_speed_accel_limited(
            tack_enabled ? KEEP_WAY_SPEED_M_S : 0.0f, rover.loop_period_s());
        // A sailboat that may not tack (its motor holds it) points into
        // the wind, where the sail gives no push.
        if (!tack_enabled && rover.sailboat.enabled()) {
            _desired_heading_cd = rover.windvane.get_true_wind_direction_rad() * CD_PER_RAD;
        }
    } else {
        const float bearing_cd =
            float(int32_t(current.get_bearing(_destination) * CD_PER_RAD + 0.5f));
        speed_and_heading_outside(
            _distance_to_destination, radius, rover.g2().loiter_speed_gain.get(),
            rover.wp_nav.get_default_speed(), rover.g2().loit_type.get(), bearing_cd,
            rover.ahrs_yaw_rad() * CD_PER_RAD, _desired_speed, _desired_heading_cd);
    }
    // A heading into the wind is sailed close-hauled; a tack turns at
    // WP_PIVOT_RATE.
    float rate_max_deg_s = 0.0f;
    if (rover.sailboat.use_indirect_route(_desired_heading_cd)) {
        _desired_heading_cd = rover.sailboat.calc_heading(_desired_heading_cd);
        if (rover.sailboat.tacking()) {
            rate_max_deg_s = rover.wp_nav.get_pivot_rate();
        }
    }
    calc_steering_to_heading(_desired_heading_cd, rate_max_deg_s);
    calc_throttle(_desired_speed, true);
}
