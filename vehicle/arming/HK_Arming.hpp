#pragma once
// HK_Arming: whether the vehicle may arm, the armed state and the record
// of every arm and disarm. A pre-arm pass runs once a second (update(),
// the vehicle base's common task); its failures go to the ground station
// with the prefix "PreArm: " at most every 30 s, a new failure within
// 4 s. An arm request runs the pass again with the arm-time checks
// (prefix "Arm: "). Each arm and disarm writes an ARM record (critical)
// and an EV record (10 armed, 11 disarmed).
//
// The checks reach the vehicle's components through virtual calls the
// vehicle's subclass (HK_Arming_Trakon) answers; a component the firmware
// does not host passes as absent (compass, GPS, mission, rangefinder,
// CAN, visual odometry) or, for terrain-relative mission items, refuses
// with "terrain disabled". The fence check (no group) is the fence's own
// (HK::fence()), and FENCE_AUTOENABLE 3 enables the fence at arming
// ("Fence: auto-enabled") and disables it at disarming.
//
// Parameters (group "ARMING_"): ARMING_REQUIRE (0 not required: always
// counts as armed; default 1), ARMING_CHECK (check groups, bit 0 all;
// default 1), ARMING_ACCTHRESH (m/s², default 0.75), ARMING_RUDDER (0 no
// stick arming, 1 arm only, 2 arm and disarm; default 2),
// ARMING_MIS_ITEMS (default 0), ARMING_OPTIONS (bit 0 no periodic
// reports, bit 1 no arm/disarm texts; default 0), ARMING_MAGTHRESH
// (mGauss, default 100).
//
// Main thread only, except clear_armed_now(), which the timer thread may
// call while the main thread is stalled.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdarg>
#include <cstdint>

class HK_Arming {
public:
    enum class Method : uint8_t {
        RUDDER = 0,
        MAVLINK = 1,
        AUXSWITCH = 2,
        MOTORTEST = 3,
        CPUFAILSAFE = 6,
        BATTERYFAILSAFE = 7,
        CRASH = 12,
        FENCEBREACH = 15,
        FAILSAFE_ACTION = 20,
        UNKNOWN = 100,
    };
    // ARMING_CHECK groups.
    enum Check : uint32_t {
        CHECK_ALL = 1U << 0,
        CHECK_BARO = 1U << 1,
        CHECK_COMPASS = 1U << 2,
        CHECK_GPS = 1U << 3,
        CHECK_INS = 1U << 4,
        CHECK_PARAMETERS = 1U << 5,
        CHECK_RC = 1U << 6,
        CHECK_BATTERY = 1U << 8,
        CHECK_LOGGING = 1U << 10,
        CHECK_SWITCH = 1U << 11,
        CHECK_GPS_CONFIG = 1U << 12,
        CHECK_SYSTEM = 1U << 13,
        CHECK_MISSION = 1U << 14,
        CHECK_RANGEFINDER = 1U << 15,
        CHECK_VISION = 1U << 18,
    };
    // A check tied to no group: always reported at severity 2.
    static constexpr uint32_t NO_GROUP = 0;
    // Record id and length of ARM.
    static constexpr uint8_t LOG_ARM_DISARM_MSG = 186;
    static constexpr uint8_t LOG_ARM_DISARM_LEN = 18;
    // Report timing of the periodic pass.
    static constexpr uint32_t REPORT_INTERVAL_MS = 30000;
    static constexpr uint32_t REPORT_SOON_MS = 4000;
    // A check's text, prefix included, is cut to this many characters.
    static constexpr uint8_t TEXT_LEN = 50;

    HK_Arming();
    virtual ~HK_Arming();
    HK_Arming(const HK_Arming &) = delete;
    HK_Arming &operator=(const HK_Arming &) = delete;
    static HK_Arming *get_singleton() { return _singleton; }

