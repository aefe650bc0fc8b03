/*
 * Answers the base class's arming questions from the vehicle's components and does the vehicle's
 * share of arming and disarming. Many checks share one pattern: test the enabled bit, ask a
 * component, report through check_failed and return false. arm and disarm let the base decide
 * first, and touch the mission, headings, soft-armed state and texts once it has agreed. The
 * logging hooks write an ARM record followed by an event, and a nonzero _async_time_us replaces
 * the clock while an asynchronous disarm is recorded. The two consistency timers carry state from
 * one ins_checks pass to the next.
 */
#include "vehicle/arming/HK_Arming_Trakon.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {

// The ARM record as it goes to the log.
struct PACKED_ARM {
    // Packed, the fields take 3 + 8 + 1 + 4 + 1 + 1 = 18 bytes with no gaps. A widened or moved
    // field shifts those after it and no longer fits the record's "QBIBB" format.
    uint8_t head1, head2, msgid;
    uint64_t time_us;
    uint8_t arm_state;
    uint32_t arm_checks;
    uint8_t forced;
    uint8_t method;
} __attribute__((packed));
// The size alone does not catch two swapped fields of equal width, such as forced and method.
static_assert(sizeof(PACKED_ARM) == HK_Arming::LOG_ARM_DISARM_LEN, "ARM record length");

// Gyros consistent within 5 degrees per second.
constexpr float GYRO_CONSISTENCY_RAD_S = 0.08726646f;
// Consistency must have held for longer than 9999 ms.
constexpr uint32_t CONSISTENT_FOR_MS = 10000;

} // namespace

void HK_Arming_Trakon::write_arm_record(bool forced, Method method, uint64_t time_us)
{
    PACKED_ARM pkt{};
    pkt.head1 = 0xA3;
    pkt.head2 = 0x95;
    pkt.msgid = LOG_ARM_DISARM_MSG;
    pkt.time_us = time_us;
    pkt.arm_state = is_armed() ? 1 : 0;
    // With the flag down the mask is written as zero, whatever checks are enabled.
    pkt.arm_checks = armed_flag() ? get_enabled_checks() : 0;
    pkt.forced = forced ? 1 : 0;
    pkt.method = uint8_t(method);
    (void)_v.logger.WriteCriticalBlock(&pkt, sizeof(pkt));
    // The event follows the record and is chosen by the flag as it stands now, so the caller must
    // have changed the arming state before it logs.
    _v.logger.Write_Event(armed_flag() ? LogEvent::ARMED : LogEvent::DISARMED);
}

void HK_Arming_Trakon::log_write_arm_disarm(bool forced, Method method)
{
    // Zero means that no asynchronous disarm is being recorded, so the current time is taken.
    // Between the set and the clear in write_async_disarm_record the stored stamp wins.
    write_arm_record(forced, method, _async_time_us != 0 ? _async_time_us : HK_HAL::micros64());
}

void HK_Arming_Trakon::write_async_disarm_record(Method method, uint64_t time_us)
{
    // Set before finish_async_disarm and cleared after it, because log_write_arm_disarm reads it.
    // A stamp left behind would date later records with this old moment. A time_us of 0 counts as
    // no stamp.
    _async_time_us = time_us;
    finish_async_disarm(method);
    _async_time_us = 0;
    // Same two closing steps as in disarm(), so the soft-armed state and the text also follow a
    // disarm that came from the timer thread.
    update_soft_armed();
    send_arm_disarm_statustext("Throttle disarmed");
}

void HK_Arming_Trakon::logger_arming_failure()
{
    _v.logger.arming_failure();
}

bool HK_Arming_Trakon::logger_prepare_for_arming(bool &started)
{
    if (!_v.logger.logging_present()) {
        // With no logger present, started is reported as true, so a caller testing it sees nothing
        // outstanding. The false return tells that nothing was prepared.
        started = true;
        return false;
    }
    _v.logger.PrepForArming();
    // Read after PrepForArming, so that it describes the state the preparation left behind.
    started = _v.logger.logging_started();
    return true;
}

void HK_Arming_Trakon::logger_set_long_persist(bool on)
{
    _v.logger.set_long_log_persist(on);
}

