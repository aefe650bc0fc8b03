/*
 * Turns position and velocity errors into a jerk-limited horizontal acceleration and integrates
 * it. The shaping functions form a chain: the position stage makes a velocity target, the velocity
 * stage an acceleration target, and the last stage moves accel toward that by a bounded step. The
 * first two take their correction from sqrt_controller, which slows the approach as the error
 * shrinks. The update functions advance position and velocity from an acceleration and can hold
 * them at a limit. No state is kept here, so the caller passes the same vectors back in at each
 * step.
 */
#include "core/control/KinematicShaping.hpp"

#include <cmath>

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_Math.hpp"

float sqrt_controller(float error, float p, float second_ord_lim, float dt_s)
{
    float correction_rate;
    if (!is_positive(second_ord_lim)) {
        // No deceleration limit: proportional only.
        correction_rate = error * p;
    } else if (is_zero(p)) {
        // No linear region: the constant-deceleration law everywhere.
        if (is_positive(error)) {
            correction_rate = safe_sqrt(2.0f * second_ord_lim * error);
        } else if (is_negative(error)) {
            correction_rate = -safe_sqrt(2.0f * second_ord_lim * -error);
        } else {
            correction_rate = 0.0f;
        }
    } else {
        // Linear close in, square root beyond the point where the two laws
        // meet with the same rate and slope.
        const float linear_dist = second_ord_lim / (p * p);
        // With p = 2 and a limit of 4 the laws meet at error 1, where both give 2. An error of 3
        // then gives sqrt(8 * 2.5) = 4.47 instead of the proportional 6.
        if (error > linear_dist) {
            correction_rate = safe_sqrt(2.0f * second_ord_lim * (error - linear_dist * 0.5f));
        } else if (error < -linear_dist) {
            correction_rate = -safe_sqrt(2.0f * second_ord_lim * (-error - linear_dist * 0.5f));
        } else {
            correction_rate = error * p;
        }
    }
    if (is_positive(dt_s)) {
        // This rate removes the whole error in one step, so the cap prevents overshoot: an error
        // of 0.1 with a 0.1 s step allows at most 1.
        const float max_rate = fabsf(error) / dt_s;
        return HK_CONSTRAIN_FLOAT(correction_rate, -max_rate, max_rate);
    }
    return correction_rate;
}

Vector2<float> sqrt_controller(const Vector2<float> &error, float p, float second_ord_lim,
                               float dt_s)
{
    const float error_length = error.length();
    // The division by the length below needs it to be non-zero.
    if (error_length < FLT_EPSILON) {
        return Vector2<float>();
    }
    const float correction_length = sqrt_controller(error_length, p, second_ord_lim, dt_s);
    return error * (correction_length / error_length);
}

float inv_sqrt_controller(float output, float p, float D_max)
{
    if (is_positive(D_max) && is_zero(p)) {
        // The pure square-root law is odd in the error; so is its inverse.
        const float dist = (output * output) / (2.0f * D_max);
        return output < 0.0f ? -dist : dist;
    }
    if (!is_positive(D_max)) {
        return is_zero(p) ? 0.0f : output / p;
    }
    // Below the rate where the linear and square-root laws meet.
    if (D_max / p > fabsf(output)) {
        return output / p;
    }
    // Undoes the square-root branch of sqrt_controller: with p = 2 and D_max = 4, an output of
    // 4.47 gives 0.5 + 20 / 8 = 3.
    const float stopping_dist = (D_max / (p * p)) * 0.5f + (output * output) / (2.0f * D_max);
    return output > 0.0f ? stopping_dist : -stopping_dist;
}

float kinematic_limit(Vector3<float> direction, float max_xy, float max_z_pos, float max_z_neg)
{
    // A zero limit on either axis blocks the whole move, even one that does not use that axis.
    if (direction.is_zero() || is_zero(max_xy) || is_zero(max_z_pos) || is_zero(max_z_neg)) {
        return 0.0f;
    }
    max_xy = fabsf(max_xy);
    max_z_pos = fabsf(max_z_pos);
    max_z_neg = fabsf(max_z_neg);

    direction.normalize();
    const float xy = direction.xy().length();
    const float z = direction.z;

    if (is_zero(xy)) {
        return is_positive(z) ? max_z_pos : max_z_neg;
    }
    if (is_zero(z)) {
        return max_xy;
    }
    const float slope = z / xy;
    const float max_z = is_positive(slope) ? max_z_pos : max_z_neg;
    if (fabsf(slope) < max_z / max_xy) {
        // The horizontal limit binds first.
        return max_xy / xy;
    }
    // The vertical limit binds: direction (3, 0, 4) has xy 0.6 and z 0.8, so with max_xy 5 and
    // max_z_pos 2 the result is 2 / 0.8 = 2.5, of which 1.5 is horizontal.
    return fabsf(max_z / z);
}

float input_expo(float input, float expo)
{
    input = HK_CONSTRAIN_FLOAT(input, -1.0f, 1.0f);
    // Full input still gives 1, while 0.5 with expo 0.5 gives 0.25 / 0.75 = 0.33. The bound keeps
    // the divisor above 0.05 at full input; from 0.95 up the input passes unshaped.
    if (expo < 0.95f) {
        return (1.0f - expo) * input / (1.0f - expo * fabsf(input));
    }
    return input;
}

