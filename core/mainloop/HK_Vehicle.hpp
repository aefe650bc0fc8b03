#pragma once
// HK_Vehicle: the base of the vehicle object. It implements the HAL's
// callbacks: setup() brings every core service up in a fixed order around
// the vehicle's own hooks (parameter loading, task table, subsystem
// start-up), and loop() runs one scheduler iteration and reports new
// internal errors once. It owns the common task table every vehicle runs,
// the delay callback that keeps ground stations served while the main
// thread sleeps, reboot, and ground-station mode-change blocking.
//
// The vehicle object derives from it, is the only instance (a second one
// stops the system with "Too many Vehicles") and is reached through
// HK::vehicle(). Neighbours the base calls come through HK_VehicleServices.
//
// Context: main thread.

#include "core/common/Location.hpp"
#include "core/mainloop/HK_CustomRotations.hpp"
#include "core/mainloop/HK_NotchTarget.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "core/math/Vector3.hpp"
#include "hal/HAL.hpp"

#include <cstdint>

// Why the mode changes; the vehicle's mode code gives the full list.
enum class ModeReason : uint8_t {
    UNKNOWN = 0,
    RC_COMMAND = 1,
    GCS_COMMAND = 2,
    FAILSAFE = 4,
    EKF_FAILSAFE = 6,
    MISSION_END = 8,
    FENCE_BREACHED = 10,
    CRASH_FAILSAFE = 19,
    FAILSAFE_SMARTRTL_HOLD = 25,
    INITIALISED = 26,
    FRSKY_COMMAND = 42, // a transmitter script over the FrSky telemetry
};

class HK_Vehicle : public HK_HAL::HAL::Callbacks {
public:
    static constexpr uint8_t NUM_COMMON_TASKS = 11;
    // Longest wait of reboot() for the storage mirror to reach flash, ms.
    // A full mirror is about 1920 lines at about one line per ms.
    static constexpr uint16_t REBOOT_STORAGE_WAIT_MS = 3000;
    // Outgoing message ids of the delay callback.
    static constexpr uint8_t MSG_HEARTBEAT = 0;
    static constexpr uint8_t MSG_SYS_STATUS = 4;
    static constexpr uint8_t SEVERITY_CRITICAL = 2;
    static constexpr uint8_t SEVERITY_WARNING = 4;
    static constexpr uint8_t SEVERITY_INFO = 6;

    // FLTMODE_GCSBLOCK: bit i blocks ground-station changes to the i-th mode
    // of the vehicle's mode list.
    HK_Int32 flight_mode_GCS_block;
    // Group table of the vehicle base: the user rotations nested at their
    // offset and the mode block. The other groups of the base join it with
    // the objects that own them.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 8;

    // ESC_TLM (element 12): the ESC telemetry store's parameters. The store
    // sits above the core, so the vehicle that holds it installs its
    // parameter object and table here before the parameters load; until
    // then the group has no members.
    void *esc_telem_params = nullptr;
    static const HK_Param::GroupInfo *esc_telem_var_info;
    // VISO (element 3): the visual-odometry front end, installed the same
    // way by the vehicle that holds it.
    void *visualodom_params = nullptr;
    static const HK_Param::GroupInfo *visualodom_var_info;
    // VTX_ (element 4): the video transmitter's settings, installed the
    // same way by the vehicle that holds the transmitter object.
    void *vtx_params = nullptr;
    static const HK_Param::GroupInfo *vtx_var_info;
    // FRSKY_ (element 6): the FrSky telemetry's settings, installed the same
    // way by the vehicle that holds them.
    void *frsky_params = nullptr;
    static const HK_Param::GroupInfo *frsky_var_info;
    // ARSPD (element 10): the air and water speed front end, installed the
    // same way by the vehicle that holds it.
    void *airspeed_params = nullptr;
    static const HK_Param::GroupInfo *airspeed_var_info;
    // FENCE_ (element 14): the geofence, installed the same way by the
    // vehicle that holds it.
    void *fence_params = nullptr;
    static const HK_Param::GroupInfo *fence_var_info;

    // services: the neighbours (borrowed, outlives the vehicle).
    // scheduler_sem: the board's scheduler semaphore, or null.
    explicit HK_Vehicle(HK_VehicleServices &services, HK_HAL::Semaphore *scheduler_sem = nullptr);
    ~HK_Vehicle() override;
    HK_Vehicle(const HK_Vehicle &) = delete;
    HK_Vehicle &operator=(const HK_Vehicle &) = delete;

    // HAL callbacks.
    void setup() override;
    void loop() override;

