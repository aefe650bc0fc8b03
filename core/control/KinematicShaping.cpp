#include "core/control/KinematicShaping.hpp"

#include <cmath>

#include "core/control/HK_ControlSupport.hpp"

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
        if (error > linear_dist) {
            correction_rate = safe_sqrt(2.0f * second_ord_lim * (error - linear_dist * 0.5f));
        } else if (error < -linear_dist) {
            correction_rate = -safe_sqrt(2.0f * second_ord_lim * (-error - linear_dist * 0.5f));
        } else {
            correction_rate = error * p;
        }
    }
    if (is_positive(dt_s)) {
        const float max_rate = fabsf(error) / dt_s;
        return HK_CONSTRAIN_FLOAT(correction_rate, -max_rate, max_rate);
    }
    return correction_rate;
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
    const float stopping_dist = (D_max / (p * p)) * 0.5f + (output * output) / (2.0f * D_max);
    return output > 0.0f ? stopping_dist : -stopping_dist;
}

float kinematic_limit(float dir_x, float dir_y, float dir_z, float max_xy, float max_z_pos,
                      float max_z_neg)
{
    const bool zero_direction = is_zero(dir_x) && is_zero(dir_y) && is_zero(dir_z);
    if (zero_direction || is_zero(max_xy) || is_zero(max_z_pos) || is_zero(max_z_neg)) {
        return 0.0f;
    }
    max_xy = fabsf(max_xy);
    max_z_pos = fabsf(max_z_pos);
    max_z_neg = fabsf(max_z_neg);

    const float length = sqrtf(dir_x * dir_x + dir_y * dir_y + dir_z * dir_z);
    const float x = dir_x / length;
    const float y = dir_y / length;
    const float z = dir_z / length;
    const float xy = sqrtf(x * x + y * y);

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
    return fabsf(max_z / z);
}

float input_expo(float input, float expo)
{
    input = HK_CONSTRAIN_FLOAT(input, -1.0f, 1.0f);
    if (expo < 0.95f) {
        return (1.0f - expo) * input / (1.0f - expo * fabsf(input));
    }
    return input;
}
