// Trakon's radio side: the control channels, the radio task, stick
// arming, the motor test and cruise learning.
#include "vehicle/Trakon.hpp"
#include "vehicle/RC_Channel_Trakon.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCOutput.hpp"
#include "hal/StatusTextSink.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

// How long the steering stick must be held over before it arms or disarms the vehicle.
constexpr uint32_t RUDDER_ARM_HOLD_MS = 2000;
// The steering channel is scaled to ±4500, so the stick must pass about 89 % of its travel to
// count as held over. The comparisons are strict: exactly 4000 does not count.
constexpr int16_t RUDDER_ARM_STEERING = 4000;
// Upper limit on a requested test time. Applying it before the conversion to uint32_t also keeps a
// huge float from overflowing the integer.
constexpr uint32_t MOTOR_TEST_TIMEOUT_MAX_MS = 30000;
// The pulse range the outputs drive, µs.
constexpr int16_t PULSE_MIN_US = 800;
constexpr int16_t PULSE_MAX_US = 2200;
// A vehicle faster than this is not on a bench.
constexpr float MOTOR_TEST_STANDING_SPEED_M_S = 0.5f;
constexpr uint32_t CRUISE_LEARN_TIME_MS = 2000;
// The filters get this fixed step, not a measured one, so cruise_learn_update() has to be called
// about every 20 ms for their smoothing to match real time.
constexpr float CRUISE_LEARN_DT_S = 0.02f;

// Turns a 1-based channel number into the 0-based index of rc.channel(): number 1 gives index 0.
// Zero or a number above NUM_RC_CHANNELS gives nullptr, which is why the users of these pointers
// test them first.
RC_Channel *mapped_channel(RC_Channels &rc, uint8_t number)
{
    return number >= 1 && number <= RC_Channels::NUM_RC_CHANNELS ? rc.channel(uint8_t(number - 1))
                                                                 : nullptr;
}