void HK_Arming_Trakon::update_soft_armed()
{
    // Without hal.util there is no switch to read and no flag to set, and the logger is not told
    // either.
    if (hal.util == nullptr) {
        return;
    }
    const bool safety_holds = hal.util->safety_switch_state() == HK_HAL::Util::SAFETY_DISARMED;
    // Armed with the switch still holding gives false, so the vehicle can count as armed while
    // this flag stays down. The value is computed just once per call: after the switch moves, this
    // must run again.
    hal.util->set_soft_armed(is_armed() && !safety_holds);
    // The value is read back from the board, so the logger and the board hold the same state.
    _v.logger.set_vehicle_armed(hal.util->get_soft_armed());
}

bool HK_Arming_Trakon::arm(Method method, bool do_arming_checks)
{
    // A refused arm raises the notify event and changes nothing else here: home, the heading
    // references and the soft-armed state stay as they were.
    if (!HK_Arming::arm(method, do_arming_checks)) {
        HK_Notify::events |= HK_NotifyEvent::ARMING_FAILED;
        return false;
    }
    // The path home starts where the vehicle is armed.
    _v.smart_rtl.set_home(true);
    _v.mode_simple.init_heading();
    _v.windvane.record_home_heading();
    // Has to follow the base's arm, since update_soft_armed reads is_armed() and would otherwise
    // publish the state from before.
    update_soft_armed();
    send_arm_disarm_statustext("Throttle armed");
    return true;
}

bool HK_Arming_Trakon::disarm(Method method, bool do_disarm_checks)
{
    // A refused disarm returns before the mission, the soft-armed state or the text is touched.
    if (!HK_Arming::disarm(method, do_disarm_checks)) {
        return false;
    }
    // Outside Auto the next mission starts from its beginning.
    if (_v.current_mode().mode_number() != Mode::Number::AUTO) {
        _v.missions.mission.reset();
    }
    update_soft_armed();
    send_arm_disarm_statustext("Throttle disarmed");
    return true;
}

bool HK_Arming_Trakon::pre_arm_checks(bool report)
{
    // Once armed there is nothing left to decide, and a call made during a drive reports no
    // failures.
    if (armed_flag()) {
        return true;
    }
    // With no checks selected just the mandatory ones run; the motor, object avoidance and mode
    // checks further down are not reached.
    if (checks_to_perform.get() == 0) {
        return mandatory_checks(report);
    }
    // Returns at once instead of joining the results below, so this is the one message given until
    // the settings agree.
    if (_v.sailboat.enabled() && !_v.windvane.enabled()) {
        check_failed(NO_GROUP, report, "Sailing enabled with no WindVane");
        return false;
    }
    // The &= operator calls its right side even when ok is already false, so a single pass reports
    // the faults of all these checks. With && the first failure would hide the rest.
    bool ok = HK_Arming::pre_arm_checks(report);
    ok &= _v.motors.pre_arm_check(report);
    ok &= oa_checks(report);
    ok &= escpass_checks(report);
    if (!_v.current_mode().allows_arming()) {
        check_failed(NO_GROUP, report, "Mode not armable");
        ok = false;
    }
    return ok;
}

bool HK_Arming_Trakon::mandatory_checks(bool report)
{
    bool ok = HK_Arming::mandatory_checks(report);
    ok &= escpass_checks(report);
    return ok;
}

bool HK_Arming_Trakon::escpass_checks(bool report)
{
    if (!_v.outputs.srv.blheli().passthrough_active()) {
        return true;
    }
    check_failed(NO_GROUP, report, "ESC passthrough active");
    return false;
}

bool HK_Arming_Trakon::oa_checks(bool report)
{
    // Zeroed at the start, so a planner that fails without writing a reason leaves an empty text
    // and the fallback below is used.
    char reason[TEXT_LEN] = {};
    if (_v.oa.pre_arm_check(reason, sizeof(reason))) {
        return true;
    }
    // The reason is passed as an argument to "%s", so a percent sign inside it is printed and not
    // read as a format.
    check_failed(NO_GROUP, report, "%s", reason[0] != '\0' ? reason : "Check Object Avoidance");
    return false;
}

bool HK_Arming_Trakon::arm_checks(Method method)
{
    // With no checks selected the base's arm-time checks are skipped as a whole.
    if (checks_to_perform.get() == 0) {
        return true;
    }
    return HK_Arming::arm_checks(method);
}