void shape_accel_xy(const Vector2<float> &accel_desired, Vector2<float> &accel, float jerk_max,
                    float dt_s)
{
    if (!is_positive(jerk_max)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    if (!is_positive(dt_s)) {
        return;
    }
    Vector2<float> delta = accel_desired - accel;
    // The cap applies to the length of the change, not to each axis: a jerk of 10 over 0.02 s
    // allows a step of 0.2.
    delta.limit_length(jerk_max * dt_s);
    accel += delta;
}

void shape_vel_accel_xy(const Vector2<float> &vel_desired, const Vector2<float> &accel_desired,
                        const Vector2<float> &vel, Vector2<float> &accel, float accel_max,
                        float jerk_max, float dt_s, bool limit_total_accel)
{
    if (!is_positive(accel_max) || !is_positive(jerk_max)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    // With this gain the linear law reaches accel_max just where the square root takes over: jerk
    // 10 and acceleration 5 give a gain of 2 and a meeting point at error 2.5, where the rate is
    // 5.
    const float kpv = jerk_max / accel_max;
    Vector2<float> accel_target = sqrt_controller(vel_desired - vel, kpv, jerk_max, dt_s);

    if (vel_desired.is_zero()) {
        accel_target.limit_length(accel_max);
    } else {
        // Split into the parts along and across the desired velocity; when
        // the along-track part dominates, the cross-track part may take at
        // most half the acceleration budget.
        const Vector2<float> unit = vel_desired.normalized();
        float along = unit * accel_target;
        Vector2<float> cross = accel_target - unit * along;
        if (along * along <= cross.length_squared()) {
            accel_target.limit_length(accel_max);
        } else {
            cross.limit_length(accel_max * HK_SQRT1_2);
            // Cross-track correction is served first and the along-track part gets what is left of
            // the circle: with accel_max 5, a cross part of 3 leaves 4.
            const float along_max = safe_sqrt(accel_max * accel_max - cross.length_squared());
            along = HK_CONSTRAIN_FLOAT(along, -along_max, along_max);
            accel_target = cross + unit * along;
        }
    }

    // Added after the capping, so the sum may exceed accel_max unless limit_total_accel is set.
    accel_target += accel_desired;
    if (limit_total_accel) {
        accel_target.limit_length(accel_max);
    }
    shape_accel_xy(accel_target, accel, jerk_max, dt_s);
}

void shape_pos_vel_accel_xy(const Vector2<float> &pos_desired, const Vector2<float> &vel_desired,
                            const Vector2<float> &accel_desired, const Vector2<float> &pos,
                            const Vector2<float> &vel, Vector2<float> &accel, float vel_max,
                            float accel_max, float jerk_max, float dt_s, bool limit_total)
{
    if (is_negative(vel_max) || !is_positive(accel_max) || !is_positive(jerk_max)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    const float kpp = jerk_max * 0.5f / accel_max;
    // The approach is planned with half of accel_max: acceleration 5 and jerk 10 give a gain of 1
    // and a deceleration of 2.5.
    Vector2<float> vel_target = sqrt_controller(pos_desired - pos, kpp, accel_max * 0.5f, dt_s);
    if (is_positive(vel_max)) {
        // Caps the position correction alone; vel_desired comes on top of it.
        vel_target.limit_length(vel_max);
    }
    vel_target += vel_desired;
    if (limit_total) {
        vel_target.limit_length(vel_max);
    }
    shape_vel_accel_xy(vel_target, accel_desired, vel, accel, accel_max, jerk_max, dt_s,
                       limit_total);
}

void update_vel_accel_xy(Vector2<float> &vel, const Vector2<float> &accel, float dt_s,
                         const Vector2<float> &limit, const Vector2<float> &vel_error)
{
    Vector2<float> delta = accel * dt_s;
    // The step is dropped only when it pushes into the limit, the velocity error points the same
    // way and vel is not moving away from the limit. Slowing a retreat from the limit therefore
    // still works.
    if (!limit.is_zero() && !delta.is_zero() && is_positive(delta * limit) &&
        is_positive(vel_error * limit) && vel * limit > -FLT_EPSILON) {
        delta.zero();
    }
    vel += delta;
}

void update_pos_vel_accel_xy(Vector2<float> &pos, Vector2<float> &vel, const Vector2<float> &accel,
                             float dt_s, const Vector2<float> &limit,
                             const Vector2<float> &pos_error, const Vector2<float> &vel_error)
{
    Vector2<float> delta = vel * dt_s + accel * (0.5f * dt_s * dt_s);
    if (limit.length_squared() >= FLT_EPSILON && is_positive(delta * limit) &&
        is_positive(pos_error * limit)) {
        // The whole step is dropped, including any part running across the limit direction.
        delta.zero();
    }
    pos += delta;
    // Velocity is updated last because the position step above needs its value from the start of
    // the interval.
    update_vel_accel_xy(vel, accel, dt_s, limit, vel_error);
}
