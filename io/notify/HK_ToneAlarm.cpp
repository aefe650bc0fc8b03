/*
 * Plays tunes for changes in the vehicle's status flags and for one-shot events. update, on the
 * main thread, compares the flags with the copies in _seen and picks tunes through play_tone,
 * while timer_task moves the player on from the timer thread. _sem guards what the two threads
 * share: the player, its text and the pending beeps. A continuous tune is remembered in _cont_tune
 * and comes back after another tune has interrupted it. Notes for the DroneCAN bus are queued in
 * tone and sent by a later update.
 */
#include "io/notify/HK_ToneAlarm.hpp"

#include <cstring>

#include "hal/WithSemaphore.hpp"
#include "io/notify/HK_Notify.hpp"
#include "io/notify/NotifyCanLink.hpp"

// Indexed by the tune constants, so the order of the rows must follow theirs. Rows marked true are
// continuous, and play_tone remembers them for replay.
const HK_ToneAlarm::TuneInfo HK_ToneAlarm::tunes[NUM_TUNES] = {
    {false, "MFT200L4<<<B#A#2"},
    {false, "MFT100L4>B#A#2P8B#A#2"},
    {false, "MFT200L4<B#"},
    {false, "MFT100L4>B#"},
    {false, "MFT200L4<A#B#"},
    {false, "MFT100L4>A#B#"},
    {false, "MFT100L4>G#6A#6B#4"},
    {false, "MFT200L4<G#6A#6B#4"},
    {false, "MFT100L4>A#A#A#A#"},
    {false, "MNT75L1O2G"},
    {false, "MFT200L8G>C3"},
    {true, "MBT200L2A-G-A-G-A-G-"},
    {true, "MBT200>A#1"},
    {true, "MBNT255>A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8"},
    {true, "MBNT255<C16P2"},
    {true, "MBNT90L4O2A#O3DFN0N0N0"},
    {false, "MFT100L8>B"},
    {false, "MFT100L8>BB"},
    {false, "MFT100L8>BBB"},
    {false, "MFT100L8>BBBB"},
    {false, "MFT100L8>BBBBB"},
    {false, "MFT100L8>BBBBBB"},
    {false, "MFT100L8>BBBBBBB"},
    {false, "MFT100L20>C#D#"},
    {false, "MFT100L10DBDB>"},
    {false, "MFT100L10>BBBBBBBB"},
    {true, "MBT255L8>A+AA-"},
    {false, "MFMST200L32O3ceP32cdP32ceP32c<c>c<cccP8L32>c>c<P32<c<c"},
    {false, "MFT200L4<B#4A#6G#6"},
    {false, "MFT240L8O4aO5dcO4aO5dcO4aO5dcL16dcdcdcdc"},
    {false, "MNBGG"},
    {true, "MBNT255>A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8"},
};

HK_ToneAlarm::HK_ToneAlarm(HK_Notify &notify) : NotifyDevice(notify) {}

HK_ToneAlarm::~HK_ToneAlarm()
{
    delete _sem;
}

// Must run with _sem held, because send_beeps empties the same queue under it. Notes of frequency
// 0 are not queued, and those beyond a full queue are dropped; 250 ms is stored as 0.25 s.
void HK_ToneAlarm::tone(float frequency_hz, float volume, uint32_t duration_ms)
{
    _notify.board().set_tone(frequency_hz, volume, duration_ms);
    // Bus sends take locks the timer thread must not wait on: the main
    // thread's update sends the notes kept here.
    if ((uint8_t(_notify.params().buzzer_types) & BUZZ_DRONECAN) != 0 && frequency_hz > 0.0f &&
        _beep_count < MAX_PENDING_BEEPS) {
        _beeps[_beep_count++] = {frequency_hz, float(duration_ms) * 0.001f};
    }
}

