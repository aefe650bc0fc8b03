#pragma once
// HK_NotifyState: the status flags and one-shot events the rest of the
// system posts for people to see and hear. The sensors, the estimator,
// the batteries, the arming code and the vehicle write them; the notify
// devices (LEDs, buzzer, tone alarm, io/notify) read them at 50 Hz.
//
// They live here, below the sensors, so that every writer reaches them
// without depending on the devices above. HK_Notify (io/notify) inherits
// them, so HK_Notify::flags and HK_Notify::events name the same storage.
//
// Concurrency: each flag is one byte and the events one word, each written
// whole from the main thread (the compass calibration and battery code
// included); readers see either the old or the new value.
#include <cstdint>

// The flags, one byte each, in this order (ground-station telemetry and
// the DroneCAN notify broadcast read them by position). 0/1 unless noted.
struct HK_NotifyFlags {
    uint8_t initialising;        // 0: start-up sensor calibration running
    uint8_t gps_status;          // 1: fix type, 0 none .. 3 3-D, 4+ DGPS and better
    uint8_t gps_num_sats;        // 2: satellites in use
    uint8_t flight_mode;         // 3: current mode number
    uint8_t armed;               // 4
    uint8_t soft_armed;          // 5: board soft-armed state
    uint8_t pre_arm_check;       // 6: pre-arm checks pass
    uint8_t pre_arm_gps_check;   // 7: pre-arm GPS checks pass
    uint8_t save_trim;           // 8
    uint8_t esc_calibration;     // 9: set while a motor test runs
    uint8_t failsafe_radio;      // 10
    uint8_t failsafe_battery;    // 11
    uint8_t failsafe_gcs;        // 12
    uint8_t failsafe_ekf;        // 13
    uint8_t parachute_release;   // 14
    uint8_t ekf_bad;             // 15: the estimator reports problems
    uint8_t autopilot_mode;      // 16: the current mode is an autopilot mode
    uint8_t firmware_update;     // 17: firmware update or reboot imminent
    uint8_t compass_cal_running; // 18
    uint8_t leak_detected;       // 19
    uint8_t gps_fusion;          // 20: GPS in use by the estimator
    uint8_t gps_glitching;       // 21
    uint8_t have_pos_abs;        // 22: absolute position available
    uint8_t vehicle_lost;        // 23: lost-vehicle sound requested
    uint8_t waiting_for_throw;   // 24
    uint8_t powering_off;        // 25
    uint8_t video_recording;     // 26
    uint8_t temp_cal_running;    // 27: temperature calibration running
    uint8_t gyro_calibrated;     // 28: set when the start-up gyro calibration ends
};
static_assert(sizeof(HK_NotifyFlags) == 29, "the flags are 29 bytes, in order");

// Bits of the one-shot events word. They last until the end of the next
// HK_Notify::update, except the tuning bits, which the tone alarm clears
// once it has played them.
namespace HK_NotifyEvent {
constexpr uint32_t ARMING_FAILED = 1U << 0;
constexpr uint32_t USER_MODE_CHANGE = 1U << 1;
constexpr uint32_t USER_MODE_CHANGE_FAILED = 1U << 2;
constexpr uint32_t FAILSAFE_MODE_CHANGE = 1U << 3;
constexpr uint32_t AUTOTUNE_COMPLETE = 1U << 4;
constexpr uint32_t AUTOTUNE_FAILED = 1U << 5;
constexpr uint32_t MISSION_COMPLETE = 1U << 7;
constexpr uint32_t WAYPOINT_COMPLETE = 1U << 8;
constexpr uint32_t COMPASS_CAL_START = 1U << 9;
constexpr uint32_t COMPASS_CAL_SAVED = 1U << 10;
constexpr uint32_t COMPASS_CAL_FAILED = 1U << 11;
constexpr uint32_t COMPASS_CAL_CANCELLED = 1U << 12;
constexpr uint32_t TUNING_START = 1U << 13;
// Bits 14-16: the number (1-7) of the next parameter being tuned.
constexpr uint8_t TUNING_NEXT_SHIFT = 14;
constexpr uint32_t TUNING_NEXT_MASK = 7U << TUNING_NEXT_SHIFT;
constexpr uint32_t TUNING_SAVE = 1U << 17;
constexpr uint32_t TUNING_ERROR = 1U << 18;
constexpr uint32_t TEMP_CAL_START = 1U << 19;
constexpr uint32_t TEMP_CAL_SAVED = 1U << 20;
constexpr uint32_t TEMP_CAL_FAILED = 1U << 21;
constexpr uint32_t TUNING_BITS = TUNING_START | TUNING_NEXT_MASK | TUNING_SAVE | TUNING_ERROR;
} // namespace HK_NotifyEvent

struct HK_NotifyState {
    // Zero at start-up; each writer sets and clears its own flags.
    static HK_NotifyFlags flags;
    // HK_NotifyEvent bits; writers OR them in.
    static uint32_t events;
};
