/*
 * Turns status flags and events into on/off patterns on one GPIO pin. Each update lets
 * choose_pattern start a pattern on an event or on a flag that differs from its remembered copy,
 * then sets the pin from the pattern bit for the time elapsed. init must succeed first, since it
 * sets up the pin and takes the starting flag states.
 */
#include "io/notify/Buzzer.hpp"

#include "io/notify/HK_Notify.hpp"

bool Buzzer::init()
{
    const HK_Notify::Params &p = _notify.params();
    if (p.buzzer_types == 0 || p.buzzer_pin <= 0 ||
        !_notify.board().pin_valid(uint8_t(p.buzzer_pin))) {
        return false;
    }
    _pin = uint8_t(p.buzzer_pin);
    _notify.board().pin_output(_pin);
    // Written once whatever the level, so the pin starts silent.
    _on = true;
    set_on(false);
    // Taken as already known, so the state at start-up makes no sound.
    _armed = HK_Notify::flags.armed != 0;
    _gyro_calibrated = HK_Notify::flags.gyro_calibrated;
    return true;
}

void Buzzer::set_on(bool on)
{
    if (on == _on) {
        return;
    }
    _on = on;
    const uint8_t on_level = _notify.params().buzzer_level ? 1 : 0;
    _notify.board().pin_write(_pin, on ? on_level : uint8_t(!on_level));
}

void Buzzer::play_pattern(uint32_t pattern, uint32_t now_ms)
{
    _pattern = pattern;
    _pattern_start_ms = now_ms;
    _started = true;
}

void Buzzer::choose_pattern(uint32_t now_ms)
{
    const HK_NotifyFlags &f = HK_Notify::flags;
    if (HK_Notify::events & HK_NotifyEvent::ARMING_FAILED) {
        play_pattern(PATTERN_SINGLE, now_ms);
        return;
    }
    // A change that lasts through the interval is still announced afterwards, because its
    // remembered copy is not yet updated.
    if (_started && now_ms - _pattern_start_ms < MIN_INTERVAL_MS) {
        return;
    }
    if (f.gyro_calibrated != _gyro_calibrated) {
        _gyro_calibrated = f.gyro_calibrated;
        play_pattern(PATTERN_GYROS_DONE, now_ms);
    }
    if (f.pre_arm_check && !_prearm_played) {
        _prearm_played = true;
        play_pattern(PATTERN_PREARM_GOOD, now_ms);
    }
    // The patterns below replace the two above when they start.
    if ((f.armed != 0) != _armed) {
        _armed = f.armed != 0;
        play_pattern(_armed ? PATTERN_ARMED : PATTERN_SINGLE, now_ms);
        return;
    }
    if ((f.ekf_bad != 0) != _ekf_bad) {
        _ekf_bad = f.ekf_bad != 0;
        if (_ekf_bad) {
            play_pattern(PATTERN_EKF_BAD, now_ms);
        }
        return;
    }
    // These conditions have no remembered copy, so their pattern starts again after each interval
    // while they last.
    if (f.vehicle_lost) {
        play_pattern(PATTERN_LOST, now_ms);
    } else if (f.failsafe_battery) {
        play_pattern(PATTERN_SINGLE, now_ms);
    }
}

void Buzzer::update()
{
    const uint32_t now_ms = _notify.board().millis();
    choose_pattern(now_ms);
    if (_pattern == 0) {
        set_on(false);
        return;
    }
    const uint32_t elapsed_ms = now_ms - _pattern_start_ms;
    if (elapsed_ms >= PATTERN_MS) {
        _pattern = 0;
        set_on(false);
        return;
    }
    // At 250 ms the step is 2, so bit 29 decides; PATTERN_LOST has it set. The cut-off above keeps
    // the step at 31 or less.
    set_on((_pattern & (1U << (31U - elapsed_ms / 100U))) != 0);
}