void motor_test_text(Trakon::TextSink sink, void *ctx, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void motor_test_text(Trakon::TextSink sink, void *ctx, const char *fmt, ...)
{
    // Longer texts are cut to 127 characters plus the terminator by vsnprintf.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (sink != nullptr) {
        sink(ctx, 2, text);
    } else {
        // The finished text goes through "%s", so a percent sign in it is not taken as a
        // conversion a second time.
        HK_HAL::StatusTextSink::send(2, "%s", text);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Control channels and the radio task
// ---------------------------------------------------------------------------

void Trakon::set_control_channels()
{
    // Any of the three pointers may end up null when its mapping is out of range. The scaling set
    // below fixes the units the rest of the code relies on: steering in ±4500, throttle and
    // lateral in ±100.
    _channel_steer = mapped_channel(rc_channels, rcmap.roll());
    _channel_throttle = mapped_channel(rc_channels, rcmap.throttle());
    _channel_lateral = mapped_channel(rc_channels, rcmap.yaw());
    if (_channel_steer != nullptr) {
        _channel_steer->set_angle(4500);
    }
    if (_channel_throttle != nullptr) {
        _channel_throttle->set_angle(100);
    }
    if (_channel_lateral != nullptr) {
        _channel_lateral->set_angle(100);
    }
    HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
    outputs.srv.set_esc_scaling_for(SRV_Channel::k_throttle);
}

// Has to run after set_control_channels(), since it reads the pointers assigned there, both for
// the dead zones and for the mainsail fallback.
void Trakon::init_rc_in()
{
    RC_Channel *const channels[] = {_channel_steer, _channel_throttle, _channel_lateral};
    for (RC_Channel *c : channels) {
        if (c != nullptr) {
            c->set_default_dead_zone(30);
        }
    }
    // The mainsail stick: its own channel (-100..100 over the stick, the
    // sheet taking 0..100 of it), else the throttle stick.
    _channel_mainsail = rc_channels.find_channel_for_option(RC_Channel_Trakon::MAINSAIL);
    if (_channel_mainsail != nullptr) {
        _channel_mainsail->set_angle(100);
        _channel_mainsail->set_default_dead_zone(30);
    } else {
        // The fallback shares the throttle channel, whose range and dead zone are already set. It
        // can still be null, which get_pilot_desired_mainsail() handles.
        _channel_mainsail = _channel_throttle;
    }
}

void Trakon::get_pilot_desired_mainsail(float &mainsail, float &wingsail,
                                        float &mast_rotation) const
{
    // A missing channel is passed on as its own flag, because an input of 0 is also a valid stick
    // position.
    const bool have_input = _channel_mainsail != nullptr;
    const float input = have_input ? float(_channel_mainsail->get_control_in()) : 0.0f;
    const bool failsafe = (_failsafe.bits & FAILSAFE_EVENT_THROTTLE) != 0;
    sailboat.get_pilot_desired_mainsail(have_input, input, failsafe, mainsail, wingsail,
                                        mast_rotation);
}

// One pass of the radio task. Without new input the failsafe check still runs, so a lost link can
// be noticed, but the time of the last valid input stays old and stick arming is skipped, so stale
// stick values cannot arm or disarm.
void Trakon::read_radio()
{
    const bool new_input = rc_channels.read_input();
    const uint16_t throttle_pwm =
        _channel_throttle != nullptr ? uint16_t(_channel_throttle->get_radio_in()) : 0;
    if (!new_input) {
        radio_failsafe_check(throttle_pwm);
        return;
    }
    _failsafe.last_valid_rc_ms = HK_HAL::millis();
    radio_failsafe_check(throttle_pwm);
    rudder_arm_disarm_check();
}

// Arms after the stick is held to the positive side for RUDDER_ARM_HOLD_MS and disarms after the
// same hold to the negative side. _rudder_arm_timer_ms holds the start of the hold, with 0 meaning
// that none is running. Releasing the stick, moving the throttle out of its dead zone or entering
// a mode that forbids transmitter arming starts the count over.
void Trakon::rudder_arm_disarm_check()
{
    const int8_t rudder = arming.rudder_arming();
    if (rudder == 0 || _channel_steer == nullptr || _channel_throttle == nullptr) {
        return;
    }
    if (!_channel_throttle->in_trim_dz() || !_control_mode->allows_arming_from_transmitter()) {
        _rudder_arm_timer_ms = 0;
        return;
    }
    const int16_t steering = _channel_steer->get_control_in();
    const uint32_t now_ms = HK_HAL::millis();
    // With ARMING_REQUIRE 0 is_armed() is true from the start, so such a vehicle goes straight to
    // the disarm half below.
    if (!arming.is_armed()) {
        if (steering > RUDDER_ARM_STEERING) {
            if (_rudder_arm_timer_ms == 0) {
                // A clock reading of 0 is stored as 1, because 0 would read as no hold running.
                _rudder_arm_timer_ms = now_ms == 0 ? 1 : now_ms;
            } else if (now_ms - _rudder_arm_timer_ms >= RUDDER_ARM_HOLD_MS) {
                (void)arming.arm(HK_Arming::Method::RUDDER);
                // Cleared whether or not arming succeeded. After a refusal the stick must be held
                // for another full period, so the failure texts do not repeat on every pass.
                _rudder_arm_timer_ms = 0;
            }
        } else {
            _rudder_arm_timer_ms = 0;
        }
        return;
    }
    // Stick disarming needs ARMING_RUDDER 2 and idle motors. Motors becoming active also cancels a
    // hold already under way.
    if (rudder != 2 || motors.active()) {
        _rudder_arm_timer_ms = 0;
        return;
    }
    if (steering < -RUDDER_ARM_STEERING) {
        if (_rudder_arm_timer_ms == 0) {
            _rudder_arm_timer_ms = now_ms == 0 ? 1 : now_ms;
        } else if (now_ms - _rudder_arm_timer_ms >= RUDDER_ARM_HOLD_MS) {
            (void)arming.disarm(HK_Arming::Method::RUDDER);
            _rudder_arm_timer_ms = 0;
        }
    } else {
        _rudder_arm_timer_ms = 0;
    }
}

// ---------------------------------------------------------------------------
// Motor test
// ---------------------------------------------------------------------------

bool Trakon::mavlink_motor_test_check(TextSink sink, void *ctx, bool check_rc,
                                      HK_MotorsUGV::motor_test_order order, uint8_t throttle_type,
                                      int16_t throttle_value)
{
    // The tests run in order and the first one that fails sends its reason and ends the check.
    // Nothing is changed here, so a refused command leaves a running test as it was.
    if (!_initialised) {
        motor_test_text(sink, ctx, "Motor Test: Board initialising");
        return false;
    }
    // A vehicle that does not require arming counts as armed.
    if (arming.is_armed() && !(_motor_test.running && _motor_test.armed_by_test)) {
        motor_test_text(sink, ctx, "Motor Test: vehicle armed");
        return false;
    }
    if (_ground_speed > MOTOR_TEST_STANDING_SPEED_M_S) {
        motor_test_text(sink, ctx, "Motor Test: vehicle moving");
        return false;
    }
    if (check_rc && !arming.rc_calibration_ok()) {
        motor_test_text(sink, ctx, "Motor Test: RC not calibrated");
        return false;
    }
    if (hal.util != nullptr && hal.util->safety_switch_state() == HK_HAL::Util::SAFETY_DISARMED) {
        motor_test_text(sink, ctx, "Motor Test: Safety switch");
        return false;
    }
    if (uint8_t(order) > 4) {
        motor_test_text(sink, ctx, "Motor Test: invalid motor (%d)", int(order));
        return false;
    }
    if (throttle_type > 2) {
        motor_test_text(sink, ctx, "Motor Test: invalid throttle type: %d", int(throttle_type));
        return false;
    }
    // Both pulse limits are inclusive: 800 and 2200 pass, 799 and 2201 are refused.
    if (throttle_type == 1 && throttle_value > PULSE_MAX_US) {
        motor_test_text(sink, ctx, "Motor Test: pwm (%d) too high", int(throttle_value));
        return false;
    }
    if (throttle_type == 1 && throttle_value < PULSE_MIN_US) {
        motor_test_text(sink, ctx, "Motor Test: pwm (%d) too low", int(throttle_value));
        return false;
    }
    if (throttle_type == 0 && throttle_value > 100) {
        motor_test_text(sink, ctx, "Motor Test: percentage (%d) too high", int(throttle_value));
        return false;
    }
    return true;
}

// Returns 0 when the test is accepted and 4 when it is refused. A command accepted during a test
// keeps the existing arming and arm count, but replaces the motor and throttle and restarts the
// time.
uint8_t Trakon::mavlink_motor_test_start(TextSink sink, void *ctx,
                                         HK_MotorsUGV::motor_test_order order,
                                         uint8_t throttle_type, int16_t throttle_value,
                                         float timeout_s)
{
    // Every command is checked, also one arriving while a test runs.
    if (!mavlink_motor_test_check(sink, ctx, throttle_type != 1, order, throttle_type,
                                  throttle_value)) {
        // The RC calibration test is skipped for throttle type 1, which gives a pulse width
        // directly.
        return 4;
    }
    if (!_motor_test.running) {
        if (!arming.arm(HK_Arming::Method::MOTORTEST)) {
            return 4;
        }
        _motor_test.running = true;
        _motor_test.armed_by_test = true;
        // Read after arming, so the count already includes the test's own arm. Any later arm or
        // disarm that is counted makes it differ.
        _motor_test.arm_count_at_start = arming.arm_count();
        HK_Notify::flags.esc_calibration = 1;
    }
    _motor_test.start_ms = HK_HAL::millis();
    const float timeout_ms = timeout_s * 1000.0f;
    // 2.5 s becomes 2500 ms and 45 s is held to 30000 ms. Zero, a negative value and NaN all give
    // 0, which ends the test at the next motor_test_output().
    _motor_test.timeout_ms = timeout_ms >= float(MOTOR_TEST_TIMEOUT_MAX_MS)
                                 ? MOTOR_TEST_TIMEOUT_MAX_MS
                                 : (timeout_ms > 0.0f ? uint32_t(timeout_ms) : 0);
    _motor_test.order = order;
    _motor_test.throttle_type = throttle_type;
    _motor_test.throttle_value = throttle_value;
    return 0;
}

// Drives the test from the main loop: each call repeats the output until the time is up, an output
// is refused or the arming changes.
void Trakon::motor_test_output()
{
    if (!_motor_test.running) {
        return;
    }
    // A disarm by anything else (a failsafe, the pilot) ends the test.
    if (!arming.armed_flag() || arming.arm_count() != _motor_test.arm_count_at_start) {
        motor_test_stop();
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    bool ok = now_ms - _motor_test.start_ms < _motor_test.timeout_ms;
    if (ok) {
        switch (_motor_test.throttle_type) {
        case 1:
            ok = motors.output_test_pwm(_motor_test.order, float(_motor_test.throttle_value));
            break;
        case 0:
            ok = motors.output_test_pct(_motor_test.order, float(_motor_test.throttle_value));
            break;
        case 2: {
            // Type 2 follows the pilot's stick live. Steering is normalised and multiplied by 100,
            // since its control value runs to ±4500; the throttle value is already in ±100. A
            // missing channel gives 0.
            float pct = 0.0f;
            if (_motor_test.order == HK_MotorsUGV::MOTOR_TEST_STEERING) {
                pct = _channel_steer != nullptr ? _channel_steer->norm_input_dz() * 100.0f : 0.0f;
            } else {
                pct = _channel_throttle != nullptr ? float(_channel_throttle->get_control_in())
                                                   : 0.0f;
            }
            ok = motors.output_test_pct(_motor_test.order, pct);
            break;
        }
        default:
            ok = false;
            break;
        }
    }
    if (!ok) {
        motor_test_stop();
    }
}

// Safe to call twice in a row, because the reset below clears running and the second call returns
// at once.
void Trakon::motor_test_stop()
{
    if (!_motor_test.running) {
        return;
    }
    // Disarm only when the test's own arming still holds.
    if (_motor_test.armed_by_test && arming.armed_flag() &&
        arming.arm_count() == _motor_test.arm_count_at_start) {
        (void)arming.disarm(HK_Arming::Method::MOTORTEST);
    }
    _motor_test = MotorTestState{};
    HK_Notify::flags.esc_calibration = 0;
}

// ---------------------------------------------------------------------------
// Cruise learning
// ---------------------------------------------------------------------------

void Trakon::cruise_learn_start()
{
    // Learning needs an armed vehicle and a valid forward speed. Both filters start from the
    // present values, so they do not have to climb from zero within the short learning time.
    float speed = 0.0f;
    if (arming.is_armed() && control.get_forward_speed(speed)) {
        _cruise_learn.speed_filt.reset(speed);
        _cruise_learn.throttle_filt.reset(motors.get_throttle());
        const uint32_t now_ms = HK_HAL::millis();
        _cruise_learn.start_ms = now_ms == 0 ? 1 : now_ms;
        _cruise_learn.pass_count = 0;
        log_write_cruise_learn();
        send_text_f(2, "Cruise Learning started");
        return;
    }
    // A refused start also cancels a learning run already in progress.
    _cruise_learn.start_ms = 0;
    send_text_f(2, "Cruise Learning NOT started");
}

void Trakon::cruise_learn_update()
{
    float speed = 0.0f;
    // A pass without a speed estimate is skipped whole, including the time test, so learning
    // finishes on a later pass that has one.
    if (_cruise_learn.start_ms == 0 || !control.get_forward_speed(speed)) {
        return;
    }
    (void)_cruise_learn.speed_filt.apply(speed, CRUISE_LEARN_DT_S);
    (void)_cruise_learn.throttle_filt.apply(motors.get_throttle(), CRUISE_LEARN_DT_S);
    _cruise_learn.pass_count++;
    // Every fifth pass is logged, which is one record per 0.1 s at the 20 ms step.
    if (_cruise_learn.pass_count % 5 == 0) {
        log_write_cruise_learn();
    }
    if (HK_HAL::millis() - _cruise_learn.start_ms >= CRUISE_LEARN_TIME_MS) {
        cruise_learn_complete();
    }
}

void Trakon::cruise_learn_complete()
{
    if (_cruise_learn.start_ms == 0) {
        return;
    }
    const float thr = _cruise_learn.throttle_filt.get();
    const float speed = _cruise_learn.speed_filt.get();
    // Reverse or weak throttle and a standing or reversing vehicle are rejected, and the stored
    // cruise values stay as they were.
    if (thr >= 10.0f && thr <= 100.0f && speed >= 1.1920929e-7f) {
        // The cast drops the fraction, so 47.9 is stored as 47. The range test above keeps the
        // value within int8_t.
        g.throttle_cruise.set_and_save(int8_t(thr));
        g.speed_cruise.set_and_save(speed);
        send_text_f(2, "Cruise Learned: Thr:%d Speed:%3.1f", int(g.throttle_cruise.get()),
                    double(speed));
    } else {
        send_text_f(2, "Cruise Learning failed");
    }
    // Cleared before the record is written, so the last CRSE record carries State 0 and the final
    // filter values.
    _cruise_learn.start_ms = 0;
    log_write_cruise_learn();
}

void Trakon::log_write_cruise_learn()
{
    // The casts match the format through variadic promotion: the 64-bit time for Q, an int for b
    // and a double for each f.
    logger.Write("CRSE", "TimeUS,State,Speed,Throttle", "Qbff", HK_HAL::micros64(),
                 int(_cruise_learn.start_ms != 0 ? 1 : 0), double(_cruise_learn.speed_filt.get()),
                 double(_cruise_learn.throttle_filt.get()));
}

// Replaces the throttle demand, in percent, with the output that holds the matching lean angle.
// With trim 2°, maximum 10° and throttle 50 the desired pitch is 2 - 0.5 * 10 = -3°. The
// controller works in radians and returns a fraction, hence the conversions on both sides.
void Trakon::balancebot_pitch_control(float &throttle)
{
    constexpr float DEG_TO_RAD = 0.017453292f;
    const float pitch_max_deg = _g2.bal_pitch_max.get();
    const float desired_pitch_deg = _g2.bal_pitch_trim.get() + (-throttle * 0.01f) * pitch_max_deg;
    const uint8_t limits = motors.limit_flags();
    // Either throttle limit counts, so the pitch controller is told about saturation in both
    // directions.
    const bool motor_limit =
        (limits & (HK_MotorsUGV::LIMIT_THROTTLE_LOWER | HK_MotorsUGV::LIMIT_THROTTLE_UPPER)) != 0;
    throttle = 100.0f * control.get_throttle_out_from_pitch(desired_pitch_deg * DEG_TO_RAD,
                                                            pitch_max_deg * DEG_TO_RAD, motor_limit,
                                                            loop_period_s());
}
