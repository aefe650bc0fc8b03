// Trakon's failsafes: the radio and ground-station triggers and their
// actions, the battery's actions, the estimator check, the crash check,
// the fence check and the main-loop lock-up check of the timer thread.
#include "vehicle/Trakon.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cmath>

namespace {

// Subsystems and codes of the failsafes' ERR records.
constexpr uint8_t ERR_CRASH_CHECK = 12;
constexpr uint8_t ERR_EKFCHECK = 16;
constexpr uint8_t ERR_FAILSAFE_EKFINAV = 17;
constexpr uint8_t ERR_FENCE = 9;
// A breach deeper than this always gives Hold, m.
constexpr float FENCE_DEEP_BREACH_M = 100.0f;
constexpr uint8_t ERR_CODE_EKFCHECK_BAD_VARIANCE = 2;

// A valid radio frame may be up to and including 500 ms old before the radio counts as failed.
constexpr uint32_t RADIO_VALID_MS = 500;
// The estimator counter's ceiling: it rises by one on a bad pass and falls by one on a good pass,
// so it measures the balance of the two, not an unbroken run.
constexpr uint8_t EKF_CHECK_ITERATIONS_MAX = 10;
constexpr uint32_t EKF_WARNING_INTERVAL_MS = 30000;
constexpr uint16_t CRASH_CHECK_TRIGGER = 20;
constexpr float CRASH_CHECK_SPEED_MIN_M_S = 0.08f;
constexpr float CRASH_CHECK_YAW_RATE_MIN_RAD_S = 0.08f;
constexpr float CRASH_CHECK_THROTTLE_MIN_PCT = 5.0f;
// The lock-up limit in microseconds, 0.2 s without a new scheduler tick.
constexpr uint32_t LOCKUP_LIMIT_US = 200000;
constexpr float DEG_TO_RAD = 0.017453292f;

void write_error(HK_Logger &logger, uint8_t subsystem, uint8_t code)
{
    logger.Write_Error(LogErrorSubsystem(subsystem), LogErrorCode(code));
}

} // namespace

void failsafe_check_static()
{
    // A plain function to call without an object; before the vehicle exists the singleton is null
    // and nothing happens.
    if (Trakon *v = Trakon::get_singleton()) {
        v->failsafe_check();
    }
}

// ---------------------------------------------------------------------------
// Radio and ground station
// ---------------------------------------------------------------------------

