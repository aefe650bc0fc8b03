/*
 * Turns steering, throttle, lateral and sail demands into scaled servo outputs for steered,
 * skid-steered, omni and sailing vehicles. The setters store clamped demands, and output() then
 * applies the throttle slew limit, hands the result to one mixer per vehicle layout and sends the
 * channels together. The mixers run one after another and each returns early or writes nothing
 * useful to a layout that is not its own, while all of them add to the shared _limit bits that
 * output() clears first. init() has to run before the first output, because it sets the output
 * scaling and loads the omni factors. The motor tests skip the mixers but end in the same send
 * step.
 */
#include "vehicle/HK_MotorsUGV.hpp"

#include <cmath>
#include <cstddef>

#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"

HK_MotorsUGV *HK_MotorsUGV::_singleton = nullptr;

// Element indices are part of each value's stored identity.
const HK_Param::GroupInfo HK_MotorsUGV::var_info[HK_MotorsUGV::NUM_PARAMS + 1] = {
    {"PWM_TYPE", offsetof(Params, pwm_type), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"PWM_FREQ", offsetof(Params, pwm_freq_khz), {16.0f}, 0, 2, HK_PARAM_INT8},
    {"SAFE_DISARM", offsetof(Params, safe_disarm), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"THR_MIN", offsetof(Params, throttle_min), {0.0f}, 0, 5, HK_PARAM_INT8},
    {"THR_MAX", offsetof(Params, throttle_max), {100.0f}, 0, 6, HK_PARAM_INT8},
    {"SLEWRATE", offsetof(Params, slew_rate), {100.0f}, 0, 8, HK_PARAM_INT16},
    {"THST_EXPO", offsetof(Params, thrust_curve_expo), {0.0f}, 0, 9, HK_PARAM_FLOAT},
    {"SPD_SCA_BASE", offsetof(Params, speed_scale_base), {1.0f}, 0, 11, HK_PARAM_FLOAT},
    {"STR_THR_MIX", offsetof(Params, steering_throttle_mix), {0.5f}, 0, 12, HK_PARAM_FLOAT},
    {"VEC_ANGLEMAX", offsetof(Params, vector_angle_max_deg), {0.0f}, 0, 13, HK_PARAM_FLOAT},
    {"THST_ASYM", offsetof(Params, thrust_asymmetry), {1.0f}, 0, 14, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

namespace {

using F = SRV_Channel::Aux_servo_function_t;
using Limit = SRV_Channel::Limit;

// Magnitudes below this count as zero, in the sign tests as well as before divisions by throttle,
// cosine or expo.
constexpr float EPS = 1.1920929e-7f;
// Full steering demand. It equals the angle range init() gives k_steering, so the two have to
// change together.
constexpr float STEERING_MAX = 4500.0f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_CRITICAL = 2;

// Omni frames: per motor, the factors of throttle, steering and lateral.
struct OmniFrame {
    uint8_t frame_type;
    uint8_t motors;
    // One row per motor. A three-motor frame fills its last row with zeros, and setup_omni()
    // copies just the first "motors" rows.
    float factors[HK_MotorsUGV::MAX_OMNI_MOTORS][3];
};
const OmniFrame OMNI_FRAMES[] = {
    {1, 3, {{1, -1, -1}, {0, -1, 1}, {1, 1, 1}, {0, 0, 0}}},  // three-wheeled omni
    {2, 4, {{1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}}}, // mecanum-style X
    {3, 4, {{0, 1, 1}, {1, 0, 0}, {0, -1, 1}, {1, 0, 0}}},    // plus-shaped omni
};

// Expects lo <= hi. A NaN fails both comparisons and is returned unchanged.
float constrain(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Zero counts as positive, so the result is never 0 and can be used as a plain multiplier.
float sign_of(float v)
{
    return v < 0.0f ? -1.0f : 1.0f;
}

// Relay function that sets a throttle function's direction.
uint8_t direction_relay_function(int16_t function)
{
    // Throttle, left throttle and the first motor share relay function 5. pre_arm_check() numbers
    // the same four functions as 5 + i, so a change here needs one there. The 0 stands for a
    // function that has no direction relay.
    switch (function) {
    case F::k_throttle:
    case F::k_throttleLeft:
    case F::k_motor1:
        return 5;
    case F::k_throttleRight:
    case F::k_motor1 + 1:
        return 6;
    case F::k_motor1 + 2:
        return 7;
    case F::k_motor1 + 3:
        return 8;
    default:
        return 0;
    }
}

} // namespace

namespace HK {
HK_MotorsUGV *motors_ugv()
{
    return HK_MotorsUGV::get_singleton();
}
} // namespace HK

// Parameters get their defaults from var_info before anything reads them. A second live instance
// panics instead of replacing the first.
HK_MotorsUGV::HK_MotorsUGV(SRV_Channels &srv, HK_MotorsUGV_Services &services)
    : _srv(srv), _services(services)
{
    HK_Param::setup_object_defaults(&_params, var_info);
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_MotorsUGV must be singleton");
    }
    _singleton = this;
}

HK_MotorsUGV::~HK_MotorsUGV()
{
    // Clears the pointer just when it refers to this object, so that destroying another instance
    // cannot unregister the live one.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// The motor functions are not one continuous block: motors 0 to 7 follow k_motor1, while later
// ones start again at 82 (74 + 8). Motor numbers count from 0 here.
int16_t HK_MotorsUGV::motor_function(uint8_t motor)
{
    return motor < 8 ? int16_t(F::k_motor1 + motor) : int16_t(74 + motor);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void HK_MotorsUGV::init(uint8_t frame_type, HK_HAL::RCOutput *rcout)
{
    _frame_type = frame_type;

    // These ranges fix the units the mixers must write: steering ±4500, throttle and omni motors
    // ±100, left and right throttle ±1000. The factor of ten for the last two is applied in
    // output_throttle().
    _srv.set_angle(F::k_steering, 4500);
    _srv.set_angle(F::k_throttle, 100);
    _srv.set_angle(F::k_throttleLeft, 1000);
    _srv.set_angle(F::k_throttleRight, 1000);
    for (uint8_t i = 0; i < MAX_OMNI_MOTORS; i++) {
        _srv.set_angle(motor_function(i), 100);
    }
    _srv.set_range(F::k_mainsail_sheet, 100);
    _srv.set_angle(F::k_wingsail_elevator, 100);
    _srv.set_angle(F::k_mast_rotation, 100);

    // Collects the channels that drive motors, so that the output mode and frequency below leave
    // steering and sail servos alone.
    uint32_t mask = _srv.get_output_channel_mask(F::k_throttle) |
                    _srv.get_output_channel_mask(F::k_throttleLeft) |
                    _srv.get_output_channel_mask(F::k_throttleRight);
    for (uint8_t i = 0; i < MAX_OMNI_MOTORS; i++) {
        mask |= _srv.get_output_channel_mask(motor_function(i));
    }
    if (rcout != nullptr) {
        rcout->set_dshot_esc_type(HK_HAL::RCOutput::DshotEscType(_srv.params().dshot_esc_type));
        // The output mode is chosen here once, so a change of PWM_TYPE reaches the outputs at the
        // next init(). An unlisted type leaves the mode as it was.
        switch (_params.pwm_type) {
        case PWM_TYPE_ONESHOT:
            rcout->set_output_mode(mask, HK_HAL::RCOutput::MODE_PWM_ONESHOT);
            break;
        case PWM_TYPE_ONESHOT125:
            rcout->set_output_mode(mask, HK_HAL::RCOutput::MODE_PWM_ONESHOT125);
            break;
        case PWM_TYPE_BRUSHED_WITH_RELAY:
        case PWM_TYPE_BRUSHED_BIPOLAR:
            if (_params.pwm_type == PWM_TYPE_BRUSHED_BIPOLAR) {
                // Two-way drivers: the board holds them at half duty (stop)
                // while it sends no pulse, instead of none (full reverse),
                // from the mode change on.
                rcout->set_reversible_mask(mask);
            }
            rcout->set_output_mode(mask, HK_HAL::RCOutput::MODE_PWM_BRUSHED);
            // The parameter is in kHz and the call takes Hz: the default 16 becomes 16000.
            rcout->set_freq(mask, uint16_t(_params.pwm_freq_khz * 1000));
            break;
        case PWM_TYPE_DSHOT150:
        case PWM_TYPE_DSHOT300:
        case PWM_TYPE_DSHOT600:
        case PWM_TYPE_DSHOT1200:
            rcout->set_output_mode(mask, HK_HAL::RCOutput::output_mode(_params.pwm_type));
            break;
        default:
            break;
        }
    }

    // With relays the direction is no longer part of the pulse, as output_throttle() sends the
    // size of the demand. Neutral therefore moves to the low end of the pulse range.
    if (_params.pwm_type == PWM_TYPE_BRUSHED_WITH_RELAY) {
        _srv.set_trim_to_min_for(F::k_throttle);
        _srv.set_trim_to_min_for(F::k_throttleLeft);
        _srv.set_trim_to_min_for(F::k_throttleRight);
    }
    _srv.set_failsafe_limit(F::k_throttle, Limit::ZERO_PWM);
    _srv.set_failsafe_limit(F::k_throttleLeft, Limit::ZERO_PWM);
    _srv.set_failsafe_limit(F::k_throttleRight, Limit::ZERO_PWM);

    if (_frame_type != 0) {
        setup_omni(_frame_type);
    }
}

void HK_MotorsUGV::setup_omni(uint8_t frame_type)
{
    // Clearing first means that a frame type not found in the table ends with no motors and no
    // factors left from an earlier set-up.
    for (uint8_t i = 0; i < MAX_OMNI_MOTORS; i++) {
        _throttle_factor[i] = _steering_factor[i] = _lateral_factor[i] = 0.0f;
    }
    _motors_num = 0;
    for (const OmniFrame &f : OMNI_FRAMES) {
        if (f.frame_type != frame_type) {
            continue;
        }
        _motors_num = f.motors;
        for (uint8_t i = 0; i < f.motors; i++) {
            _throttle_factor[i] = f.factors[i][0];
            _steering_factor[i] = f.factors[i][1];
            _lateral_factor[i] = f.factors[i][2];
        }
    }
    for (uint8_t i = 0; i < _motors_num; i++) {
        // The default assignment's result is ignored on purpose: the find_channel() check below
        // covers both an output that was already configured and one assigned just now. A missing
        // motor is reported, but the loop goes on with the others.
        const int16_t function = motor_function(i);
        (void)_srv.set_aux_channel_default(function, i);
        // An output given the motor by default now carries it: give it the
        // motors' scaling too (the set-up above saw only configured ones).
        _srv.set_angle(function, 100);
        uint8_t chan;
        if (!_srv.find_channel(function, chan)) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Motors: unable to setup motor %u",
                                         unsigned(i));
        }
    }
}

// ---------------------------------------------------------------------------
// Demands
// ---------------------------------------------------------------------------

void HK_MotorsUGV::set_steering(float steering, bool apply_scaling)
{
    // The scaling flag is stored with the demand and takes effect in output_regular(). It has no
    // influence on the skid and omni mixers, which get the demand as it stands here.
    _steering = constrain(steering, -STEERING_MAX, STEERING_MAX);
    _scale_steering = apply_scaling;
}

void HK_MotorsUGV::set_throttle(float throttle)
{
    // A demand made while disarmed is dropped, not kept for later. output() also zeroes the stored
    // throttle while disarmed, so arming does not bring back an old demand.
    if (!_services.soft_armed()) {
        return;
    }
    const float max = float(_params.throttle_max);
    _throttle = constrain(throttle, -max, max);
}

void HK_MotorsUGV::set_lateral(float lateral)
{
    _lateral = constrain(lateral, -100.0f, 100.0f);
}
void HK_MotorsUGV::set_mainsail(float mainsail)
{
    _mainsail = constrain(mainsail, 0.0f, 100.0f);
}
void HK_MotorsUGV::set_wingsail(float wingsail)
{
    _wingsail = constrain(wingsail, -100.0f, 100.0f);
}

void HK_MotorsUGV::set_mast_rotation(float mast_rotation)
{
    _mast_rotation = constrain(mast_rotation, -100.0f, 100.0f);
}

// The rate is in percent per second: at 100 and a 0.02 s loop the throttle may move 2 points from
// the last output, so a step from 0 to 50 starts with 2. A rate below 1 turns the limit off.
float HK_MotorsUGV::get_slew_limited_throttle(float throttle, float dt_s) const
{
    if (_params.slew_rate < 1) {
        return throttle;
    }
    const float step = float(_params.slew_rate) * dt_s;
    return constrain(throttle, _throttle_prev - step, _throttle_prev + step);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

bool HK_MotorsUGV::have_skid_steering()
{
    // Omni frames count as skid steering because they too turn by driving their motors. Code meant
    // for left and right throttle alone has to rule out is_omni() as well, as
    // output_skid_steering() does.
    return (_srv.function_assigned(F::k_throttleLeft) &&
            _srv.function_assigned(F::k_throttleRight)) ||
           is_omni();
}

bool HK_MotorsUGV::has_sail()
{
    return _srv.function_assigned(F::k_mainsail_sheet) ||
           _srv.function_assigned(F::k_wingsail_elevator) ||
           _srv.function_assigned(F::k_mast_rotation);
}

bool HK_MotorsUGV::active()
{
    if (!_services.soft_armed()) {
        return false;
    }
    // The negated comparisons make a NaN demand count as active. Steering by itself counts just
    // with skid steering, where it makes motors turn.
    return !(std::fabs(_throttle) < EPS) || (have_skid_steering() && !(std::fabs(_steering) < EPS));
}

// ---------------------------------------------------------------------------
// The per-loop output
// ---------------------------------------------------------------------------

void HK_MotorsUGV::sanitise_parameters()
{
    // Overwrites the live parameter values on each output() call. As the minimum ends at 20 and
    // the maximum starts at 30, the two can never cross.
    _params.throttle_min = int8_t(constrain(float(_params.throttle_min), 0.0f, 20.0f));
    _params.throttle_max = int8_t(constrain(float(_params.throttle_max), 30.0f, 100.0f));
    _params.vector_angle_max_deg = constrain(_params.vector_angle_max_deg, 0.0f, 90.0f);
}

void HK_MotorsUGV::output(bool armed, float ground_speed_m_s, float dt_s)
{
    // The soft-armed state overrides the caller's argument, so passing armed = true cannot drive
    // the motors of a disarmed vehicle.
    if (!_services.soft_armed()) {
        _throttle = 0.0f;
        armed = false;
    }
    // Must come before the slew limit and the mixers, which only add bits. The result describes
    // this one loop.
    _limit = 0;
    sanitise_parameters();

    const float slewed = get_slew_limited_throttle(_throttle, dt_s);
    if (slewed < _throttle) {
        _limit |= LIMIT_THROTTLE_UPPER;
    } else if (slewed > _throttle) {
        _limit |= LIMIT_THROTTLE_LOWER;
    }
    // The limited value replaces the demand itself. Unless set_throttle() is called again, later
    // loops hold this value and do not climb on towards the original demand.
    _throttle = slewed;
    _throttle_prev = slewed;

    output_regular(armed, ground_speed_m_s, _steering, _throttle);
    output_skid_steering(armed, _steering, _throttle, dt_s);
    output_omni(armed, _steering, _throttle, _lateral);
    output_sail();
    run_output_cycle();
}

void HK_MotorsUGV::run_output_cycle()
{
    // Pulses are computed from the scaled values first. The writes then sit between cork and push
    // so that the channels change together.
    _srv.calc_pwm();
    _srv.cork();
    _srv.output_ch_all();
    _srv.push();
}

void HK_MotorsUGV::set_limits_from_input(bool armed, float steering, float throttle)
{
    const float max = float(_params.throttle_max);
    // Disarmed sets all four bits. Otherwise a bit is set once the demand reaches the end of its
    // range, and bits set earlier in the loop stay.
    if (!armed || steering <= -STEERING_MAX) {
        _limit |= LIMIT_STEER_LEFT;
    }
    if (!armed || steering >= STEERING_MAX) {
        _limit |= LIMIT_STEER_RIGHT;
    }
    if (!armed || throttle <= -max) {
        _limit |= LIMIT_THROTTLE_LOWER;
    }
    if (!armed || throttle >= max) {
        _limit |= LIMIT_THROTTLE_UPPER;
    }
}

void HK_MotorsUGV::output_regular(bool armed, float ground_speed, float steering, float throttle)
{
    if (!armed) {
        // Selects between no pulse and the trim pulse for a disarmed throttle. The steering output
        // at the end of this method is still written while disarmed.
        _srv.set_output_limit(F::k_throttle, _params.safe_disarm ? Limit::ZERO_PWM : Limit::TRIM);
    } else if (_scale_steering) {
        if (_params.vector_angle_max_deg >= EPS) {
            float s = steering / STEERING_MAX;
            const float t = throttle / 100.0f;
            const float a_max = _params.vector_angle_max_deg * DEG_TO_RAD;
            // Thrust at angle a gives a sideways share of at most tan(a) times the forward share,
            // so steering beyond that is cut and flagged. At zero throttle the limit is 0.
            const float s_limit = std::fabs(std::tan(a_max) * t);
            if (std::fabs(s) > s_limit) {
                s = sign_of(s) * s_limit;
                _limit |= LIMIT_STEER_LEFT | LIMIT_STEER_RIGHT;
            }
            // Turns the wanted sideways and forward shares into an angle and a total thrust. With
            // a 45 degree maximum, throttle 50 and steering 2250 give s = t = 0.5, an angle of 45
            // degrees, steering 4500 and throttle 50 / cos(45) = 70.7. Negative throttle flips the
            // angle's sign, which keeps the turn direction in reverse. At zero throttle there is
            // no ratio to form, and the steering demand passes through unscaled.
            if (std::fabs(t) >= EPS) {
                float angle = std::atan(s / t);
                if (std::fabs(angle) > a_max) {
                    angle = constrain(angle, -a_max, a_max);
                    _limit |= LIMIT_STEER_LEFT | LIMIT_STEER_RIGHT;
                }
                steering = angle / a_max * STEERING_MAX;
                const float c = std::cos(angle);
                if (c >= EPS) {
                    throttle /= c;
                }
            }
        } else {
            const float base = _params.speed_scale_base;
            // Steering shrinks as speed grows past the base: with base 1, a demand of 2000 at 4
            // m/s becomes 500. At or below the base speed it is left alone, and without skid
            // steering both steering limits are flagged.
            if (base >= EPS && std::fabs(ground_speed) > base) {
                steering *= base / std::fabs(ground_speed);
            } else if (!have_skid_steering()) {
                _limit |= LIMIT_STEER_LEFT | LIMIT_STEER_RIGHT;
            }
            // Rolling backwards reverses the effect of the steered wheels. This path judges by
            // measured speed; the unscaled path below has to go by the sign of the throttle.
            if (ground_speed <= -EPS) {
                steering = -steering;
            }
        }
    } else if (throttle <= -EPS) {
        steering = -steering;
    }
    if (armed) {
        output_throttle(F::k_throttle, throttle, 0.0f);
    }
    set_limits_from_input(armed, steering, throttle);
    SRV_Channels::set_output_scaled(F::k_steering,
                                    constrain(steering, -STEERING_MAX, STEERING_MAX));
}

float HK_MotorsUGV::get_scaled_throttle(float throttle) const
{
    // Zero has to return early, or THR_MIN would lift a stopped motor to the minimum.
    if (std::fabs(throttle) < EPS) {
        return throttle;
    }
    if (_params.throttle_min > 0) {
        const float min = float(_params.throttle_min);
        // Squeezes the demand into the span above the minimum: with THR_MIN 10, a throttle of 50
        // becomes 10 + 0.9 * 50 = 55, and 100 stays 100.
        throttle = sign_of(throttle) * min + (100.0f - min) / 100.0f * throttle;
    }
    const float e = _params.thrust_curve_expo;
    // Solves (1 - e)x + e * x * x = t for x, so that thrust follows the demand. With e = 0.5 and t
    // = 0.5 the output is 61.8. An e of zero is skipped because of the division by 2e, and the
    // bounds on e and t keep the root's argument from going negative.
    if (std::fabs(e) >= EPS && e >= -1.0f && e <= 1.0f) {
        const float t = std::fabs(constrain(throttle, -100.0f, 100.0f)) / 100.0f;
        throttle = sign_of(throttle) * 100.0f *
                   ((e - 1.0f) + std::sqrt((1.0f - e) * (1.0f - e) + 4.0f * e * t)) / (2.0f * e);
    }
    return throttle;
}

void HK_MotorsUGV::output_throttle(int16_t function, float throttle, float dt_s)
{
    const bool skid = function == F::k_throttleLeft || function == F::k_throttleRight;
    // Other functions are ignored without a report, including motors beyond the fourth.
    if (!(function == F::k_throttle || skid ||
          (function >= F::k_motor1 && function <= F::k_motor1 + 3))) {
        return;
    }
    throttle = get_scaled_throttle(throttle);
    // Wheel rate control needs a time step. Callers that pass 0, such as the motor tests, send the
    // throttle without it.
    if (skid && dt_s >= EPS) {
        const uint8_t instance = function == F::k_throttleLeft ? 0 : 1;
        if (_services.wheel_rate_enabled(instance)) {
            throttle = _services.wheel_rate_throttle(instance, throttle, dt_s);
        }
    }
    if (_params.pwm_type == PWM_TYPE_BRUSHED_WITH_RELAY && _services.relays_present()) {
        SRV_Channel *c = _srv.get_channel_for(function);
        if (c == nullptr) {
            return;
        }
        // The relay takes the direction and the output takes the size. Throttle -40 on a normal
        // channel switches the relay on and sends 40; on a reversed channel the relay is off and
        // -40 is sent, since the sign follows the channel's own reversal.
        const float sign = c->get_reversed() ? -1.0f : 1.0f;
        _services.set_relay_function(direction_relay_function(function), sign * throttle <= -EPS);
        throttle = sign * std::fabs(throttle);
    }
    SRV_Channels::set_output_scaled(function, skid ? throttle * 10.0f : throttle);
}

void HK_MotorsUGV::output_skid_steering(bool armed, float steering, float throttle, float dt_s)
{
    if (!have_skid_steering() || is_omni()) {
        return;
    }
    set_limits_from_input(armed, steering, throttle);
    steering = constrain(steering, -STEERING_MAX, STEERING_MAX);
    if (!armed) {
        const Limit l = _params.safe_disarm ? Limit::ZERO_PWM : Limit::TRIM;
        _srv.set_output_limit(F::k_throttleLeft, l);
        _srv.set_output_limit(F::k_throttleRight, l);
        return;
    }
    // Asymmetry says how much stronger forward thrust is than reverse. A value of 2 gives lower =
    // -0.5, the weakest side thrust possible, and mid = 0.25, the centre of the range from -0.5 to
    // 1. Values below 1 are treated as 1.
    const float asym = _params.thrust_asymmetry < 1.0f ? 1.0f : _params.thrust_asymmetry;
    const float lower = -1.0f / asym;
    const float mid = (1.0f + lower) * 0.5f;
    float s = steering / STEERING_MAX;
    float t = throttle / 100.0f;

    // The most steering that could fit at this throttle. With asymmetry 2 it is 0.5 at zero
    // throttle and grows to 0.75 from mid upwards; both branches meet at mid.
    const float room = t < mid ? (t > 0.0f ? t : 0.0f) - lower : 1.0f - mid;
    if (s > room) {
        s = room;
        _limit |= LIMIT_STEER_RIGHT;
    } else if (s < -room) {
        s = -room;
        _limit |= LIMIT_STEER_LEFT;
    }
    if (t > 1.0f) {
        t = 1.0f;
        _limit |= LIMIT_THROTTLE_UPPER;
    } else if (t < lower) {
        t = lower;
        _limit |= LIMIT_THROTTLE_LOWER;
    }
    const float s_limited = s, t_limited = t;
    // Above 1 when one side would leave the range: the first term checks the stronger side against
    // full forward, the second the weaker side against full reverse.
    const float saturation = std::fmax(t + std::fabs(s), asym * (std::fabs(s) - t));
    if (saturation > 1.0f) {
        const float m = constrain(_params.steering_throttle_mix, 0.0f, 1.0f);
        const float k0 = 1.0f / saturation;
        // The mix decides what gives way. For t = 0.8, s = 0.6 and no asymmetry, saturation is
        // 1.4. A mix of 0.5 scales both, to t = 0.57 and s = 0.43; 1 keeps s = 0.6 and cuts t to
        // 0.4; 0 keeps t = 0.8 and cuts s to 0.2. In each case the left side lands on exactly 1.
        if (m >= 0.5f) {
            s = s * (k0 + (1.0f - k0) * (m - 0.5f) / 0.5f);
            t = t_limited >= mid ? 1.0f - std::fabs(s) : std::fabs(s) + lower;
        } else {
            t = t * (k0 + (1.0f - k0) * (0.5f - m) / 0.5f);
            const float sign = s_limited >= EPS ? 1.0f : -1.0f;
            s = sign * (t >= mid ? 1.0f - t : t - lower);
        }
        if (std::fabs(s) < std::fabs(s_limited)) {
            _limit |= s_limited > 0.0f ? LIMIT_STEER_RIGHT : LIMIT_STEER_LEFT;
        }
        if (std::fabs(t) < std::fabs(t_limited)) {
            _limit |= t_limited > 0.0f ? LIMIT_THROTTLE_UPPER : LIMIT_THROTTLE_LOWER;
        }
    }
    float left = t + s;
    float right = t - s;
    // Stretches reverse thrust back to the full output range: with asymmetry 2, a side at -0.5 is
    // sent as -1.
    if (left <= -EPS) {
        left *= asym;
    }
    if (right <= -EPS) {
        right *= asym;
    }
    output_throttle(F::k_throttleLeft, left * 100.0f, dt_s);
    output_throttle(F::k_throttleRight, right * 100.0f, dt_s);
}

void HK_MotorsUGV::output_omni(bool armed, float steering, float throttle, float lateral)
{
    if (!is_omni()) {
        return;
    }
    if (!armed) {
        const Limit l = _params.safe_disarm ? Limit::ZERO_PWM : Limit::TRIM;
        for (uint8_t i = 0; i < _motors_num; i++) {
            _srv.set_output_limit(motor_function(i), l);
        }
        return;
    }
    set_limits_from_input(true, steering, throttle);
    steering = constrain(steering, -STEERING_MAX, STEERING_MAX);
    const float t = throttle / 100.0f;
    const float s = steering / STEERING_MAX;
    const float l = lateral / 100.0f;
    float values[MAX_OMNI_MOTORS] = {};
    // Starting at 1 means small demands are never scaled up.
    float largest = 1.0f;
    for (uint8_t i = 0; i < _motors_num; i++) {
        values[i] = _throttle_factor[i] * t + _steering_factor[i] * s + _lateral_factor[i] * l;
        largest = std::fmax(largest, std::fabs(values[i]));
    }
    for (uint8_t i = 0; i < _motors_num; i++) {
        // Dividing by the largest value keeps the ratio between motors, and so the direction of
        // travel. On frame 2, throttle 1 with steering 0.5 gives 0.5, 0.5, 1.5 and 1.5, sent as
        // 33, 33, 100 and 100.
        output_throttle(motor_function(i), values[i] * 100.0f / largest, 0.0f);
    }
    if (largest > 1.0f) {
        _limit |=
            LIMIT_STEER_LEFT | LIMIT_STEER_RIGHT | LIMIT_THROTTLE_LOWER | LIMIT_THROTTLE_UPPER;
    }
}

void HK_MotorsUGV::output_sail()
{
    if (!has_sail()) {
        return;
    }
    // There is no armed check here, so the sails follow their demands while disarmed too.
    SRV_Channels::set_output_scaled(F::k_mainsail_sheet, _mainsail);
    SRV_Channels::set_output_scaled(F::k_wingsail_elevator, _wingsail);
    SRV_Channels::set_output_scaled(F::k_mast_rotation, _mast_rotation);
}

// ---------------------------------------------------------------------------
// Checks and tests
// ---------------------------------------------------------------------------

bool HK_MotorsUGV::pre_arm_check(bool report)
{
    const bool left = _srv.function_assigned(F::k_throttleLeft);
    const bool right = _srv.function_assigned(F::k_throttleRight);
    const bool throttle = _srv.function_assigned(F::k_throttle);
    const bool steering = _srv.function_assigned(F::k_steering);
    // The report flag silences the message but not the result. The checks stop at the first
    // failure, so one call reports one problem.
    auto fail = [report](const char *text) {
        if (report) {
            HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "%s", text);
        }
        return false;
    };
    auto fail_function = [report](const char *fmt, unsigned function) {
        if (report) {
            HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, fmt, function);
        }
        return false;
    };
    if (left != right) {
        return fail("PreArm: check skid steering config");
    }
    if (!left && !throttle && !steering && !_srv.function_assigned(F::k_scripting1) &&
        !has_sail() && !is_omni()) {
        return fail("PreArm: no motor, sail or scripting outputs defined");
    }
    // A steering output needs a throttle or a sail to go with it, and the reverse. Left and right
    // throttle without a steering servo pass.
    if ((has_sail() || throttle) != steering) {
        return fail("PreArm: check steering and throttle config");
    }
    for (uint8_t i = 0; i < _motors_num; i++) {
        if (!_srv.function_assigned(motor_function(i))) {
            return fail_function("PreArm: servo function %u unassigned",
                                 unsigned(motor_function(i)));
        }
    }
    if (_params.pwm_type == PWM_TYPE_BRUSHED_WITH_RELAY && _services.relays_present()) {
        // Entry i belongs to relay function 5 + i. The motor counts matter because a motor
        // function may be assigned on a vehicle whose frame does not use it.
        const bool in_use[4] = {
            throttle || left || (_srv.function_assigned(motor_function(0)) && _motors_num >= 1),
            right || (_srv.function_assigned(motor_function(1)) && _motors_num > 1),
            _srv.function_assigned(motor_function(2)) && _motors_num > 2,
            _srv.function_assigned(motor_function(3)) && _motors_num > 3,
        };
        for (uint8_t i = 0; i < 4; i++) {
            const uint8_t relay_function = uint8_t(5 + i);
            if (in_use[i] && !_services.relay_function_enabled(relay_function)) {
                return fail_function("PreArm: relay function %u unassigned", relay_function);
            }
        }
    }
    return true;
}

bool HK_MotorsUGV::output_test_pct(motor_test_order order, float percent)
{
    if (order >= MOTOR_TEST_LAST) {
        return false;
    }
    percent = constrain(percent, -100.0f, 100.0f);
    auto throttle_if_assigned = [this](int16_t function, float pct) {
        if (_srv.function_assigned(function)) {
            // Goes through output_throttle(), so minimum, expo and relay direction apply to a test
            // as they do in normal driving.
            output_throttle(function, pct, 0.0f);
        }
    };
    switch (order) {
    case MOTOR_TEST_THROTTLE:
        throttle_if_assigned(motor_function(0), percent);
        throttle_if_assigned(F::k_throttle, percent);
        break;
    case MOTOR_TEST_STEERING:
        throttle_if_assigned(motor_function(1), percent);
        // Scales percent to the steering range: 100 becomes 4500.
        SRV_Channels::set_output_scaled(F::k_steering, percent * 45.0f);
        break;
    case MOTOR_TEST_THROTTLE_LEFT:
        throttle_if_assigned(motor_function(2), percent);
        throttle_if_assigned(F::k_throttleLeft, percent);
        break;
    case MOTOR_TEST_THROTTLE_RIGHT:
        throttle_if_assigned(motor_function(3), percent);
        throttle_if_assigned(F::k_throttleRight, percent);
        break;
    case MOTOR_TEST_MAINSAIL:
        SRV_Channels::set_output_scaled(F::k_mainsail_sheet, percent);
        SRV_Channels::set_output_scaled(F::k_wingsail_elevator, percent);
        SRV_Channels::set_output_scaled(F::k_mast_rotation, percent);
        break;
    default:
        break; // order 0: only push what is there
    }
    run_output_cycle();
    return true;
}

bool HK_MotorsUGV::output_test_pwm(motor_test_order order, float pwm)
{
    // A pulse that is not a number or outside what any servo or ESC takes
    // is refused, not converted.
    if (!(pwm >= 0.0f && pwm <= 2200.0f)) {
        return false;
    }
    // Each order covers an omni motor and its counterpart on other layouts, and whichever is
    // assigned gets the pulse. The pulse is sent raw, without throttle scaling or a relay change.
    // Sail and unknown orders are refused.
    int16_t functions[2];
    switch (order) {
    case MOTOR_TEST_THROTTLE:
        functions[0] = motor_function(0);
        functions[1] = F::k_throttle;
        break;
    case MOTOR_TEST_STEERING:
        functions[0] = motor_function(1);
        functions[1] = F::k_steering;
        break;
    case MOTOR_TEST_THROTTLE_LEFT:
        functions[0] = motor_function(2);
        functions[1] = F::k_throttleLeft;
        break;
    case MOTOR_TEST_THROTTLE_RIGHT:
        functions[0] = motor_function(3);
        functions[1] = F::k_throttleRight;
        break;
    default:
        return false;
    }
    for (int16_t f : functions) {
        if (_srv.function_assigned(f)) {
            _srv.set_output_pwm(f, uint16_t(pwm));
        }
    }
    run_output_cycle();
    return true;
}

bool HK_MotorsUGV::get_legacy_relay_index(int8_t &relay1, int8_t &relay2, int8_t &relay3,
                                          int8_t &relay4)
{
    if (_params.pwm_type != PWM_TYPE_BRUSHED_WITH_RELAY) {
        return false;
    }
    // Writes just the indices in use, so the caller has to preset all four. A three-motor omni
    // frame gets 0, 1 and 2 and leaves relay4 as it was. The motor count comes from init(), which
    // has to run first.
    relay1 = 0;
    if (have_skid_steering()) {
        relay2 = 1;
    }
    if (is_omni()) {
        relay3 = 2;
    }
    if (is_omni() && _motors_num > 3) {
        relay4 = 3;
    }
    return true;
}