    // The vehicle's own operations.
    virtual bool set_mode(uint8_t mode, ModeReason reason) = 0;
    virtual uint8_t get_mode() const = 0;
    virtual bool current_mode_requires_mission() const { return false; }
    // The vehicle's task table, its length and the log bit of the PM record.
    virtual void get_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &task_count,
                                     uint32_t &log_bit) = 0;
    // While disarmed: true when the last disarm was for a crash.
    virtual bool is_crashed() const;
    virtual bool should_zero_rc_outputs_on_reboot() const { return false; }
    // Navigation queries of a ground station or display; false (nothing
    // known) unless the vehicle has them.
    virtual bool set_target_location(const Location &target)
    {
        (void)target;
        return false;
    }
    virtual bool is_landing() const { return false; }
    virtual bool is_taking_off() const { return false; }
    virtual bool get_wp_distance_m(float &distance_m) const
    {
        (void)distance_m;
        return false;
    }
    virtual bool get_wp_bearing_deg(float &bearing_deg) const
    {
        (void)bearing_deg;
        return false;
    }
    virtual bool get_wp_crosstrack_error_m(float &xtrack_m) const
    {
        (void)xtrack_m;
        return false;
    }
    virtual bool get_pan_tilt_norm(float &pan_norm, float &tilt_norm) const
    {
        (void)pan_norm;
        (void)tilt_norm;
        return false;
    }
    // The attitude for an on-screen display: the AHRS roll and pitch.
    virtual void get_osd_roll_pitch_rad(float &roll_rad, float &pitch_rad) const
    {
        _services.ahrs_roll_pitch_rad(roll_rad, pitch_rad);
    }
    virtual bool get_rate_ef_targets(Vector3<float> &rate_ef_targets) const
    {
        (void)rate_ef_targets;
        return false;
    }

    // The common table (filled at construction) and its length, 11.
    void get_common_scheduler_tasks(const HK_Scheduler::Task *&tasks, uint8_t &num_tasks) const;

    // Runs from the main thread while it sleeps 5 ms or longer: heartbeat
    // and status each second, links every 20 ms, "Initialising Halvark"
    // (or the configuration error) every 5 s, logging off meanwhile.
    static void scheduler_delay_callback();

    // "No such mode %u" (warning) and an ERR record.
    void notify_no_such_mode(uint8_t mode);
    // True when mode is in mode_list, its first position is below 32 and
    // that bit of FLTMODE_GCSBLOCK is set.
    bool block_GCS_mode_change(uint8_t mode, const uint8_t *mode_list, uint8_t list_length) const;

    // Prepares for and performs a reboot: outputs zeroed when asked, the
    // reboot announced, safety on, parameter saves flushed, the delay
    // callback removed, then waits (at most REBOOT_STORAGE_WAIT_MS) until
    // the storage mirror has reached flash, so changes made just before
    // are kept, and reboots. Does not return on the board.
    void reboot(bool hold_in_bootloader);

    // The common task: each harmonic notch every loop when bit 2 of its
    // OPTS is set, otherwise when more than 5 ms have passed.
    void update_dynamic_notch_at_specified_rate();
    // Harmonic-notch tracking: sets the notch's centre frequency from its
    // MODE (1 throttle, 2 and 5 RPM sensor 1 or 2, 3 ESC telemetry; others
    // and REF 0 keep FREQ). Nothing while the notch is disabled.
    void update_dynamic_notch(HK_NotchTarget &notch);
    // Throttle mode: FREQ x max(sqrt(|throttle| / REF), FM_RAT).
    void update_throttle_notch(HK_NotchTarget &notch);

    // Task bodies of the common table.
    void send_watchdog_reset_statustext();
    void one_Hz_update() { _one_hz_ticks++; }
    uint32_t one_hz_ticks() const { return _one_hz_ticks; }

    // The vehicle is likely moving under its own power (set by the
    // vehicle once a second); the time it last became true, ms.
    void set_likely_flying(bool b);
    bool get_likely_flying() const { return _likely_flying; }
    uint32_t get_likely_flying_time_ms() const { return _likely_flying_time_ms; }

    HK_Scheduler scheduler;
    HK_SerialManager serial_manager;
    HK_CustomRotations custom_rotations;

protected:
    // The vehicle's subsystem start-up and parameter loading.
    virtual void init_halvark() = 0;
    virtual void load_parameters() = 0;
    virtual void set_control_channels() {}

    HK_VehicleServices &services() const { return _services; }
    float loop_period_s() const { return _loop_period_s; }

private:
    void report_internal_errors();
    void first_loop();
    // Trampolines from the common table to the services.
    void airspeed_update() { _services.airspeed_update(); }
    void compass_cal_update() { _services.compass_cal_update(); }
    void notify_update() { _services.notify_update(); }
    void vtx_update() { _services.vtx_update(); }
    void esc_telem_update() { _services.esc_telem_update(); }
    void accel_cal_update();
    void fence_update() { _services.fence_update(); }
    void update_arming() { _services.arming_update(); }

    HK_VehicleServices &_services;
    HK_Scheduler::Task _common_tasks[NUM_COMMON_TASKS];
    float _loop_period_s = 0.0f;
    bool _done_safety_init = false;
    uint32_t _reported_internal_errors = 0;
    uint32_t _one_hz_ticks = 0;
    bool _likely_flying = false;
    uint32_t _likely_flying_time_ms = 0;
    // Last times of the delay callback's three activities, ms.
    uint32_t _last_heartbeat_ms = 0;
    uint32_t _last_link_service_ms = 0;
    uint32_t _last_init_text_ms = 0;
    // Last update of each harmonic notch, µs.
    uint32_t _last_notch_update_us[2] = {0, 0};
};

namespace HK {
// The vehicle object; null before it is built.
HK_Vehicle *vehicle();
} // namespace HK
