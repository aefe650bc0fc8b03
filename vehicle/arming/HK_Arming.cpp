/*
 * Decides whether the vehicle may arm and keeps the armed flag, the last methods and the count of
 * state changes. The periodic update() and each arm() request share one pass over the virtual
 * checks, whose failures pass through check_failed() to the status text sink. Arming then adds the
 * arm-time checks, while a request that skips the checks still has to pass the mandatory ones. A
 * disarm is done in one call, or split in two when the timer thread must clear the flag first:
 * clear_armed_now() and then finish_async_disarm() on the main thread.
 */
#include "vehicle/arming/HK_Arming.hpp"

#include "can/HK_DroneCAN.hpp"
#include "can/HK_PiccoloCAN.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "io/rc/RC_Channels.hpp"
#include "sensors/visualodom/HK_VisualOdom.hpp"
#include "vehicle/fence/QV_Fence.hpp"

#include <cstddef>
#include <cstdio>

HK_Arming *HK_Arming::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Each entry ties a name and default to a member by its byte offset, so the type constant must
// match the member's type, such as HK_PARAM_INT32 for an HK_Int32. The class has virtual functions
// and is not standard-layout, hence the silenced offsetof warning.
const HK_Param::GroupInfo HK_Arming::var_info[] = {
    {"REQUIRE", offsetof(HK_Arming, require), {1.0f}, 0, 0, HK_PARAM_INT8},
    {"CHECK", offsetof(HK_Arming, checks_to_perform), {1.0f}, 0, 8, HK_PARAM_INT32},
    {"ACCTHRESH", offsetof(HK_Arming, accel_error_threshold), {0.75f}, 0, 3, HK_PARAM_FLOAT},
    {"RUDDER", offsetof(HK_Arming, rudder_arming_value), {2.0f}, 0, 6, HK_PARAM_INT8},
    {"MIS_ITEMS", offsetof(HK_Arming, mis_items), {0.0f}, 0, 7, HK_PARAM_INT32},
    {"OPTIONS", offsetof(HK_Arming, arming_options), {0.0f}, 0, 9, HK_PARAM_INT32},
    {"MAGTHRESH", offsetof(HK_Arming, magfield_error_threshold), {100.0f}, 0, 10, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_Arming::HK_Arming()
{
    // A second live instance stops the system, since get_singleton() could serve just one of them.
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many HK_Arming instances");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

HK_Arming::~HK_Arming()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

bool HK_Arming::is_armed() const
{
    return _armed || require.get() == 0;
}

// Bit 0 switches on all groups whatever the other bits say: a value of 1 or 65 enables everything,
// 64 enables CHECK_RC alone and 0 enables nothing.
bool HK_Arming::check_enabled(uint32_t group) const
{
    const uint32_t enabled = uint32_t(checks_to_perform.get());
    return (enabled & CHECK_ALL) != 0 || (enabled & group) != 0;
}

void HK_Arming::check_failed_v(uint8_t severity, bool report, const char *fmt, va_list ap)
{
    if (!report) {
        return;
    }
    char format[TEXT_LEN + 1];
    // Joins the prefix to the caller's format first and fills in the arguments second. fmt goes in
    // through "%s", so its own conversions survive for the vsnprintf below.
    snprintf(format, sizeof(format), "%s%s", _running_arm_checks ? "Arm: " : "PreArm: ", fmt);
    char text[TEXT_LEN + 1];
    vsnprintf(text, sizeof(text), format, ap);
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

void HK_Arming::check_failed(uint32_t group, bool report, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // NO_GROUP needs its own test, because as 0 it matches no bit in check_enabled(). A failure in
    // a disabled group is still sent, at severity 7.
    check_failed_v(group == NO_GROUP || check_enabled(group) ? 2 : 7, report, fmt, ap);
    va_end(ap);
}

void HK_Arming::update()
{
    const uint32_t now_ms = HK_HAL::millis();
    bool display = false;
    // Reports on the first pass, after the long interval, or after the short one when a new
    // failure is waiting. With a failure first seen 10 s after the last report, the next pass
    // reports it; one seen after 1 s waits until more than 4 s have gone by.
    if (now_ms - _last_prearm_display_ms > REPORT_INTERVAL_MS ||
        (_report_immediately && now_ms - _last_prearm_display_ms > REPORT_SOON_MS) ||
        _last_prearm_display_ms == 0) {
        // Option bit 0 silences the texts alone; the timers still advance and the checks still
        // run.
        display = (uint32_t(arming_options.get()) & 1U) == 0;
        _report_immediately = false;
        _last_prearm_display_ms = now_ms == 0 ? 1 : now_ms;
    }
    (void)pre_arm_checks(display);
}

bool HK_Arming::pre_arm_checks(bool report)
{
    // An armed vehicle, or one that does not require arming, skips the checks and leaves the
    // stored result untouched.
    if (_armed || require.get() == 0) {
        return true;
    }
    // Every check runs (no early stop), so one pass reports all failures.
    bool ok = true;
    ok &= hardware_safety_check(report);
    ok &= barometer_checks(report);
    ok &= ins_checks(report);
    ok &= compass_checks(report);
    ok &= gps_checks(report);
    ok &= battery_checks(report);
    ok &= logging_checks(report);
    ok &= manual_transmitter_checks(report);
    ok &= mission_checks(report);
    ok &= rangefinder_checks(report);
    ok &= servo_checks(report);
    ok &= board_voltage_checks(report);
    ok &= system_checks(report);
    ok &= terrain_checks(report);
    ok &= can_checks(report);
    ok &= visodom_checks(report);
    ok &= disarm_switch_checks(report);
    ok &= fence_checks(report);
    ok &= serial_protocol_checks(report);
    ok &= estop_checks(report);
    // Only the change from passing to failing asks for an early report. A failure that persists
    // waits for the normal interval.
    if (!ok && _last_prearm_checks_result) {
        _report_immediately = true;
    }
    _last_prearm_checks_result = ok;
    return ok;
}

// The checks that remain when arm() is told to skip the others: a calibration in progress or a
// serial protocol failure still refuses.
bool HK_Arming::mandatory_checks(bool report)
{
    bool ok = rc_in_calibration_check(report);
    ok &= serial_protocol_checks(report);
    return ok;
}

bool HK_Arming::arm_checks(Method method)
{
    if (!rc_arm_checks(method)) {
        return false;
    }
    bool started = true;
    // The hook's return value says whether it has an answer, and started carries that answer. The
    // default hook returns false, so logging cannot refuse arming there. A logger that has not
    // started refuses only while its check group is enabled.
    if (logger_prepare_for_arming(started) && !started && check_enabled(CHECK_LOGGING)) {
        check_failed(CHECK_LOGGING, true, "Logging not started");
        return false;
    }
    return true;
}

bool HK_Arming::arm(Method method, bool do_arming_checks)
{
    if (_armed) {
        return false;
    }
    // Switches the prefix of failure texts to "Arm: ". It must be cleared on success and failure
    // alike, or later periodic reports would carry the wrong prefix.
    _running_arm_checks = true;
    bool ok;
    if (!do_arming_checks) {
        ok = mandatory_checks(true);
    } else {
        // The arm-time checks run only once the pre-arm pass succeeds, so the logger is not
        // prepared for an arming that is already refused.
        ok = pre_arm_checks(true) && arm_checks(method);
    }
    if (ok) {
        _armed = true;
        _last_arm_method = method;
        // Counts both arms and disarms, so a holder of an old count can tell that the state has
        // changed in between. The motor test relies on this.
        _arm_count++;
        log_write_arm_disarm(!do_arming_checks, method);
    } else {
        logger_arming_failure();
    }
    _running_arm_checks = false;
    if (ok && do_arming_checks && checks_to_perform.get() == 0) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     "Warning: Arming Checks Disabled");
    }
    QV_Fence *fence = HK::fence();
    if (ok && fence != nullptr &&
        fence->auto_enable.get() == QV_Fence::AUTOENABLE_ONLY_WHEN_ARMED) {
        fence->enable(true);
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "Fence: auto-enabled");
    }
    return ok;
}

// No check can refuse a disarm here; do_disarm_checks merely decides whether it is recorded as
// forced. A vehicle whose flag is already clear returns false without side effects.
bool HK_Arming::disarm(Method method, bool do_disarm_checks)
{
    if (!_armed) {
        return false;
    }
    _armed = false;
    _last_disarm_method = method;
    _arm_count++;
    log_write_arm_disarm(!do_disarm_checks, method);
    check_forced_logging(method);
    force_safety_on();
    QV_Fence *fence = HK::fence();
    if (fence != nullptr && fence->auto_enable.get() == QV_Fence::AUTOENABLE_ONLY_WHEN_ARMED) {
        fence->enable(false);
    }
    return true;
}

// Touches just the flag and the method, so it needs no lock and cannot block. The count stays
// behind until finish_async_disarm() runs.
void HK_Arming::clear_armed_now(Method method)
{
    _armed = false;
    _last_disarm_method = method;
}

// Leaves the armed flag alone, since clear_armed_now() has already cleared it, and must be called
// once per such disarm to keep the count right.
void HK_Arming::finish_async_disarm(Method method)
{
    _arm_count++;
    log_write_arm_disarm(false, method);
    check_forced_logging(method);
    force_safety_on();
}

// Chooses whether logging persists after a disarm. The listed methods turn it off, the rest of 5
// to 34 turn it on, and 0 to 4, 35 and 100 turn it off. CRASH (12) thus keeps logging on and
// MAVLINK (1) does not. Other values leave the setting unchanged.
void HK_Arming::check_forced_logging(Method method)
{
    const uint8_t m = uint8_t(method);
    switch (m) {
    case 8:
    case 13:
    case 14:
    case 17:
    case 22:
    case 27:
    case 28:
    case 30:
    case 31:
    case 32:
        logger_set_long_persist(false);
        return;
    default:
        break;
    }
    if (m >= 5 && m <= 34) {
        logger_set_long_persist(true);
    } else if (m <= 4 || m == 35 || m == 100) {
        logger_set_long_persist(false);
    }
}

void HK_Arming::send_arm_disarm_statustext(const char *text) const
{
    if ((uint32_t(arming_options.get()) & 2U) != 0) {
        return;
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "%s", text);
}

void HK_Arming::log_write_arm_disarm(bool forced, Method method)
{
    (void)forced;
    (void)method;
}

// Absent or passing by default; the vehicle's subclass answers what it
// hosts.
bool HK_Arming::hardware_safety_check(bool)
{
    return true;
}
bool HK_Arming::barometer_checks(bool)
{
    return true;
}
bool HK_Arming::ins_checks(bool)
{
    return true;
}
bool HK_Arming::compass_checks(bool)
{
    return true;
}
bool HK_Arming::gps_checks(bool)
{
    return true;
}
bool HK_Arming::battery_checks(bool)
{
    return true;
}
bool HK_Arming::logging_checks(bool)
{
    return true;
}
bool HK_Arming::rc_calibration_checks(bool)
{
    return true;
}
bool HK_Arming::rc_in_calibration_check(bool report)
{
    // Without an RC_Channels instance no calibration can be running, so the check passes.
    const RC_Channels *rc = RC_Channels::get_singleton();
    if (rc != nullptr && rc->gcs_calibrating()) {
        check_failed(CHECK_RC, report, "RC calibrating");
        return false;
    }
    return true;
}
bool HK_Arming::manual_transmitter_checks(bool)
{
    return true;
}
bool HK_Arming::mission_checks(bool)
{
    return true;
}
bool HK_Arming::rangefinder_checks(bool)
{
    return true;
}
bool HK_Arming::servo_checks(bool)
{
    return true;
}
bool HK_Arming::board_voltage_checks(bool)
{
    return true;
}
bool HK_Arming::system_checks(bool)
{
    return true;
}
bool HK_Arming::can_checks(bool report)
{
    if (!check_enabled(CHECK_SYSTEM)) {
        return true;
    }
    char reason[TEXT_LEN + 1] = {};
    // The PiccoloCAN driver's devices (present, not hardware inhibited).
    if (HK_PiccoloCAN *pc = HK_PiccoloCAN::get_pcan(0)) {
        if (!pc->pre_arm_check(reason, sizeof(reason))) {
            check_failed(CHECK_SYSTEM, report, "PiccoloCAN: %s", reason);
            return false;
        }
    }
    // The DroneCAN node's own reasons (node table, duplicates, health).
    HK_DroneCAN *node = HK_DroneCAN::get_dronecan(0);
    if (node == nullptr) {
        return true;
    }
    if (node->prearm_check(reason, sizeof(reason))) {
        return true;
    }
    check_failed(CHECK_SYSTEM, report, "DroneCAN: %s", reason);
    return false;
}
bool HK_Arming::visodom_checks(bool report)
{
    if (!check_enabled(CHECK_VISION)) {
        return true;
    }
    const HK_VisualOdom *vo = HK::visualodom();
    if (vo == nullptr) {
        return true;
    }
    // The front end's reason, 50 characters at most.
    char reason[TEXT_LEN + 1] = {};
    if (vo->pre_arm_check(reason, sizeof(reason))) {
        return true;
    }
    check_failed(CHECK_VISION, report, "VisOdom: %s", reason);
    return false;
}
bool HK_Arming::disarm_switch_checks(bool)
{
    return true;
}
bool HK_Arming::fence_checks(bool report)
{
    // There is no check_enabled() test here, so a fence failure refuses arming whatever
    // ARMING_CHECK is set to.
    const QV_Fence *fence = HK::fence();
    if (fence == nullptr) {
        return true;
    }
    const char *fail_msg = nullptr;
    if (fence->pre_arm_check(fail_msg)) {
        return true;
    }
    // The fence's text is passed as an argument, not as the format, and a generic text stands in
    // when the fence gives no reason.
    check_failed(NO_GROUP, report, "%s", fail_msg != nullptr ? fail_msg : "Check fence");
    return false;
}
bool HK_Arming::serial_protocol_checks(bool)
{
    return true;
}
bool HK_Arming::estop_checks(bool)
{
    return true;
}
bool HK_Arming::rc_arm_checks(Method)
{
    return true;
}

bool HK_Arming::terrain_checks(bool report)
{
    // Both conditions must hold to refuse: the parameter group is enabled and the vehicle says it
    // needs terrain data, which the default answer denies.
    if (!check_enabled(CHECK_PARAMETERS) || !terrain_database_required()) {
        return true;
    }
    // No terrain database exists on this vehicle: a mission that needs one
    // cannot be flown, and the pilot is told why.
    check_failed(CHECK_PARAMETERS, report, "terrain disabled");
    return false;
}
