/*
 * Wraps angles, clamps and converts floats, interpolates, and computes filter coefficients and
 * angles. The half-period wraps build on the full-period ones, and the integer conversions on the
 * float clamp. Only the random generator keeps state between calls.
 */
#include "core/math/HK_Math.hpp"

#include "core/internal_error/HK_InternalError.hpp"

namespace {

float wrap_float(float angle, float period)
{
    // fmod keeps the sign of the angle, so -90 stays -90 and needs the period added to become 270.
    float r = std::fmod(angle, period);
    if (r < 0.0f) {
        r += period;
    }
    return r;
}

int32_t wrap_int(int32_t angle, int32_t period)
{
    int32_t r = angle % period;
    if (r < 0) {
        r += period;
    }
    return r;
}

// Generator state; fixed non-zero seeds so runs are reproducible.
uint32_t random_z = 1234U;
uint32_t random_w = 76542U;

} // namespace

float wrap_360(float angle_deg)
{
    return wrap_float(angle_deg, 360.0f);
}

float wrap_180(float angle_deg)
{
    const float r = wrap_360(angle_deg);
    // 270 becomes -90, while exactly 180 is kept, so -180 also comes out as 180.
    return r > 180.0f ? r - 360.0f : r;
}

float wrap_360_cd(float angle_cdeg)
{
    return wrap_float(angle_cdeg, 36000.0f);
}

float wrap_180_cd(float angle_cdeg)
{
    const float r = wrap_360_cd(angle_cdeg);
    return r > 18000.0f ? r - 36000.0f : r;
}

int32_t wrap_360_cd(int32_t angle_cdeg)
{
    return wrap_int(angle_cdeg, 36000);
}

int32_t wrap_180_cd(int32_t angle_cdeg)
{
    const int32_t r = wrap_360_cd(angle_cdeg);
    return r > 18000 ? r - 36000 : r;
}

float wrap_2PI(float angle_rad)
{
    return wrap_float(angle_rad, HK_2PI);
}

float wrap_PI(float angle_rad)
{
    const float r = wrap_2PI(angle_rad);
    return r > HK_PI ? r - HK_2PI : r;
}

float constrain_value_line(float v, float low, float high, uint16_t line)
{
    // NaN fails both comparisons below and would pass through the clamp unchanged.
    if (std::isnan(v)) {
        HK::internalerror().error(HK_InternalError::error_t::cnstring_nan, line);
        return (low + high) * 0.5f;
    }
    return v < low ? low : (v > high ? high : v);
}

float safe_asin(float x)
{
    if (std::isnan(x)) {
        return 0.0f;
    }
    if (x >= 1.0f) {
        return HK_PI_2;
    }
    if (x <= -1.0f) {
        return -HK_PI_2;
    }
    return asinf(x);
}

float safe_sqrt(float x)
{
    const float r = sqrtf(x);
    return std::isnan(r) ? 0.0f : r;
}

float linear_interpolate(float low_out, float high_out, float v, float v_low, float v_high)
{
    if (v_low > v_high) {
        float t = v_low;
        v_low = v_high;
        v_high = t;
        t = low_out;
        low_out = high_out;
        high_out = t;
    }
    // With equal bounds, any number v meets one of these two tests, so the division below never
    // sees a zero width.
    if (v <= v_low) {
        return low_out;
    }
    if (v >= v_high) {
        return high_out;
    }
    const float p = (v - v_low) / (v_high - v_low);
    return low_out + p * (high_out - low_out);
}

int16_t float_to_int16(float x)
{
    // Clamping comes first because converting an out-of-range float to an integer is undefined. A
    // NaN becomes -0.5 and so 0 here, but 32767 in the unsigned form.
    return static_cast<int16_t>(HK_CONSTRAIN_FLOAT(x, -32768.0f, 32767.0f));
}

uint16_t float_to_uint16(float x)
{
    return static_cast<uint16_t>(HK_CONSTRAIN_FLOAT(x, 0.0f, 65535.0f));
}

float calc_lowpass_alpha_dt(float dt_s, float cutoff_hz)
{
    if (dt_s <= -FLT_EPSILON || cutoff_hz <= -FLT_EPSILON) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return 1.0f;
    }
    // Tested before dt, so a zero cutoff gives 1 even when dt is also zero. Otherwise, 0.01 s at
    // 10 Hz gives about 0.39.
    if (is_zero(cutoff_hz)) {
        return 1.0f;
    }
    if (is_zero(dt_s)) {
        return 0.0f;
    }
    const float rc_s = 1.0f / (HK_2PI * cutoff_hz);
    return dt_s / (dt_s + rc_s);
}

float angle_from_dot(float dot, float length_product)
{
    if (length_product <= 0.0f) {
        return 0.0f;
    }
    const float cosv = dot / length_product;
    // Rounding can push the cosine of parallel vectors just past 1, where acosf gives NaN.
    if (cosv >= 1.0f) {
        return 0.0f;
    }
    if (cosv <= -1.0f) {
        return HK_PI;
    }
    return acosf(cosv);
}

uint16_t get_random16()
{
    // The low 16 bits are the value and the high 16 the carry. From its seed, random_w becomes
    // 18000 * 11006 + 1, so the first result is 58209.
    random_z = 36969U * (random_z & 65535U) + (random_z >> 16);
    random_w = 18000U * (random_w & 65535U) + (random_w >> 16);
    return static_cast<uint16_t>(random_w & 65535U);
}