bool HK_Arming_Trakon::hardware_safety_check(bool report)
{
    // A board without hal.util has no switch to ask and passes. With the bit off, this check lets
    // a holding switch through, but update_soft_armed still keeps the soft-armed state down until
    // the switch is released.
    if (!check_enabled(CHECK_SWITCH) || hal.util == nullptr) {
        return true;
    }
    if (hal.util->safety_switch_state() == HK_HAL::Util::SAFETY_DISARMED) {
        check_failed(CHECK_SWITCH, report, "Hardware safety switch");
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::barometer_checks(bool report)
{
    // The absent-chips flag passes this check without asking the barometers, and ins_checks does
    // the same.
    if (!check_enabled(CHECK_BARO) || _v._sensor_chips_absent) {
        return true;
    }
    char reason[TEXT_LEN] = {};
    // The size comes before the buffer here, as in the battery and button calls. The avoidance,
    // AHRS and rangefinder calls take the buffer first.
    if (!_v.baro.arming_checks(sizeof(reason), reason)) {
        check_failed(CHECK_BARO, report, "Baro: %s", reason);
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::ins_checks(bool report)
{
    if (!check_enabled(CHECK_INS) || _v._sensor_chips_absent) {
        return true;
    }
    const HK_InertialSensor &ins = _v.ins;
    // Health comes first, then calibration, then agreement between sensors, and the first failure
    // ends the pass with one message.
    if (!ins.get_gyro_health_all()) {
        check_failed(CHECK_INS, report, "Gyros not healthy");
        return false;
    }
    if (!ins.gyro_calibrated_ok_all()) {
        check_failed(CHECK_INS, report, "Gyros not calibrated");
        return false;
    }
    if (!ins.get_accel_health_all()) {
        check_failed(CHECK_INS, report, "Accels not healthy");
        return false;
    }
    // Both consistency timers run on every pass, whichever check reports
    // first, so one sensor kind's wait does not restart the other's.
    const bool accels_ok = accels_consistent();
    const bool gyros_ok = gyros_consistent();
    if (!accels_ok) {
        check_failed(CHECK_INS, report, "Accels inconsistent");
        return false;
    }
    if (!gyros_ok) {
        check_failed(CHECK_INS, report, "Gyros inconsistent");
        return false;
    }
    return true;
}

// A stopwatch over good results: since_ms holds the time of the first good pass in an unbroken
// run, and a single bad one clears it. With a first pass at 5000 ms, the difference at 14999 is
// 9999 and the answer false; at 15000 it is 10000 and true.
bool HK_Arming_Trakon::consistent_for(bool ok_now, uint32_t &since_ms)
{
    const uint32_t now_ms = HK_HAL::millis();
    if (!ok_now) {
        since_ms = 0;
        return false;
    }
    if (since_ms == 0) {
        // Zero is reserved for a timer that is not running, so a run beginning at clock 0 is
        // recorded as 1 ms.
        since_ms = now_ms == 0 ? 1 : now_ms;
    }
    // The unsigned difference stays right when the clock wraps: since_ms 4294967000 and now_ms
    // 10000 give 10296.
    return now_ms - since_ms >= CONSISTENT_FOR_MS;
}

bool HK_Arming_Trakon::accels_consistent()
{
    const HK_InertialSensor &ins = _v.ins;
    // A single sensor has nothing to be compared with, so it passes without the wait and the timer
    // is left alone.
    if (ins.get_accel_count() < 2) {
        return true;
    }
    // Each accelerometer in use against the primary, the vertical part of
    // the difference halved (vibration shows there most).
    bool ok = true;
    const Vector3f &primary = ins.get_accel(0);
    // The bound i < 2 limits the comparison to index 1, so a third sensor is not examined.
    for (uint8_t i = 1; i < ins.get_accel_count() && i < 2; i++) {
        // A sensor not in use cannot clear ok, so the timer keeps running as if it agreed.
        if (!ins.use_accel(i)) {
            continue;
        }
        Vector3f d = ins.get_accel(i) - primary;
        // A difference of (0.3, 0, 0.8) becomes (0.3, 0, 0.4), which has length 0.5, and that is
        // held against the threshold.
        d.z *= 0.5f;
        if (d.length() > accel_error_threshold.get()) {
            ok = false;
        }
    }
    return consistent_for(ok, last_accel_pass_ms);
}

bool HK_Arming_Trakon::gyros_consistent()
{
    const HK_InertialSensor &ins = _v.ins;
    if (ins.get_gyro_count() < 2) {
        return true;
    }
    bool ok = true;
    const Vector3f &primary = ins.get_gyro(0);
    for (uint8_t i = 1; i < ins.get_gyro_count() && i < 2; i++) {
        // All three axes weigh the same here, unlike the accelerometers. A difference of (0.06,
        // 0.08, 0) rad/s has length 0.1 and fails against the limit of about 0.087, although
        // neither axis exceeds it alone.
        if (ins.use_gyro(i) && (ins.get_gyro(i) - primary).length() > GYRO_CONSISTENCY_RAD_S) {
            ok = false;
        }
    }
    return consistent_for(ok, last_gyro_pass_ms);
}

bool HK_Arming_Trakon::gps_checks(bool report)
{
    const Mode &mode = _v.current_mode();
    // A mode that needs neither position nor velocity passes without any estimate. For the others
    // no enabled bit is consulted in this method, and failures carry NO_GROUP.
    if (!mode.requires_position() && !mode.requires_velocity()) {
        return true;
    }
    char reason[TEXT_LEN] = {};
    if (!_v.ahrs_pre_arm_check(reason, sizeof(reason))) {
        check_failed(NO_GROUP, report, "AHRS: %s", reason);
        return false;
    }
    if (_v.ekf_failsafe_active()) {
        check_failed(NO_GROUP, report, "EKF failsafe");
        return false;
    }
    if (!_v.ekf_position_ok()) {
        check_failed(NO_GROUP, report, "Need Position Estimate");
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::battery_checks(bool report)
{
    if (!check_enabled(CHECK_BATTERY)) {
        return true;
    }
    char reason[TEXT_LEN] = {};
    if (!_v.battery.arming_checks(sizeof(reason), reason)) {
        check_failed(CHECK_BATTERY, report, "%s", reason);
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::rangefinder_checks(bool report)
{
    if (!check_enabled(CHECK_RANGEFINDER)) {
        return true;
    }
    char reason[TEXT_LEN] = {};
    if (!_v.rangefinder.prearm_healthy(reason, sizeof(reason))) {
        check_failed(CHECK_RANGEFINDER, report, "%s", reason);
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::logging_checks(bool report)
{
    // A vehicle with no logger passes; the failures below concern one that is present but cannot
    // record.
    if (!check_enabled(CHECK_LOGGING) || !_v.logger.logging_present()) {
        return true;
    }
    if (_v.logger.logging_failed()) {
        check_failed(CHECK_LOGGING, report, "Logging failed");
        return false;
    }
    if (!_v.logger.CardInserted()) {
        check_failed(CHECK_LOGGING, report, "No SD card");
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::manual_transmitter_checks(bool report)
{
    bool ok = true;
    if (check_enabled(CHECK_RC)) {
        // During a throttle failsafe the calibration check is left out, so the operator gets the
        // cause and not a list of its effects.
        if ((_v.failsafe_bits() & Trakon::FAILSAFE_EVENT_THROTTLE) != 0) {
            check_failed(CHECK_RC, report, "Radio failsafe on");
            ok = false;
        } else if (!rc_calibration_checks(report)) {
            ok = false;
        }
    }
    // The call stands on the left so that it runs and reports even when ok is false. The other way
    // round, && would skip it.
    return rc_in_calibration_check(report) && ok;
}

bool HK_Arming_Trakon::rc_calibration_checks(bool report)
{
    struct Named {
        const RC_Channel *ch;
        const char *name;
    };
    // Steer and throttle come first, and the first bad limit returns. The trim pass further down
    // goes through all its channels and collects their faults before it answers.
    const Named mapped[] = {{_v.channel_steer(), "Steer"}, {_v.channel_throttle(), "Throttle"}};
    for (const Named &n : mapped) {
        if (n.ch == nullptr) {
            continue;
        }
        // The limits are inclusive: a range of 1300 to 1700 passes, a minimum of 1301 fails.
        if (n.ch->get_radio_min() > 1300) {
            check_failed(CHECK_RC, report, "%s radio min too high", n.name);
            return false;
        }
        if (n.ch->get_radio_max() < 1700) {
            check_failed(CHECK_RC, report, "%s radio max too low", n.name);
            return false;
        }
    }
    bool ok = true;
    const uint8_t valid = _v.rc_channels.get_valid_channel_count();
    for (uint8_t i = 0; i < RC_Channels::NUM_RC_CHANNELS; i++) {
        RC_Channel *c = _v.rc_channels.channel(i);
        // Channels beyond the valid count are skipped unless an override feeds them. With 8 valid
        // channels, index 8 (RC9) is examined just when it has an override.
        if (c == nullptr || (i >= valid && !c->has_override())) {
            continue;
        }
        // Equality passes, so a channel with its trim at one end, such as minimum 1100 and trim
        // 1100, is accepted.
        if (c->get_radio_min() > c->get_radio_trim()) {
            check_failed(CHECK_RC, report, "RC%d_MIN is greater than RC%d_TRIM", i + 1, i + 1);
            ok = false;
        }
        if (c->get_radio_max() < c->get_radio_trim()) {
            check_failed(CHECK_RC, report, "RC%d_MAX is less than RC%d_TRIM", i + 1, i + 1);
            ok = false;
        }
    }
    return ok;
}

bool HK_Arming_Trakon::servo_checks(bool report)
{
    bool ok = true;
    for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
        const SRV_Channel &c = _v.outputs.srv.channel(i);
        // Outputs with function 0 or below are skipped, so their limits may stand in any order.
        if (c.get_function() <= 0) {
            continue;
        }
        if (c.get_output_min() > c.get_trim()) {
            check_failed(NO_GROUP, report, "SERVO%d_MIN is greater than SERVO%d_TRIM", i + 1,
                         i + 1);
            ok = false;
        }
        if (c.get_output_max() < c.get_trim()) {
            check_failed(NO_GROUP, report, "SERVO%d_MAX is less than SERVO%d_TRIM", i + 1, i + 1);
            ok = false;
        }
    }
    return ok;
}

bool HK_Arming_Trakon::system_checks(bool report)
{
    if (check_enabled(CHECK_SYSTEM)) {
        const uint16_t rate_hz = _v.scheduler.loop_rate_hz();
        const float filtered_hz = _v.scheduler.perf_info.get_filtered_loop_rate_hz();
        // At a loop rate of 50 Hz the limit is 45: a filtered 44.9 fails and is printed as 44,
        // because the cast drops the fraction. A filtered rate of 0 is not judged.
        if (filtered_hz > 0.0f && filtered_hz < 0.9f * float(rate_hz)) {
            check_failed(CHECK_SYSTEM, report, "Main loop slow (%uHz < %uHz)",
                         unsigned(filtered_hz), unsigned(rate_hz));
            return false;
        }
    }
    // Stands outside the CHECK_SYSTEM test, so recorded internal errors fail this check even with
    // that bit off.
    const uint32_t errors = HK::internalerror().errors();
    if (errors != 0) {
        check_failed(NO_GROUP, report, "Internal errors 0x%x l:%u", unsigned(errors),
                     unsigned(HK::internalerror().last_error_line()));
        return false;
    }
    // The buttons' pins (a servo output's pad must be freed for one).
    char reason[TEXT_LEN + 1] = {};
    if (check_enabled(CHECK_PARAMETERS) && !_v.button.arming_checks(sizeof(reason), reason)) {
        check_failed(CHECK_PARAMETERS, report, "%s", reason);
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::mission_checks(bool report)
{
    HK_Mission &mission = _v.missions.mission;
    bool ok = true;
    if (check_enabled(CHECK_MISSION) && mis_items.get() != 0) {
        // ARMING_MIS_ITEMS bits and the item each one asks for.
        struct Required {
            uint8_t bit;
            uint16_t id;
            const char *name;
        };
        static const Required REQUIRED[] = {
            {0, 21, "land"},    {1, 85, "vtol land"},    {2, 189, "do land start"},
            {3, 22, "takeoff"}, {4, 84, "vtol takeoff"}, {6, 20, "RTL"},
        };
        // The setting is a bit mask: 9 has bits 0 and 3 set and asks for land and takeoff. The
        // loop goes on after a miss, so each absent item gets its own message.
        for (const Required &r : REQUIRED) {
            if ((mis_items.get() & (1 << r.bit)) != 0 && !mission.contains_item(r.id)) {
                check_failed(CHECK_MISSION, report, "Missing mission item: %s", r.name);
                ok = false;
            }
        }
        // Bit 5 is not in the table because a rally point is no mission item: it takes a position
        // and a search through the rally points.
        if ((mis_items.get() & (1 << 5)) != 0) {
            // A rally point near enough to where the vehicle stands.
            Location here;
            RallyLocation nearest;
            if (!_v.ahrs_get_location(here)) {
                check_failed(CHECK_MISSION, report, "Can't check rally without position");
                ok = false;
            } else if (!_v.rally.find_nearest_rally_point(here, nearest)) {
                check_failed(CHECK_MISSION, report, "No sufficiently close rally point located");
                ok = false;
            }
        }
    }
    // Applies with CHECK_MISSION off too. One command is home alone, so a mode that requires a
    // mission needs at least two.
    if (_v.current_mode_requires_mission() && mission.num_commands() <= 1) {
        check_failed(CHECK_MISSION, report, "Mode requires mission");
        ok = false;
    }
    return ok;
}

bool HK_Arming_Trakon::terrain_database_required() const
{
    return _v.missions.mission.contains_terrain_alt_items();
}

bool HK_Arming_Trakon::disarm_switch_checks(bool report)
{
    const RC_Channel *c = _v.rc_channels.find_channel_for_option(RC_Channel::DISARM);
    if (c != nullptr && c->get_aux_switch_pos() == RC_Channel::AuxSwitchPos::HIGH) {
        check_failed(NO_GROUP, report, "Disarm Switch on");
        return false;
    }
    return true;
}

bool HK_Arming_Trakon::estop_checks(bool report)
{
    if (!_v.outputs.srv.get_emergency_stop()) {
        return true;
    }
    const RC_Channel *c = _v.rc_channels.find_channel_for_option(RC_Channel::ARM_EMERGENCY_STOP);
    // A stop explained by its own switch standing at LOW does not prevent arming. With no such
    // switch, or with it in another position, the stop has some other source and is refused.
    if (c != nullptr && c->get_aux_switch_pos() == RC_Channel::AuxSwitchPos::LOW) {
        return true;
    }
    check_failed(NO_GROUP, report, "Motors Emergency Stopped");
    return false;
}

bool HK_Arming_Trakon::rc_arm_checks(Method method)
{
    if (!check_enabled(CHECK_RC)) {
        return true;
    }
    RC_Channels_Trakon &rc = _v.rc_channels;
    const uint32_t last_ms = rc.last_input_ms();
    // The stick and option checks need live input. With no valid input, none received yet or the
    // last one more than 1000 ms old, they are passed over, so a vehicle driven without a radio is
    // not held up here.
    if (!rc.has_valid_input() || last_ms == 0 || HK_HAL::millis() - last_ms > 1000) {
        return true;
    }
    if (rc.duplicate_options_exist()) {
        check_failed(CHECK_PARAMETERS, true, "Duplicate Aux Switch Options");
        return false;
    }
    if (rc.flight_mode_channel_conflicts_with_rc_option()) {
        check_failed(CHECK_PARAMETERS, true, "Mode channel and RC%d_OPTION conflict",
                     int(rc.flight_mode_channel_number()));
        return false;
    }
    if (!rc.option_set(RC_Channels::Option::ARMING_SKIP_CHECK_RPY)) {
        struct Stick {
            uint8_t number; // 1-based, from the channel map
            const char *name;
        };
        const Stick sticks[] = {{uint8_t(_v.rcmap.roll()), "Roll"},
                                {uint8_t(_v.rcmap.pitch()), "Pitch"},
                                {uint8_t(_v.rcmap.yaw()), "Yaw"}};
        for (const Stick &s : sticks) {
            // The map counts from 1 and channel() from 0, so number 4 becomes index 3. A number of
            // 0 gives null and skips the stick instead of wrapping to index 255.
            RC_Channel *c = s.number >= 1 ? rc.channel(uint8_t(s.number - 1)) : nullptr;
            if (c == nullptr) {
                continue;
            }
            // The stick that arms is away from centre while it arms.
            if (method == Method::RUDDER && c == rc.get_arming_channel()) {
                continue;
            }
            if (!c->in_trim_dz()) {
                check_failed(CHECK_RC, true, "%s (RC%d) is not neutral", s.name, int(s.number));
                return false;
            }
        }
    }
    // Throttle is kept out of the stick table because an option of its own governs it;
    // ARMING_SKIP_CHECK_RPY does not lift this check.
    if (rc.arming_check_throttle()) {
        RC_Channel *c = _v.channel_throttle();
        if (c != nullptr && !c->in_trim_dz()) {
            check_failed(CHECK_RC, true, "Throttle (RC%d) is not neutral", int(c->index() + 1));
            return false;
        }
    }
    return true;
}
