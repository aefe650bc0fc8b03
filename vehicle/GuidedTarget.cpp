/*
 * Turns the fields of a guided message into a single target: a heading with a speed, a turn rate
 * with a speed, or nothing. Both builders depend on their arguments alone and return an empty
 * target when the input is not finite or the mask asks for an unsupported mix. Angles come in as
 * radians and leave as centidegrees.
 */
#include "vehicle/GuidedTarget.hpp"

#include "core/math/HK_Math.hpp"

#include <cmath>

namespace {
// A speed below this counts as zero (single-precision epsilon).
constexpr float SMALL = 1.1920929e-7f;
constexpr float RAD_TO_CD = 5729.578f;
} // namespace

GuidedTarget GuidedTarget::from_velocity_and_yaw(uint16_t type_mask, float vx, float vy, float yaw,
                                                 float yaw_rate, float speed_max_m_s,
                                                 bool body_frame, float body_yaw_cd)
{
    GuidedTarget t;
    const bool use_accel = (type_mask & (IGNORE_AX | IGNORE_AY)) == 0;
    const bool use_vel = (type_mask & (IGNORE_VX | IGNORE_VY)) == 0;
    const bool use_yaw = (type_mask & IGNORE_YAW) == 0;
    const bool use_yaw_rate = (type_mask & IGNORE_YAW_RATE) == 0;
    // Any use of acceleration rejects the message. The velocities must be finite even when masked
    // out, while yaw and yaw rate are checked only if used.
    if (use_accel || !std::isfinite(vx) || !std::isfinite(vy) || (use_yaw && !std::isfinite(yaw)) ||
        (use_yaw_rate && !std::isfinite(yaw_rate))) {
        return t;
    }
    // In the body frame a heading of 9000 with the vehicle at 30000 gives 39000, wrapped to 3000.
    const auto relative = [body_frame, body_yaw_cd](float cd) {
        return body_frame ? wrap_180_cd(cd + body_yaw_cd) : cd;
    };
    float speed = 0.0f;
    float vel_heading_cd = 0.0f;
    if (use_vel) {
        speed = HK_CONSTRAIN_FLOAT(sqrtf(vx * vx + vy * vy), -speed_max_m_s, speed_max_m_s);
        vel_heading_cd = relative(atan2f(vy, vx) * RAD_TO_CD);
        // With vx -2, vy 0 and a held yaw the speed becomes -2. Velocity alone instead gives
        // heading 180 degrees at +2.
        if ((use_yaw || use_yaw_rate) && vx <= -SMALL) {
            speed = -speed; // held heading or turn rate: backwards
        }
    }
    const float yaw_cd = relative(yaw * RAD_TO_CD);
    const float rate_cds = yaw_rate * RAD_TO_CD;
    if (use_vel && !use_yaw && !use_yaw_rate) {
        t.kind = Kind::HEADING_AND_SPEED;
        t.heading_cd = vel_heading_cd;
    } else if (!use_yaw && use_yaw_rate) {
        t.kind = Kind::TURN_RATE_AND_SPEED;
        t.turn_rate_cds = rate_cds;
    } else if (use_yaw && !use_yaw_rate) {
        t.kind = Kind::HEADING_AND_SPEED;
        t.heading_cd = yaw_cd;
    } else {
        return t; // both yaw and yaw rate, or nothing at all
    }
    t.speed_m_s = use_vel ? speed : 0.0f;
    return t;
}

GuidedTarget GuidedTarget::from_attitude(uint8_t type_mask, const float q[4], float body_yaw_rate,
                                         float thrust, float speed_max_m_s)
{
    GuidedTarget t;
    if ((type_mask & ATT_IGNORE_THROTTLE) != 0 || !std::isfinite(thrust)) {
        return t;
    }
    // Thrust is a share of the top speed: 0.5 with a maximum of 4 m/s gives 2, and negative thrust
    // reverses.
    t.speed_m_s = HK_CONSTRAIN_FLOAT(thrust, -1.0f, 1.0f) * speed_max_m_s;
    if ((type_mask & ATT_IGNORE_YAW_RATE) != 0) {
        // Yaw from a quaternion with its scalar part first; about (0.707, 0, 0, 0.707) gives 90
        // degrees.
        const float yaw =
            atan2f(2.0f * (q[0] * q[3] + q[1] * q[2]), 1.0f - 2.0f * (q[2] * q[2] + q[3] * q[3]));
        if (!std::isfinite(yaw)) {
            // The speed was already set above, so it is cleared to return an empty target.
            t.speed_m_s = 0.0f;
            return t;
        }
        t.kind = Kind::HEADING_AND_SPEED;
        t.heading_cd = wrap_360_cd(yaw * RAD_TO_CD);
    } else {
        if (!std::isfinite(body_yaw_rate)) {
            t.speed_m_s = 0.0f;
            return t;
        }
        t.kind = Kind::TURN_RATE_AND_SPEED;
        t.turn_rate_cds = body_yaw_rate * RAD_TO_CD;
    }
    return t;
}