void HK_ToneAlarm::send_beeps()
{
    // The queue is copied out so that the bus sends, which take their own locks, run after _sem is
    // released and do not hold up timer_task.
    Beep beeps[MAX_PENDING_BEEPS];
    uint8_t n = 0;
    {
        WITH_SEMAPHORE(_sem);
        n = _beep_count;
        for (uint8_t i = 0; i < n; i++) {
            beeps[i] = _beeps[i];
        }
        _beep_count = 0;
    }
    NotifyCanLink *link = NotifyCanLink::get();
    for (uint8_t i = 0; i < n && link != nullptr; i++) {
        (void)link->send_beep(beeps[i].frequency_hz, beeps[i].duration_s);
    }
}

int8_t HK_ToneAlarm::volume_percent() const
{
    return _notify.params().buzzer_volume;
}

bool HK_ToneAlarm::init()
{
    const uint8_t types = uint8_t(_notify.params().buzzer_types);
    if (types == 0) {
        return false;
    }
    // The semaphore must exist before the timer is registered and the first tune is played, as
    // both use it. On a failure here add_device deletes the device, and the destructor frees the
    // semaphore.
    _sem = _notify.board().new_semaphore();
    if (_sem == nullptr || !_notify.board().tone_init(types)) {
        return false;
    }
    const HK_NotifyFlags &f = HK_Notify::flags;
    _seen.armed = f.armed != 0;
    _seen.failsafe_battery = f.failsafe_battery != 0;
    // Starting as true keeps checks that already pass silent. If they fail at first, that change
    // is silent too while _have_played_ready is unset, and the ready tune comes at the first pass.
    _seen.pre_arm_check = true;
    _cont_tune = NONE;
    _notify.board().register_timer(FUNCTOR_BIND_MEMBER(&HK_ToneAlarm::timer_task, void));
    play_tone(_notify.board().directory_exists(CARD_DIRECTORY) ? STARTUP : NO_SDCARD);
    return true;
}

void HK_ToneAlarm::timer_task()
{
    // The timer thread does not wait: if the main thread holds _sem, this run is skipped and a
    // later one moves the tune on.
    if (_sem->take_nonblocking()) {
        _player.update(_notify.board().micros());
        _sem->give();
    }
}

void HK_ToneAlarm::play_tune(const char *text)
{
    WITH_SEMAPHORE(_sem);
    // The player is stopped before _text is overwritten. The copy is needed because the caller's
    // text may be gone while the tune still plays, as with the local buffer in handle_play_tune.
    _player.stop();
    size_t n = 0;
    while (n < MMLPlayer::MAX_TEXT && text[n] != '\0') {
        n++;
    }
    memcpy(_text, text, n);
    _text[n] = '\0';
    _player.play(_text, _notify.board().micros());
}

void HK_ToneAlarm::play_tone(uint8_t index)
{
    if (index >= NUM_TUNES) {
        return;
    }
    _tune_playing = index;
    _tune_start_ms = _notify.board().millis();
    if (tunes[index].continuous) {
        _cont_tune = index;
    }
    play_tune(tunes[index].text);
}

void HK_ToneAlarm::stop_cont_tone()
{
    // Cuts the sound only if the continuous tune is the latest one started. A one-shot tune over
    // it is left to finish, and clearing _cont_tune keeps the continuous one from returning.
    if (_cont_tune != NONE && _cont_tune == _tune_playing) {
        play_tune("");
        _tune_playing = NONE;
    }
    _cont_tune = NONE;
}

void HK_ToneAlarm::check_cont_tone()
{
    // After the replay both indices are equal, so the tune is not restarted at each update.
    if (_cont_tune != NONE && _cont_tune != _tune_playing &&
        _notify.board().millis() - _tune_start_ms > CONT_REPLAY_MS) {
        play_tone(_cont_tune);
    }
}

