#pragma once
// HK_Math: the scalar helpers all geometry and control code share.
//
// Constants in single precision, the float tolerance tests (the machine
// epsilon 1.1920929e-7 decides "zero" and "equal"), angle wrapping, clamps,
// safe trigonometry, interpolation, the low-pass filter coefficient and a
// small pseudo-random source. Faults (a NaN given to the float clamp, bad
// filter arguments) raise an internal error and return a neutral value;
// nothing here stops the system.
//
// Context: everything is reentrant and lock-free except get_random16(),
// whose generator state is shared (a race only perturbs the sequence).

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

constexpr float HK_PI = 3.14159265f;
constexpr float HK_2PI = 6.28318531f;
constexpr float HK_PI_2 = 1.57079633f;
constexpr float HK_DEG_TO_RAD = 0.017453292f;
constexpr float HK_RAD_TO_DEG = 57.2957795f;
constexpr float HK_SQRT1_2 = 0.70710677f;
constexpr float HK_GRAVITY_MSS = 9.80665f;

// |a - b| < FLT_EPSILON for floats; exact comparison for integers.
template <typename T> inline bool is_equal(T a, T b)
{
    if constexpr (std::is_floating_point<T>::value) {
        return std::fabs(a - b) < static_cast<T>(FLT_EPSILON);
    } else {
        return a == b;
    }
}

// True when |x| < FLT_EPSILON.
inline bool is_zero(float x)
{
    return std::fabs(x) < FLT_EPSILON;
}
// True when x >= FLT_EPSILON / x <= -FLT_EPSILON.
inline bool is_positive(float x)
{
    return x >= FLT_EPSILON;
}
inline bool is_negative(float x)
{
    return x <= -FLT_EPSILON;
}

inline float sq(float x)
{
    return x * x;
}

// Wrapped angles. The float forms take fmod by the period, add the period
// when negative ([0, 360)), then subtract it above the half period
// ((-180, 180]). The int32 forms do the same with the integer remainder.
float wrap_360(float angle_deg);
float wrap_180(float angle_deg);
float wrap_360_cd(float angle_cdeg);
float wrap_180_cd(float angle_cdeg);
int32_t wrap_360_cd(int32_t angle_cdeg);
int32_t wrap_180_cd(int32_t angle_cdeg);
float wrap_2PI(float angle_rad);
float wrap_PI(float angle_rad);

// Integer clamps: v below low gives low, else v above high gives high.
template <typename T> inline T constrain_value(T v, T low, T high)
{
    static_assert(std::is_integral<T>::value, "use constrain_value_line for floats");
    return v < low ? low : (v > high ? high : v);
}

// True when lower <= value <= upper (so false whenever lower > upper).
inline bool is_bounded_int32(int32_t value, int32_t lower, int32_t upper)
{
    return value >= lower && value <= upper;
}

// Float clamp. A NaN input raises "cnstring_nan" with the caller's line and
// gives the middle of the range, (low + high) / 2.
float constrain_value_line(float v, float low, float high, uint16_t line);

// The float clamp with the caller's source line filled in.
#define HK_CONSTRAIN_FLOAT(v, low, high)                                                           \
    constrain_value_line((v), (low), (high), static_cast<uint16_t>(__LINE__))

// asin that never gives NaN: NaN gives 0, x >= 1 gives pi/2, x <= -1 -pi/2.
float safe_asin(float x);
// sqrt that gives 0 where it would be NaN (negative input).
float safe_sqrt(float x);

// Straight line from (v_low, low_out) to (v_high, high_out), held at the
// ends. Bounds given high to low swap both the inputs and the outputs.
float linear_interpolate(float low_out, float high_out, float v, float v_low, float v_high);

// Clamped with the float clamp (a NaN gives the middle of the range), then
// truncated toward zero.
int16_t float_to_int16(float x);
uint16_t float_to_uint16(float x);

// First-order low-pass coefficient dt / (dt + 1/(2 pi cutoff)). A cutoff
// within FLT_EPSILON of 0 gives 1 (no filtering), a zero dt gives 0; a
// negative dt or cutoff raises "invalid arguments" and gives 1.
float calc_lowpass_alpha_dt(float dt_s, float cutoff_hz);

// The angle in [0, pi] whose cosine is dot / length_product: 0 when
// length_product <= 0 or the cosine rounds to 1 or more, pi at -1 or less.
// Shared by the vector types' angle().
float angle_from_dot(float dot, float length_product);

// Next value of a pair of 16-bit multiply-with-carry generators.
uint16_t get_random16();