    // Armed, or ARMING_REQUIRE 0.
    bool is_armed() const;
    // The stored state alone (a vehicle that does not require arming still
    // reports disarmed here).
    bool armed_flag() const { return _armed; }
    uint32_t get_enabled_checks() const { return uint32_t(checks_to_perform.get()); }
    bool check_enabled(uint32_t group) const;
    int8_t rudder_arming() const { return rudder_arming_value.get(); }
    Method last_arm_method() const { return _last_arm_method; }
    Method last_disarm_method() const { return _last_disarm_method; }
    // Arms and disarms so far (the motor test's bookkeeping).
    uint32_t arm_count() const { return _arm_count; }

    // The periodic pass (1 Hz).
    void update();
    // True when the state changed.
    virtual bool arm(Method method, bool do_arming_checks = true);
    virtual bool disarm(Method method, bool do_disarm_checks = true);
    virtual bool pre_arm_checks(bool report);
    virtual bool arm_checks(Method method);
    virtual bool mandatory_checks(bool report);

    // Timer thread, with the main thread perhaps stalled: clears the armed
    // state at once, without locks, records or texts; the caller finishes
    // the disarm on the main thread (finish_async_disarm).
    void clear_armed_now(Method method);
    // Main thread: the ARM and EV records and the side effects of a disarm
    // that clear_armed_now made.
    void finish_async_disarm(Method method);

    static const HK_Param::GroupInfo var_info[];

protected:
    // A failed check's report: "PreArm: " or "Arm: " and the check's text,
    // at severity 2 (critical) when group is enabled or NO_GROUP, else
    // 7 (debug). Nothing without report.
    void check_failed(uint32_t group, bool report, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));

    // The vehicle's answers; the defaults pass.
    virtual bool hardware_safety_check(bool report);
    virtual bool barometer_checks(bool report);
    virtual bool ins_checks(bool report);
    virtual bool compass_checks(bool report);
    virtual bool gps_checks(bool report);
    virtual bool battery_checks(bool report);
    virtual bool logging_checks(bool report);
    virtual bool rc_calibration_checks(bool report);
    virtual bool rc_in_calibration_check(bool report);
    virtual bool manual_transmitter_checks(bool report);
    virtual bool mission_checks(bool report);
    virtual bool rangefinder_checks(bool report);
    virtual bool servo_checks(bool report);
    virtual bool board_voltage_checks(bool report);
    virtual bool system_checks(bool report);
    virtual bool terrain_database_required() const { return false; }
    virtual bool terrain_checks(bool report);
    virtual bool can_checks(bool report);
    virtual bool visodom_checks(bool report);
    virtual bool disarm_switch_checks(bool report);
    virtual bool fence_checks(bool report);
    virtual bool serial_protocol_checks(bool report);
    virtual bool estop_checks(bool report);
    virtual bool rc_arm_checks(Method method);
    // Logger hooks: the ARM record, arming-failure note, forced logging.
    virtual void log_write_arm_disarm(bool forced, Method method);
    virtual void logger_arming_failure() {}
    virtual bool logger_prepare_for_arming(bool &started)
    {
        started = true;
        return false;
    }
    virtual void logger_set_long_persist(bool on) { (void)on; }
    virtual void force_safety_on() {}
    // Sends an arm/disarm text at severity 6 unless ARMING_OPTIONS bit 1.
    void send_arm_disarm_statustext(const char *text) const;

    bool running_arm_checks() const { return _running_arm_checks; }

    HK_Int8 require;
    HK_Int32 checks_to_perform;
    HK_Float accel_error_threshold;
    HK_Int8 rudder_arming_value;
    HK_Int32 mis_items;
    HK_Int32 arming_options;
    HK_Int16 magfield_error_threshold;

    // Accels / gyros consistent since (ms, 0 not consistent).
    uint32_t last_accel_pass_ms = 0;
    uint32_t last_gyro_pass_ms = 0;

private:
    void check_failed_v(uint8_t severity, bool report, const char *fmt, va_list ap);
    void check_forced_logging(Method method);

    static HK_Arming *_singleton;
    volatile bool _armed = false;
    Method _last_disarm_method = Method::UNKNOWN;
    Method _last_arm_method = Method::UNKNOWN;
    uint32_t _last_prearm_display_ms = 0;
    bool _running_arm_checks = false;
    bool _last_prearm_checks_result = true;
    bool _report_immediately = true;
    uint32_t _arm_count = 0;
};