void Trakon::radio_failsafe_check(uint16_t throttle_pwm)
{
    if (g.fs_throttle_enabled.get() == 0) {
        // Switched off while on: the failsafe ends here, not when the
        // radio comes back.
        if ((_failsafe.bits & FAILSAFE_EVENT_THROTTLE) != 0) {
            HK_Notify::flags.failsafe_radio = false;
            failsafe_trigger(FAILSAFE_EVENT_THROTTLE, "Radio", false);
        }
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    // Unsigned subtraction stays right when the millisecond clock wraps: a last frame at
    // 4294967200 and a clock of 300 give 396 ms, still valid. The throttle test is strict, so a
    // pulse equal to the threshold is good.
    const bool failed = now_ms - _failsafe.last_valid_rc_ms > RADIO_VALID_MS ||
                        throttle_pwm < uint16_t(g.fs_throttle_value.get());
    HK_Notify::flags.failsafe_radio = failed;
    failsafe_trigger(FAILSAFE_EVENT_THROTTLE, "Radio", failed);
}

void Trakon::gcs_failsafe_check()
{
    if (g.fs_gcs_enabled.get() == 0) {
        if ((_failsafe.bits & FAILSAFE_EVENT_GCS) != 0) {
            failsafe_trigger(FAILSAFE_EVENT_GCS, "GCS", false);
        }
        return;
    }
    const uint32_t last_ms = gcs_front.gcs_heartbeat_seen_ms();
    // Zero stands for no heartbeat so far. A vehicle that has never heard a ground station
    // therefore does not go into this failsafe.
    if (last_ms == 0) {
        return;
    }
    // The timeout in 64 bits: a large FS_GCS_TIMEOUT must not wrap into a
    // short one.
    float timeout_ms_f = _g2.fs_gcs_timeout.get() * 1000.0f;
    // Negative timeouts become 0, which trips the failsafe at the next check. The upper clamp is
    // 2^32, one more than the largest 32-bit elapsed time, so such a timeout is never reached. A
    // setting of 5 s gives 5000 ms.
    timeout_ms_f =
        timeout_ms_f < 0.0f ? 0.0f : (timeout_ms_f > 4294967296.0f ? 4294967296.0f : timeout_ms_f);
    const uint64_t timeout_ms = uint64_t(timeout_ms_f);
    const uint64_t elapsed_ms = uint64_t(HK_HAL::millis() - last_ms);
    failsafe_trigger(FAILSAFE_EVENT_GCS, "GCS", elapsed_ms >= timeout_ms);
}

void Trakon::failsafe_trigger(uint8_t type, const char *type_str, bool on)
{
    // bits holds the failsafes that are on now, triggered those already acted on. type is a bit
    // mask, not an index, so several failsafes can stand together. The old value is kept to see
    // the change from none to some.
    const uint8_t old_bits = _failsafe.bits;
    if (on) {
        _failsafe.bits |= type;
    } else {
        _failsafe.bits &= uint8_t(~type);
    }
    const uint32_t now_ms = HK_HAL::millis();
    // Only the first failsafe starts the clock and later ones share it. With a timeout of 1.5 s,
    // radio lost at 0 s and the ground station at 1 s, the action is due just after 1.5 s.
    if (old_bits == 0 && _failsafe.bits != 0) {
        _failsafe.start_time_ms = now_ms;
    }
    // This has to be tested before the mask below, which would set triggered to zero. The text is
    // sent only if an action was marked as taken and the last failsafe has now ended.
    if (_failsafe.triggered != 0 && _failsafe.bits == 0) {
        send_text_f(6, "%s Failsafe Cleared", type_str);
    }
    // Failsafes that ended lose their mark. If radio was acted on, the ground station failed later
    // and radio then recovers, triggered becomes 0, and the next ground-station check can act on
    // the old start time.
    _failsafe.triggered &= _failsafe.bits;
    // Only a check whose own failsafe is on acts: the text names the
    // failsafe that is on, not the check that happened to run next.
    if (_failsafe.triggered != 0 || _failsafe.bits == 0 || !on) {
        return;
    }
    if (float(now_ms - _failsafe.start_time_ms) <= g.fs_timeout.get() * 1000.0f) {
        return;
    }
    // These mode exits leave triggered unset, so the question is asked again at the next check: if
    // the driver leaves RTL while the failsafe still stands, the action follows then.
    if (_control_mode == &mode_rtl) {
        return;
    }
    // Hold counts as already stopped unless bit 0 of the options asks for the action from Hold
    // too.
    if (_control_mode == &mode_hold && (_g2.fs_options.get() & 1) == 0) {
        return;
    }
    // All standing failsafes are marked, not just this one, so a second check does not repeat the
    // action while any of them lasts.
    _failsafe.triggered = _failsafe.bits;
    send_text_f(4, "%s Failsafe", type_str);
    rc_channels.clear_overrides();
    // A setting of 2 lets the mission run on, judged by the setting of the failsafe that fired.
    // The mark above stays, so leaving Auto later does not bring the action until the marked
    // failsafes have cleared.
    if (_control_mode == &mode_auto &&
        ((type == FAILSAFE_EVENT_THROTTLE && g.fs_throttle_enabled.get() == 2) ||
         (type == FAILSAFE_EVENT_GCS && g.fs_gcs_enabled.get() == 2))) {
        send_text_f(4, "Failsafe - Continuing Auto Mode");
        return;
    }
    apply_failsafe_action(g.fs_action.get(), ModeReason::FAILSAFE_SMARTRTL_HOLD,
                          HK_Arming::Method::FAILSAFE_ACTION);
}

void Trakon::handle_battery_failsafe(const char *type_str, const int8_t action)
{
    last_battery_failsafe = type_str;
    last_battery_failsafe_action = action;
    battery_failsafe_count++;
    // The battery path has no timeout and no marks of its own: each call applies the action at
    // once.
    apply_failsafe_action(action, ModeReason::FAILSAFE, HK_Arming::Method::BATTERYFAILSAFE);
}

// The failsafe action table: 0 nothing, 1 RTL else Hold, 2 Hold, 3 SmartRTL
// else RTL else Hold, 4 SmartRTL else Hold (with smartrtl_hold_reason), 5
// disarm (by disarm_method); the mode changes give the failsafe reason.
void Trakon::apply_failsafe_action(int8_t action, ModeReason smartrtl_hold_reason,
                                   HK_Arming::Method disarm_method)
{
    switch (action) {
    case 0:
        break;
    case 1:
        if (!set_mode(mode_rtl, ModeReason::FAILSAFE)) {
            (void)set_mode(mode_hold, ModeReason::FAILSAFE);
        }
        break;
    case 2:
        (void)set_mode(mode_hold, ModeReason::FAILSAFE);
        break;
    case 3:
        // The order is the preference, and && stops at the first mode that accepts. Hold is tried
        // only when both SmartRTL and RTL are refused.
        if (!set_mode(mode_smartrtl, ModeReason::FAILSAFE) &&
            !set_mode(mode_rtl, ModeReason::FAILSAFE)) {
            (void)set_mode(mode_hold, ModeReason::FAILSAFE);
        }
        break;
    case 4:
        if (!set_mode(mode_smartrtl, ModeReason::FAILSAFE)) {
            (void)set_mode(mode_hold, smartrtl_hold_reason);
        }
        break;
    case 5:
        (void)arming.disarm(disarm_method);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Estimator
// ---------------------------------------------------------------------------

bool Trakon::ekf_position_ok() const
{
    if (!ahrs_position_usable()) {
        return false;
    }
    const uint32_t status = ahrs_filter_status();
    // Armed, the filter must have a horizontal position now and not be in constant-position mode.
    // Disarmed, a predicted position is enough.
    if (arming.is_armed()) {
        return (status & (FILTER_HORIZ_POS_REL | FILTER_HORIZ_POS_ABS)) != 0 &&
               (status & FILTER_CONST_POS_MODE) == 0;
    }
    return (status & (FILTER_HORIZ_POS_ABS | FILTER_PRED_HORIZ_POS_ABS | FILTER_HORIZ_POS_REL |
                      FILTER_PRED_HORIZ_POS_REL)) != 0;
}

bool Trakon::ekf_over_threshold() const
{
    const float thresh = g.fs_ekf_thresh.get();
    if (thresh <= 0.0f) {
        return false;
    }
    float vel = 0.0f;
    float pos = 0.0f;
    float hgt = 0.0f;
    float mag = 0.0f;
    if (ahrs_get_variances(vel, pos, hgt, mag)) {
        // Compass and position have one vote each, velocity two, and two votes fail the check;
        // height has none. With a threshold of 0.8, position at 0.9 alone gives 1 and passes on to
        // the position test, while velocity at 0.9 alone gives 2 and fails.
        uint8_t over = 0;
        over += mag >= thresh ? 1 : 0;
        over += vel >= thresh ? 1 : 0;
        over += pos >= thresh ? 1 : 0;
        // The velocity vote counts twice.
        over += vel >= thresh ? 1 : 0;
        // No optical flow is hosted, so velocity alone can be decisive.
        if (vel >= 2.0f * thresh) {
            return true;
        }
        if (over >= 2) {
            return true;
        }
    }
    // Reached with fewer than two votes or with no variances at all; the estimate then still fails
    // if its position is not usable.
    return !ekf_position_ok();
}

void Trakon::ekf_check()
{
    Location origin;
    // Until there is an origin the check neither counts nor clears anything.
    if (!ahrs_get_origin(origin)) {
        return;
    }
    if (!arming.is_armed() || g.fs_ekf_thresh.get() <= 0.0f) {
        _ekf_check.fail_count = 0;
        _ekf_check.bad_variance = false;
        HK_Notify::flags.ekf_bad = 0;
        failsafe_ekf_off_event();
        return;
    }
    if (ekf_over_threshold()) {
        if (!_ekf_check.bad_variance) {
            _ekf_check.fail_count++;
            if (_ekf_check.fail_count >= EKF_CHECK_ITERATIONS_MAX) {
                // The counter is held at its ceiling, so recovery takes ten good passes. Bad
                // passes during recovery do not raise it again, because bad_variance already
                // stands.
                _ekf_check.fail_count = EKF_CHECK_ITERATIONS_MAX;
                _ekf_check.bad_variance = true;
                write_error(logger, ERR_EKFCHECK, ERR_CODE_EKFCHECK_BAD_VARIANCE);
                const uint32_t now_ms = HK_HAL::millis();
                if (_ekf_check.last_warn_time_ms == 0 ||
                    now_ms - _ekf_check.last_warn_time_ms > EKF_WARNING_INTERVAL_MS) {
                    send_text_f(2, "EKF variance");
                    // Zero means never warned, so a warning sent at clock 0 is stored as 1. The 30
                    // s spacing limits this text only; the record above and the event below are
                    // not held back.
                    _ekf_check.last_warn_time_ms = now_ms == 0 ? 1 : now_ms;
                }
                failsafe_ekf_event();
            }
        }
    } else if (_ekf_check.fail_count > 0) {
        _ekf_check.fail_count--;
        if (_ekf_check.fail_count == 0 && _ekf_check.bad_variance) {
            _ekf_check.bad_variance = false;
            write_error(logger, ERR_EKFCHECK, 0);
            failsafe_ekf_off_event();
        }
    }
    HK_Notify::flags.ekf_bad = _ekf_check.bad_variance;
}

void Trakon::failsafe_ekf_event()
{
    if (_failsafe.ekf) {
        return;
    }
    // Latched before the mode is looked at, so the failsafe is recorded even in a mode that needs
    // no position. The latch also keeps the Hold request to one per event.
    _failsafe.ekf = true;
    write_error(logger, ERR_FAILSAFE_EKFINAV, 1);
    if (!_control_mode->requires_position()) {
        return;
    }
    // 0 takes no action, 2 only tells the operator, and every other value also asks for Hold.
    switch (g.fs_ekf_action.get()) {
    case 0:
        return;
    case 2:
        send_text_f(2, "EKF failsafe");
        return;
    default:
        (void)set_mode(mode_hold, ModeReason::EKF_FAILSAFE);
        send_text_f(2, "EKF failsafe");
        return;
    }
}

void Trakon::failsafe_ekf_off_event()
{
    if (!_failsafe.ekf) {
        return;
    }
    // Clearing only drops the latch and reports it; the mode that was in force before Hold is not
    // restored.
    _failsafe.ekf = false;
    write_error(logger, ERR_FAILSAFE_EKFINAV, 0);
    send_text_f(2, "EKF failsafe cleared");
}

// ---------------------------------------------------------------------------
// Crash and fence
// ---------------------------------------------------------------------------

void Trakon::crash_check()
{
    if (!arming.is_armed() || g.fs_crash_check.get() == 0 ||
        (!_control_mode->is_autopilot_mode() && !is_balancebot())) {
        _crash_counter = 0;
        return;
    }
    const float angle_rad = float(_g2.crash_angle.get()) * DEG_TO_RAD;
    // A crash angle of 0 switches the tilt test off. Without that test any tilt at all would
    // exceed the limit. A setting of 30 degrees gives about 0.524 rad.
    const bool rolled_over =
        _g2.crash_angle.get() != 0 &&
        (std::fabs(ahrs_pitch_rad()) > angle_rad || std::fabs(ahrs_roll_rad()) > angle_rad);
    bool crashed = false;
    if (is_balancebot()) {
        crashed = rolled_over;
    } else {
        // A stuck vehicle shows low speed and low yaw rate although the throttle is at 5 percent
        // or more. A single pass without all three starts the count again, so 20 passes in a row
        // are needed. A rollover skips the count and acts on its first pass.
        if (!rolled_over && (_ground_speed >= CRASH_CHECK_SPEED_MIN_M_S ||
                             std::fabs(ahrs_yaw_rate_body()) >= CRASH_CHECK_YAW_RATE_MIN_RAD_S ||
                             std::fabs(motors.get_throttle()) < CRASH_CHECK_THROTTLE_MIN_PCT)) {
            _crash_counter = 0;
            return;
        }
        _crash_counter++;
        crashed = rolled_over || _crash_counter >= CRASH_CHECK_TRIGGER;
    }
    if (!crashed) {
        return;
    }
    write_error(logger, ERR_CRASH_CHECK, 1);
    if (is_balancebot()) {
        send_text_f(0, "Crash: Disarming");
        (void)arming.disarm(HK_Arming::Method::CRASH);
        return;
    }
    send_text_f(0, "Crash: Going to HOLD");
    (void)set_mode(mode_hold, ModeReason::CRASH_FAILSAFE);
    // Hold comes first in either case; a setting of 2 disarms as well. The CRASH method given here
    // is what last_disarm_was_crash() looks for.
    if (g.fs_crash_check.get() == 2) {
        (void)arming.disarm(HK_Arming::Method::CRASH);
    }
}

void Trakon::fence_check()
{
    // Read before check(), so the earlier breaches can be compared with those left after it. The
    // check also runs while disarmed, only without action or record.
    const uint8_t orig_breaches = fence.get_breaches();
    const uint8_t new_breaches = fence.check();
    if (!arming.is_armed()) {
        return;
    }
    if (new_breaches != 0) {
        // FENCE_ACTION 0 only records the breach.
        if (fence.action.get() == 0) {
            return;
        }
        // Far outside, the way back may not be clear: stop.
        if (fence.get_breach_distance(new_breaches) > FENCE_DEEP_BREACH_M) {
            (void)set_mode(mode_hold, ModeReason::FENCE_BREACHED);
        } else {
            apply_failsafe_action(fence.action.get(), ModeReason::FENCE_BREACHED,
                                  HK_Arming::Method::FENCEBREACH);
        }
        write_error(logger, ERR_FENCE, fence.get_breaches());
        return;
    }
    // The breach is over once every breached fence has cleared: said once,
    // not again at every check of a breach that stands.
    if (orig_breaches != 0 && fence.get_breaches() == 0) {
        write_error(logger, ERR_FENCE, 0);
    }
}

// ---------------------------------------------------------------------------
// Main-loop lock-up (timer thread)
// ---------------------------------------------------------------------------

void Trakon::failsafe_check()
{
    const uint32_t now_us = HK_HAL::micros();
    const uint16_t ticks = scheduler.tick_counter();
    // Any difference counts as progress, so the wrap of the 16-bit tick counter does no harm. The
    // stamp moves only when the main loop does.
    if (ticks != _lockup.last_ticks) {
        _lockup.last_ticks = ticks;
        _lockup.last_timestamp_us = now_us;
        return;
    }
    // A last change at 1000000 us does not act at 1200000 but does at 1200001. The unsigned
    // difference also holds across the wrap of the microsecond clock.
    if (now_us - _lockup.last_timestamp_us <= LOCKUP_LIMIT_US || !arming.armed_flag()) {
        return;
    }
    // The stalled main thread may hold the logger's, the scheduler's or
    // the parameters' lock: only the armed state changes here, at once;
    // the record and the text follow when the main thread runs again.
    arming.clear_armed_now(HK_Arming::Method::CPUFAILSAFE);
    if (hal.util != nullptr) {
        hal.util->set_soft_armed(false);
    }
    // The moment of the disarm is kept here because the record is written later; the pending flag
    // is raised only after the time is stored.
    _lockup_disarm_time_us = HK_HAL::micros64();
    _lockup_disarm_pending = true;
}

void Trakon::finish_lockup_disarm()
{
    _lockup_disarm_pending = false;
    arming.write_async_disarm_record(HK_Arming::Method::CPUFAILSAFE, _lockup_disarm_time_us);
}

void Trakon::send_mission_item_reached(uint16_t seq)
{
    gcs_front.send_mission_item_reached_message(seq);
    _mission_item_reached_count++;
}
