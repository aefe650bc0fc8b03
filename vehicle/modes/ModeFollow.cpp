/*
 * Turns the gap to the target and the target's own velocity into one north/east velocity each
 * pass, then gives its direction to the steering and its clipped length to the throttle. The
 * target data is asked for afresh every time; only the speed limit, the heading and the reached
 * flag are kept between passes.
 */
#include "vehicle/modes/ModeFollow.hpp"

#include "core/math/HK_Math.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {
constexpr float CD_PER_RAD = 5729.578f;
} // namespace

bool ModeFollow::_enter()
{
    if (!rover.follow.enabled()) {
        return false;
    }
    _desired_speed = rover.wp_nav.get_default_speed();
    _reached_destination = false;
    return true;
}

void ModeFollow::_exit()
{
    rover.follow.clear_offsets_if_required();
    rover.follow.release_automatic_target();
}

float ModeFollow::wp_bearing() const
{
    return rover.follow.get_bearing_to_target();
}

float ModeFollow::get_distance_to_destination() const
{
    return rover.follow.get_distance_to_target();
}

bool ModeFollow::set_desired_speed(float speed_m_s)
{
    if (speed_m_s <= -SMALL) {
        return false;
    }
    _desired_speed = speed_m_s;
    return true;
}

void ModeFollow::update()
{
    float forward_speed = 0.0f;
    // The estimate serves only as a gate: its value is not used further on, and the reached flag
    // keeps its last state.
    if (!rover.control.get_forward_speed(forward_speed)) {
        output_throttle(0.0f);
        rover.motors.set_steering(0.0f, true);
        return;
    }
    Vector3<float> dist;
    Vector3<float> dist_with_offset;
    Vector3<float> target_vel;
    if (rover.follow.get_target_dist_and_vel_ned(dist, dist_with_offset, target_vel)) {
        // Close the gap and keep the target's pace.
        const float vn = dist_with_offset.x * rover.follow.pos_p() + target_vel.x;
        const float ve = dist_with_offset.y * rover.follow.pos_p() + target_vel.y;
        // Both components must be near zero to count as nothing to close, so a target holding
        // still at zero gap ends in the stop below.
        if (std::fabs(vn) >= SMALL || std::fabs(ve) >= SMALL) {
            _reached_destination = false;
            float speed = std::sqrt(vn * vn + ve * ve);
            // Clipping shortens the velocity but keeps its direction: a 10 m gap north at gain 0.2
            // with the target doing 1 m/s north gives 3 m/s, cut to 2 under a 2 m/s limit.
            speed = speed < _desired_speed ? speed : _desired_speed;
            // With east as the first argument the angle is a compass heading: due east gives 9000,
            // due west -9000.
            _desired_heading_cd = wrap_180_cd(std::atan2(ve, vn) * CD_PER_RAD);
            calc_steering_to_heading(_desired_heading_cd, 0.0f);
            calc_throttle(speed, true);
            return;
        }
    }
    _reached_destination = true;
    (void)stop_vehicle();
}
