#pragma once
// HK_ToneAlarm: makes the vehicle's state audible as tunes on the board's
// tone generator. At 50 Hz it compares the notify flags and events with
// what it last saw and starts the matching tune of its table; the tune
// player (MMLPlayer) runs in the 1 kHz timer thread. Continuous tunes
// (vehicle lost, battery failsafe, calibration ...) are replayed 2 s after
// a short tune interrupted them. Ground-station tunes come in through
// play_tune. With NTF_BUZZ_TYPES bit 2 each note also goes out as a
// DroneCAN beep (NotifyCanLink), sent from the main thread.
//
// Context: update and play_tune in the main thread, the player in the
// timer thread; both hold the alarm's lock.
#include "hal/Semaphore.hpp"
#include "io/notify/MMLPlayer.hpp"
#include "io/notify/NotifyDevice.hpp"

class HK_ToneAlarm : public NotifyDevice, private MMLPlayer::ToneSink {
public:
    // Indices of the tune table.
    enum Tune : uint8_t {
        QUIET_NEG = 0,
        LOUD_NEG = 1,
        QUIET_NEU = 2,
        LOUD_NEU = 3,
        QUIET_POS = 4,
        LOUD_POS = 5,
        LOUD_READY_OR_FINISHED = 6,
        QUIET_READY_OR_FINISHED = 7,
        LOUD_ATTENTION_NEEDED = 8,
        ARMING_WARNING = 9,
        WP_COMPLETE = 10,
        LOUD_VEHICLE_LOST_CTS = 12,
        LOUD_BATTERY_ALERT_CTS = 13,
        QUIET_COMPASS_CALIBRATING_CTS = 14,
        WAITING_FOR_THROW = 15,
        LOUD_1 = 16, // 16..22: tuning parameter 1..7
        TUNING_START = 23,
        TUNING_SAVE = 24,
        TUNING_ERROR = 25,
        LEAK_DETECTED = 26,
        QUIET_SHUTDOWN = 27,
        QUIET_NOT_READY_OR_NOT_FINISHED = 28,
        STARTUP = 29,
        NO_SDCARD = 30,
        EKF_ALERT = 31,
        NUM_TUNES = 32,
        NONE = 255,
    };
    struct TuneInfo {
        bool continuous;
        const char *text;
    };
    static const TuneInfo tunes[NUM_TUNES];
    static constexpr uint32_t CONT_REPLAY_MS = 2000;
    // NTF_BUZZ_TYPES bit 2: each note also as a DroneCAN beep.
    static constexpr uint8_t BUZZ_DRONECAN = 4;
    // Notes kept between two updates for the bus (more are not sent).
    static constexpr uint8_t MAX_PENDING_BEEPS = 4;
    // The directory whose presence says a storage card is fitted.
    static constexpr const char *CARD_DIRECTORY = "/HKV";

    explicit HK_ToneAlarm(HK_Notify &notify);
    ~HK_ToneAlarm() override;

    // False unless NTF_BUZZ_TYPES is not 0, a lock can be made and the
    // board's tone generator starts; then registers the player's timer
    // callback and plays the start-up tune (29 with the card directory,
    // else 30).
    bool init() override;
    void update() override;
    // Copies at most 99 characters of text and plays them.
    void play_tune(const char *text) override;

    // The tune last started from the table (NONE when none or stopped)
    // and the continuous one.
    uint8_t tune_playing() const { return _tune_playing; }
    uint8_t cont_tune() const { return _cont_tune; }
    // The player's timer callback (1 kHz).
    void timer_task();

private:
    void tone(float frequency_hz, float volume, uint32_t duration_ms) override;
    int8_t volume_percent() const override;

    // The notes played since the last update, to the DroneCAN link.
    void send_beeps();
    void play_tone(uint8_t index);
    void stop_cont_tone();
    void check_cont_tone();

    HK_HAL::Semaphore *_sem = nullptr;
    MMLPlayer _player{*this};
    char _text[MMLPlayer::MAX_TEXT + 1] = {};
    uint8_t _tune_playing = NONE;
    uint8_t _cont_tune = NONE;
    uint32_t _tune_start_ms = 0;
    bool _have_played_ready = false;
    struct Beep {
        float frequency_hz;
        float duration_s;
    };
    Beep _beeps[MAX_PENDING_BEEPS] = {};
    uint8_t _beep_count = 0;

    // The flags as last seen.
    struct Seen {
        bool armed;
        bool failsafe_battery;
        bool parachute_release;
        bool pre_arm_check;
        bool failsafe_radio;
        bool failsafe_gcs;
        bool failsafe_ekf;
        bool vehicle_lost;
        bool compass_cal_running;
        bool temp_cal_running;
        bool waiting_for_throw;
        bool leak_detected;
        bool powering_off;
    };
    Seen _seen{};
};