void HK_ToneAlarm::update()
{
    if (_notify.params().buzzer_types == 0) {
        return;
    }
    send_beeps();
    const HK_NotifyFlags &f = HK_Notify::flags;
    uint32_t &events = HK_Notify::events;
    namespace E = HK_NotifyEvent;

    check_cont_tone();

    if (f.powering_off) {
        if (!_seen.powering_off) {
            play_tone(QUIET_SHUTDOWN);
        }
        _seen.powering_off = true;
        return;
    }

    if ((f.compass_cal_running != 0) != _seen.compass_cal_running) {
        _seen.compass_cal_running = f.compass_cal_running != 0;
        if (_seen.compass_cal_running) {
            // The order matters: the first call records the continuous tune in _cont_tune, the
            // second replaces its sound at once with the short one.
            play_tone(QUIET_COMPASS_CALIBRATING_CTS);
            play_tone(QUIET_POS); // the continuous tune resumes 2 s later
        } else if (_cont_tune == QUIET_COMPASS_CALIBRATING_CTS) {
            stop_cont_tone();
        }
    }
    if ((f.temp_cal_running != 0) != _seen.temp_cal_running) {
        _seen.temp_cal_running = f.temp_cal_running != 0;
        if (_seen.temp_cal_running) {
            play_tone(QUIET_COMPASS_CALIBRATING_CTS);
            play_tone(QUIET_POS);
        } else if (_cont_tune == QUIET_COMPASS_CALIBRATING_CTS) {
            stop_cont_tone();
        }
    }

    // Returning leaves _seen untouched for the flags below, so a change that lasts is still
    // announced by a later update.
    if (events & (E::COMPASS_CAL_START | E::COMPASS_CAL_CANCELLED)) {
        play_tone(QUIET_NEU);
        return;
    }
    if (events & (E::COMPASS_CAL_SAVED | E::TEMP_CAL_SAVED)) {
        play_tone(QUIET_READY_OR_FINISHED);
        return;
    }
    if (events & (E::COMPASS_CAL_FAILED | E::TEMP_CAL_FAILED)) {
        play_tone(QUIET_NEG);
        return;
    }
    if (events & E::TEMP_CAL_START) {
        play_tone(QUIET_NEU);
        return;
    }

    // A running calibration keeps its own sound.
    if (_seen.compass_cal_running || _seen.temp_cal_running) {
        return;
    }

    // Each play_tone replaces the one before, so from here on the last match in an update is the
    // one heard: a failed arming together with a mode change gives QUIET_NEG.
    if (f.armed && (events & (E::AUTOTUNE_COMPLETE | E::MISSION_COMPLETE))) {
        play_tone(LOUD_READY_OR_FINISHED);
    }
    if (f.armed && (events & E::AUTOTUNE_FAILED)) {
        play_tone(LOUD_NEG);
    }
    if (events & E::WAYPOINT_COMPLETE) {
        play_tone(WP_COMPLETE);
    }
    if (events & E::USER_MODE_CHANGE) {
        play_tone(f.armed ? LOUD_NEU : QUIET_NEU);
    }
    if (events & E::USER_MODE_CHANGE_FAILED) {
        play_tone(f.armed ? LOUD_NEG : QUIET_NEG);
    }
    if (events & E::FAILSAFE_MODE_CHANGE) {
        play_tone(LOUD_ATTENTION_NEEDED);
    }
    if (events & E::ARMING_FAILED) {
        play_tone(QUIET_NEG);
    }

    if ((f.failsafe_radio != 0) != _seen.failsafe_radio) {
        _seen.failsafe_radio = f.failsafe_radio != 0;
        if (_seen.failsafe_radio) {
            // While armed, the start of this failsafe has no tune here; a FAILSAFE_MODE_CHANGE
            // event brings its own.
            if (!f.armed) {
                play_tone(QUIET_NEG);
            }
        } else {
            play_tone(f.armed ? LOUD_POS : QUIET_POS);
        }
    }
    if ((f.failsafe_gcs != 0) != _seen.failsafe_gcs) {
        _seen.failsafe_gcs = f.failsafe_gcs != 0;
        if (_seen.failsafe_gcs) {
            if (!f.armed) {
                play_tone(QUIET_NEG);
            }
        } else {
            play_tone(f.armed ? LOUD_POS : QUIET_POS);
        }
    }

    if ((f.pre_arm_check != 0) != _seen.pre_arm_check) {
        _seen.pre_arm_check = f.pre_arm_check != 0;
        if (_seen.pre_arm_check) {
            play_tone(QUIET_READY_OR_FINISHED);
            _have_played_ready = true;
        } else if (_have_played_ready) {
            play_tone(QUIET_NOT_READY_OR_NOT_FINISHED);
        }
    }

    if ((f.armed != 0) != _seen.armed) {
        _seen.armed = f.armed != 0;
        if (_seen.armed) {
            play_tone(ARMING_WARNING);
        } else {
            play_tone(QUIET_NEU);
            // While a leak is recorded, disarming must not drop the continuous tune.
            if (!_seen.leak_detected) {
                stop_cont_tone();
            }
        }
    }

    // Both edges are recorded though only the start sounds, so a second battery failsafe is
    // announced again.
    if ((f.failsafe_battery != 0) != _seen.failsafe_battery) {
        _seen.failsafe_battery = f.failsafe_battery != 0;
        if (_seen.failsafe_battery) {
            play_tone(LOUD_BATTERY_ALERT_CTS);
        }
    }
    if ((f.parachute_release != 0) != _seen.parachute_release) {
        _seen.parachute_release = f.parachute_release != 0;
        if (_seen.parachute_release) {
            play_tone(LOUD_ATTENTION_NEEDED);
        }
    }

    if ((f.vehicle_lost != 0) != _seen.vehicle_lost) {
        _seen.vehicle_lost = f.vehicle_lost != 0;
        if (_seen.vehicle_lost) {
            play_tone(LOUD_VEHICLE_LOST_CTS);
        } else {
            stop_cont_tone();
        }
    }
    if ((f.waiting_for_throw != 0) != _seen.waiting_for_throw) {
        _seen.waiting_for_throw = f.waiting_for_throw != 0;
        if (_seen.waiting_for_throw) {
            play_tone(WAITING_FOR_THROW);
        } else {
            stop_cont_tone();
        }
    }
    if ((f.leak_detected != 0) != _seen.leak_detected) {
        _seen.leak_detected = f.leak_detected != 0;
        if (_seen.leak_detected) {
            play_tone(LEAK_DETECTED);
        } else {
            stop_cont_tone();
        }
    }

    // HK_Notify::update keeps the tuning bits, so one that is set during an early return above
    // waits for a later update. Clearing it here, through the reference to the shared word, makes
    // it play once.
    if (events & E::TUNING_START) {
        play_tone(TUNING_START);
        events &= ~E::TUNING_START;
    }
    if (events & E::TUNING_NEXT_MASK) {
        // The mask test means n is at least 1; 3 gives LOUD_1 + 2, so those rows must be
        // consecutive in the table.
        const uint8_t n = uint8_t((events & E::TUNING_NEXT_MASK) >> E::TUNING_NEXT_SHIFT);
        play_tone(uint8_t(LOUD_1 + n - 1));
        events &= ~E::TUNING_NEXT_MASK;
    }
    if (events & E::TUNING_SAVE) {
        play_tone(TUNING_SAVE);
        events &= ~E::TUNING_SAVE;
    }
    if (events & E::TUNING_ERROR) {
        play_tone(TUNING_ERROR);
        events &= ~E::TUNING_ERROR;
    }

    // Tested last, so EKF_ALERT replaces any tune started earlier in the same update.
    if ((f.failsafe_ekf != 0) != _seen.failsafe_ekf) {
        _seen.failsafe_ekf = f.failsafe_ekf != 0;
        if (_seen.failsafe_ekf) {
            play_tone(EKF_ALERT);
        }
    }
}
