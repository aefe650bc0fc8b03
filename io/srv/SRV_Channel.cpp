/*
 * Turns the scaled value of an output's function into a pulse in µs. The scaling comes from
 * set_angle or set_range or, if neither has run, from a table keyed by function number, and
 * calc_pwm then picks the matching conversion. A bit in the static pulse_set_mask, shared by all
 * outputs, makes calc_pwm keep a pulse that set_output_pwm stored. The channel number chooses that
 * bit, so it has to be set before either of them runs.
 */
#include "io/srv/SRV_Channel.hpp"

#include <cstddef>

// With its bit set, an output stays at its initial pulse of 0 in calc_pwm until a scaled write to
// its function clears the bit.
uint32_t SRV_Channel::pulse_set_mask = 0xFFFFFFFFU;

// Element indices are part of each value's stored identity.
const HK_Param::GroupInfo SRV_Channel::var_info[SRV_Channel::NUM_PARAMS + 1] = {
    {"MIN", offsetof(Params, servo_min), {1100.0f}, 0, 1, HK_PARAM_INT16},
    {"MAX", offsetof(Params, servo_max), {1900.0f}, 0, 2, HK_PARAM_INT16},
    {"TRIM", offsetof(Params, servo_trim), {1500.0f}, 0, 3, HK_PARAM_INT16},
    {"REVERSED", offsetof(Params, reversed), {0.0f}, 0, 4, HK_PARAM_INT8},
    {"FUNCTION", offsetof(Params, function), {0.0f}, 0, 5, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

namespace {

enum class AutoScale : uint8_t { NONE, RANGE_100, RANGE_1000, ANGLE_100, ANGLE_1000, ANGLE_4500 };

// The automatic scaling of each function. Functions not listed have none.
// The throttles get the mixer's own signed scaling (throttle +-100, left
// and right +-1000 with trim as stop), not a range: a range would turn
// "stop" into the minimum pulse, full reverse on a two-way ESC, on an
// output given a throttle function after the mixer set its scaling.
struct ScaleRun {
    int16_t first, last;
    AutoScale scale;
};
// Both ends of a run are inclusive and no two runs overlap, so their order doesn't matter.
const ScaleRun AUTO_SCALES[] = {
    {2, 3, AutoScale::RANGE_100},      {4, 4, AutoScale::ANGLE_4500},
    {11, 11, AutoScale::RANGE_100},    {16, 21, AutoScale::ANGLE_4500},
    {24, 26, AutoScale::ANGLE_4500}, // 26: steering
    {31, 32, AutoScale::RANGE_1000},   {41, 41, AutoScale::RANGE_1000},
    {45, 47, AutoScale::ANGLE_4500},   {70, 70, AutoScale::ANGLE_100}, // throttle
    {73, 74, AutoScale::ANGLE_1000},                                   // left and right throttle
    {75, 80, AutoScale::ANGLE_4500},   {81, 81, AutoScale::RANGE_1000},
    {86, 87, AutoScale::ANGLE_4500},   {94, 109, AutoScale::ANGLE_4500},
    {110, 110, AutoScale::RANGE_100},  {124, 125, AutoScale::ANGLE_4500},
    {126, 126, AutoScale::RANGE_1000}, {127, 127, AutoScale::ANGLE_4500},
    {140, 155, AutoScale::ANGLE_4500}, // mapped passthrough
};

AutoScale auto_scale(int16_t function)
{
    for (const ScaleRun &r : AUTO_SCALES) {
        if (function >= r.first && function <= r.last) {
            return r.scale;
        }
    }
    return AutoScale::NONE;
}

float constrain(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

SRV_Channel::SRV_Channel()
{
    HK_Param::setup_object_defaults(&_params, var_info);
    pulse_set_mask = 0xFFFFFFFFU;
}

void SRV_Channel::set_angle(int16_t angle)
{
    _type_angle = true;
    _high_out = uint16_t(angle);
    _type_setup = true;
}

void SRV_Channel::set_range(uint16_t range)
{
    _type_angle = false;
    _high_out = range;
    _type_setup = true;
}

void SRV_Channel::aux_servo_function_setup()
{
    // The function table is rebuilt repeatedly; without this check each rebuild would replace the
    // scaling a producer chose.
    if (_type_setup) {
        return;
    }
    switch (auto_scale(_params.function)) {
    case AutoScale::RANGE_100:
        set_range(100);
        break;
    case AutoScale::RANGE_1000:
        set_range(1000);
        break;
    case AutoScale::ANGLE_100:
        set_angle(100);
        break;
    case AutoScale::ANGLE_1000:
        set_angle(1000);
        break;
    case AutoScale::ANGLE_4500:
        set_angle(4500);
        break;
    // Leaves _type_setup false, so a function assigned later can still bring its own scaling.
    case AutoScale::NONE:
        break;
    }
}

// Each side of trim has its own slope, so full deflection reaches the end of travel even with trim
// off centre. With 1100, 1400, 1900 and a high of 4500, 2250 gives 1650 and -2250 gives 1250.
uint16_t SRV_Channel::pwm_from_angle(float scaled_value) const
{
    const float trim = float(get_trim());
    if (_high_out == 0) {
        return get_trim();
    }
    const float high = float(_high_out);
    if (get_reversed()) {
        scaled_value = -scaled_value;
    }
    scaled_value = constrain(scaled_value, -high, high);
    if (scaled_value > 0.0f) {
        return uint16_t(trim + scaled_value * (float(get_output_max()) - trim) / high);
    }
    return uint16_t(trim - (-scaled_value) * (trim - float(get_output_min())) / high);
}

uint16_t SRV_Channel::pwm_from_range(float scaled_value) const
{
    // Avoids a division by zero, and keeps an inverted pair from pushing the pulse below the
    // minimum.
    if (_params.servo_max <= _params.servo_min || _high_out == 0) {
        return get_output_min();
    }
    const float high = float(_high_out);
    scaled_value = constrain(scaled_value, 0.0f, high);
    // Mirrored after the clamp, so the result stays in 0..high: with 1100 to 1900 and a high of
    // 1000, 250 becomes 750 and gives 1700.
    if (get_reversed()) {
        scaled_value = high - scaled_value;
    }
    return uint16_t(float(get_output_min()) +
                    scaled_value * float(get_output_max() - get_output_min()) / high);
}

void SRV_Channel::calc_pwm(float output_scaled, bool emergency_stop)
{
    if (pulse_set_mask & (1UL << _channel_number)) {
        return; // set directly this cycle; also wins over the emergency stop
    }
    // A scaled 0 is not a zero pulse: an angle output goes to its trim, a range output to the end
    // that stands for 0.
    if (emergency_stop && should_e_stop(_params.function)) {
        output_scaled = 0.0f;
    }
    _output_pwm = _type_angle ? pwm_from_angle(output_scaled) : pwm_from_range(output_scaled);
}

void SRV_Channel::set_output_pwm(uint16_t pwm)
{
    _output_pwm = pwm;
    pulse_set_mask |= 1UL << _channel_number;
}

uint16_t SRV_Channel::get_limit_pwm(Limit limit) const
{
    switch (limit) {
    case Limit::TRIM:
        return get_trim();
    case Limit::MIN:
        // The limits follow the function's travel: reversed with 1100 to 1900, MIN is 1900.
        return get_reversed() ? get_output_max() : get_output_min();
    case Limit::MAX:
        return get_reversed() ? get_output_min() : get_output_max();
    case Limit::ZERO_PWM:
        return 0;
    }
    return 0;
}

bool SRV_Channel::should_e_stop(int16_t function)
{
    // Wider than is_motor: besides motors 33..40 and 82..85 it takes in the three throttles and
    // 30..32, 69 and 81.
    return (function >= 30 && function <= 40) || function == 69 || function == k_throttle ||
           function == k_throttleLeft || function == k_throttleRight ||
           (function >= 81 && function <= 85);
}

bool SRV_Channel::is_motor(int16_t function)
{
    return (function >= k_motor1 && function <= k_motor8) ||
           (function >= k_motor9 && function <= k_motor12);
}
