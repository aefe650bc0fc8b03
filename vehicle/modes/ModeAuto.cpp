/*
 * Drives a stored mission by acting as the mission's callback object. start_command sets up a
 * command and usually picks a sub-mode, update() drives that sub-mode, verify_command says when
 * the command is finished, and exit_mission chooses what follows the last one. Return, loiter,
 * circle and guided driving are delegated to the vehicle's own mode objects, while _submode
 * decides whose update() runs and who answers the queries. Entry only marks the mission as
 * pending; it starts from update() once an origin is known. Throttle calculated by this object is
 * held back until check_trigger allows motion.
 */
#include "vehicle/modes/ModeAuto.hpp"
#include "gcs/GCS.hpp"

#include "core/mainloop/HK_RTC.hpp"
#include "core/math/HK_Math.hpp"
#include "core/notify/HK_NotifyState.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {

constexpr float CD_PER_RAD = 5729.578f;
constexpr float TWO_PI = 6.2831853f;
// LOG_BITMASK bit 8: a CMD record for every command Auto starts.
constexpr uint32_t MASK_LOG_CMD = 1U << 8;
// A heading within this many centidegrees counts as reached.
constexpr float HEADING_REACHED_CD = 500.0f;

// NAV_LOITER_TURNS bits (the store's type-specific bits).
constexpr uint8_t LOITER_RADIUS_X10 = 1 << 0;
constexpr uint8_t LOITER_TURNS_FRAC = 1 << 1;

// MAV_CMD ids Auto handles.
enum : uint16_t {
    NAV_WAYPOINT = 16,
    NAV_LOITER_UNLIM = 17,
    NAV_LOITER_TURNS = 18,
    NAV_LOITER_TIME = 19,
    NAV_RETURN_TO_LAUNCH = 20,
    NAV_GUIDED_ENABLE = 92,
    NAV_DELAY = 93,
    CONDITION_DELAY = 112,
    CONDITION_DISTANCE = 114,
    DO_CHANGE_SPEED = 178,
    DO_SET_HOME = 179,
    DO_SET_REVERSE = 194,
    DO_SET_ROI = 201,
    DO_SET_CAM_TRIGG_DIST = 206,
    DO_FENCE_ENABLE = 207,
    NAV_SET_YAW_SPEED = 213,
    DO_GUIDED_LIMITS = 222,
};

// MIS_DONE_BEHAVE values.
constexpr int8_t DONE_LOITER = 1;
constexpr int8_t DONE_ACRO = 2;
constexpr int8_t DONE_MANUAL = 3;

} // namespace

ModeAuto::ModeAuto(Trakon &vehicle)
    : Mode(vehicle), _mission(vehicle.missions.mission), _change_detector(_mission)
{
    // The mission is borrowed from the vehicle and keeps a pointer back to this object, so the
    // mode has to live as long as the mission can call it.
    _mission.set_callbacks(this);
}

// ---------------------------------------------------------------- entry

bool ModeAuto::_enter()
{
    // update() uses the same threshold of two to fall back to STOP when the mission is cleared
    // while disarmed.
    if (_mission.num_commands() < 2) {
        rover.send_text(5, "No Mission. Can't set AUTO.");
        return false;
    }
    (void)rover.wp_nav.init(0.0f);
    // The trigger has to be given again after each entry. Limits left from an earlier guided run
    // are dropped too, before a command can set new ones.
    _auto_triggered = false;
    rover.mode_guided.limit_clear();
    // Until a command picks a sub-mode, a boat holds its place, since it would drift if merely
    // stopped. Other vehicles, and a boat whose loiter refuses, stop.
    if (!rover.is_boat() || !start_loiter()) {
        _submode = SubMode::STOP;
    }
    // The start is deferred because the estimator may not have an origin yet.
    _start_pending = true;
    return true;
}

void ModeAuto::_exit()
{
    // Only a running mission is stopped; one that has already ended keeps its state.
    if (_mission.state() == HK_Mission::MISSION_RUNNING) {
        _mission.stop();
    }
}

// ---------------------------------------------------------------- update

void ModeAuto::update()
{
    const bool soft_armed = hal.util != nullptr && hal.util->get_soft_armed();
    if (!soft_armed && _mission.num_commands() < 2) {
        _submode = SubMode::STOP;
    }
    if (_start_pending) {
        Location origin;
        if (rover.ahrs_get_origin(origin)) {
            // The change check that follows discards its result on purpose: it takes note of edits
            // made before the start, so the next loop does not report them as a change.
            _mission.start_or_resume();
            _start_pending = false;
            (void)_change_detector.check_for_mission_change();
        }
    } else {
        // The change check stands first in the condition so that it is polled whatever the
        // sub-mode. Placed after the other tests, it would be skipped outside WP, and an old edit
        // could restart a later waypoint. Only waypoint driving needs the restart, as its target
        // was copied to the navigator.
        if (_change_detector.check_for_mission_change() &&
            _mission.state() == HK_Mission::MISSION_RUNNING && _submode == SubMode::WP) {
            if (_mission.restart_current_nav_cmd()) {
                rover.send_text(2, "Auto mission changed, restarted command");
            } else {
                rover.send_text(2, "Auto mission changed but failed to restart command");
            }
        }
        // The mission advances before the switch, so a command started here is already driven in
        // this loop.
        _mission.update();
    }

    switch (_submode) {
    case SubMode::WP:
        // A boat keeps its place at a waypoint it stops at.
        if (rover.is_boat() && rover.wp_nav.reached_destination() && !_fast_waypoint &&
            start_loiter()) {
            // start_loiter has changed _submode, so the loiter object takes over from the next
            // loop.
            break;
        }
        navigate_to_waypoint();
        break;
    case SubMode::HEADING_AND_SPEED:
        if (!_reached_heading) {
            calc_steering_to_heading(_desired_heading_cd, 0.0f);
            // The sign of the speed tells the nudge which direction counts as faster.
            calc_throttle(calc_speed_nudge(_desired_speed, _desired_speed <= -SMALL), true);
            // Reaching the heading latches: later drift does not resume the turn, and the next
            // loops stop or loiter.
            _reached_heading =
                heading_reached(_desired_heading_cd, rover.ahrs_yaw_rad() * CD_PER_RAD);
        } else {
            stop_or_loiter();
        }
        break;
    case SubMode::STOP:
        (void)stop_vehicle();
        break;
    case SubMode::RTL:
        // The delegated mode is updated directly, without a mode change, so the vehicle remains in
        // Auto and the mission keeps running.
        rover.mode_rtl.update();
        break;
    case SubMode::LOITER:
        rover.mode_loiter.update();
        break;
    case SubMode::CIRCLE:
        rover.mode_circle.update();
        break;
    case SubMode::GUIDED:
        // A companion computer, when one is routed, is told the target;
        // the Guided object drives.
        send_guided_position_target();
        rover.mode_guided.update();
        break;
    }
}

void ModeAuto::send_guided_position_target()
{
    // MAV_TYPE_ONBOARD_CONTROLLER: a companion computer.
    constexpr uint8_t MAV_TYPE_COMPANION = 18;
    constexpr uint32_t RESEND_MS = 1000;
    // Position only: velocity, acceleration, force, yaw and yaw rate ignored.
    constexpr uint16_t POSITION_ONLY_MASK = 0x0FF8;
    const uint32_t now_ms = HK_HAL::millis();
    // The first message goes out at once, later ones more than a second apart. The unsigned
    // difference survives a wrap of the millisecond counter: 5 minus 0xFFFFFFF0 is 21.
    if (!_guided_target_valid ||
        (_guided_target_sent && now_ms - _guided_target_sent_ms <= RESEND_MS)) {
        return;
    }
    // The time is noted before the lookup, so an attempt that finds no companion or no room also
    // waits for the next interval.
    _guided_target_sent = true;
    _guided_target_sent_ms = now_ms;
    uint8_t sysid = 0;
    uint8_t compid = 0;
    uint8_t channel = 0;
    if (!GCS_MAVLINK::routing.find_by_mavtype(MAV_TYPE_COMPANION, sysid, compid, channel)) {
        return;
    }
    GCS_MAVLINK *link = gcs_ptr() != nullptr ? gcs().chan(channel) : nullptr;
    int32_t alt_cm = 0;
    // The message is given up if the link is gone, the altitude cannot be expressed above home, or
    // the send buffer lacks room. Altitude is sent in metres, so 1500 cm becomes 15.
    if (link == nullptr || !_guided_target.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm) ||
        !link->check_payload_size(MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT_LEN)) {
        return;
    }
    (void)mavlink_msg_set_position_target_global_int_send(
        link->get_chan(), now_ms, sysid, compid, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT,
        POSITION_ONLY_MASK, _guided_target.lat, _guided_target.lng, float(alt_cm) * 0.01f, 0.0f,
        0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
}

void ModeAuto::stop_or_loiter()
{
    // The order matters: start_loiter is tried only on a boat, and the stop runs only if that did
    // not take over.
    if (!rover.is_boat() || !start_loiter()) {
        (void)stop_vehicle();
    }
}

// Wrapping the difference makes the test work across north: 35900 against 100 differs by 35800,
// which wraps to -200 and counts as reached. A difference of exactly 500 does not.
bool ModeAuto::heading_reached(float desired_cd, float yaw_cd)
{
    return std::fabs(wrap_180_cd(desired_cd - yaw_cd)) < HEADING_REACHED_CD;
}

// Because the method is virtual, the call inside Mode::navigate_to_waypoint also lands here, so
// waypoint legs wait for the trigger as well.
void ModeAuto::calc_throttle(float target_speed_m_s, bool avoidance_enabled)
{
    if (!check_trigger()) {
        (void)stop_vehicle();
        return;
    }
    Mode::calc_throttle(target_speed_m_s, avoidance_enabled);
}

// The result is latched in _auto_triggered. The pin works active low: a low reading starts the
// vehicle and a high one ends the run. A pin of -1 means none is used, and then a trigger once
// given holds until the mode is entered again.
bool ModeAuto::check_trigger()
{
    const int8_t pin = rover.g.auto_trigger_pin.get();
    const bool have_pin = pin != -1;
    if (_auto_triggered) {
        if (!have_pin) {
            return true;
        }
        if (rover.check_digital_pin(uint8_t(pin))) {
            rover.send_text(4, "AUTO triggered off");
            _auto_triggered = false;
            return false;
        }
        return true;
    }
    if (have_pin && !rover.check_digital_pin(uint8_t(pin))) {
        rover.send_text(4, "Triggered AUTO with pin");
        _auto_triggered = true;
        return true;
    }
    const float kick = rover.g.auto_kickstart.get();
    // With no kick threshold set, the pin alone decides; with neither configured, the vehicle may
    // go at once.
    if (std::fabs(kick) < SMALL) {
        if (!have_pin) {
            _auto_triggered = true;
            return true;
        }
        return false;
    }
    const float xaccel = rover.ins.get_accel().x;
    // The kick is a push along the vehicle's forward axis, so it has to reach the threshold with a
    // positive sign.
    if (xaccel >= kick) {
        rover.send_text_f(4, "Triggered AUTO xaccel=%.1f", double(xaccel));
        _auto_triggered = true;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- sub-modes

bool ModeAuto::start_RTL()
{
    // enter() repeats the position and velocity checks for the delegated mode. _submode changes
    // only when it accepts, so after a refusal the previous sub-mode goes on; start_loiter and
    // start_guided follow the same rule.
    if (rover.mode_rtl.enter()) {
        _submode = SubMode::RTL;
        return true;
    }
    return false;
}

bool ModeAuto::start_loiter()
{
    if (rover.mode_loiter.enter()) {
        _submode = SubMode::LOITER;
        return true;
    }
    return false;
}

bool ModeAuto::start_guided(const Location &target)
{
    if (!rover.mode_guided.enter()) {
        return false;
    }
    _submode = SubMode::GUIDED;
    // Time and distance limits count from this moment, not from when DO_GUIDED_LIMITS set them.
    rover.mode_guided.limit_init_time_and_location();
    // Forgets the target of an earlier guided command. Latitude and longitude both 0 mean that
    // none was given; then nothing is sent to a companion, and only the limits or a change of
    // sub-mode end the command.
    _guided_target_valid = false;
    if (target.lat != 0 || target.lng != 0) {
        _guided_target = target;
        Location current;
        if (rover.ahrs_get_location(current)) {
            (void)_guided_target.sanitize(current);
        }
        _guided_target_valid = true;
    }
    return true;
}

// ---------------------------------------------------------------- queries

float ModeAuto::wp_bearing() const
{
    // This and the following queries answer for whichever object is driving. Stopping and turning
    // to a heading have no waypoint and report 0.
    switch (_submode) {
    case SubMode::WP:
        return rover.wp_nav.wp_bearing_cd() * 0.01f;
    case SubMode::RTL:
        return rover.mode_rtl.wp_bearing();
    case SubMode::LOITER:
        return rover.mode_loiter.wp_bearing();
    case SubMode::GUIDED:
        return rover.mode_guided.wp_bearing();
    case SubMode::CIRCLE:
        return rover.mode_circle.wp_bearing();
    default:
        return 0.0f;
    }
}

float ModeAuto::nav_bearing() const
{
    switch (_submode) {
    case SubMode::WP:
        return rover.wp_nav.nav_bearing_cd() * 0.01f;
    case SubMode::RTL:
        return rover.mode_rtl.nav_bearing();
    case SubMode::LOITER:
        return rover.mode_loiter.nav_bearing();
    case SubMode::GUIDED:
        return rover.mode_guided.nav_bearing();
    case SubMode::CIRCLE:
        return rover.mode_circle.nav_bearing();
    default:
        return 0.0f;
    }
}

float ModeAuto::crosstrack_error() const
{
    // Loiter follows no track line, so it falls to the default of 0.
    switch (_submode) {
    case SubMode::WP:
        return rover.wp_nav.crosstrack_error();
    case SubMode::RTL:
        return rover.mode_rtl.crosstrack_error();
    case SubMode::GUIDED:
        return rover.mode_guided.crosstrack_error();
    case SubMode::CIRCLE:
        return rover.mode_circle.crosstrack_error();
    default:
        return 0.0f;
    }
}

float ModeAuto::get_desired_lat_accel() const
{
    switch (_submode) {
    case SubMode::WP:
        return rover.wp_nav.get_lat_accel();
    case SubMode::RTL:
        return rover.mode_rtl.get_desired_lat_accel();
    case SubMode::LOITER:
        return rover.mode_loiter.get_desired_lat_accel();
    case SubMode::GUIDED:
        return rover.mode_guided.get_desired_lat_accel();
    case SubMode::CIRCLE:
        return rover.mode_circle.get_desired_lat_accel();
    default:
        return 0.0f;
    }
}

float ModeAuto::get_distance_to_destination() const
{
    // In WP this is the value last stored by navigate_to_waypoint. CONDITION_DISTANCE compares
    // against this result, so sub-modes that report 0 satisfy any positive distance immediately.
    switch (_submode) {
    case SubMode::WP:
        return _distance_to_destination;
    case SubMode::RTL:
        return rover.mode_rtl.get_distance_to_destination();
    case SubMode::LOITER:
        return rover.mode_loiter.get_distance_to_destination();
    case SubMode::GUIDED:
        return rover.mode_guided.get_distance_to_destination();
    case SubMode::CIRCLE:
        return rover.mode_circle.get_distance_to_destination();
    default:
        return 0.0f;
    }
}

// On false in WP, STOP and heading driving, the caller's destination is left unwritten.
bool ModeAuto::get_desired_location(Location &destination) const
{
    switch (_submode) {
    case SubMode::WP:
        if (rover.wp_nav.is_destination_valid()) {
            destination = rover.wp_nav.get_oa_destination();
            return true;
        }
        return false;
    case SubMode::RTL:
        return rover.mode_rtl.get_desired_location(destination);
    case SubMode::LOITER:
        return rover.mode_loiter.get_desired_location(destination);
    case SubMode::GUIDED:
        return rover.mode_guided.get_desired_location(destination);
    case SubMode::CIRCLE:
        return rover.mode_circle.get_desired_location(destination);
    default:
        return false;
    }
}

bool ModeAuto::set_desired_location(const Location &destination, const Location &next)
{
    // The sub-mode changes only after the navigator has accepted the target, so a refusal leaves
    // the current driving alone.
    if (!Mode::set_desired_location(destination, next)) {
        return false;
    }
    // A next point of (0, 0) means none. Having one marks this waypoint as passed without
    // stopping, which also keeps a boat from loitering there.
    _fast_waypoint = next.lat != 0 || next.lng != 0;
    _submode = SubMode::WP;
    return true;
}

bool ModeAuto::reached_destination() const
{
    // Sub-modes not listed count as arrived. A boat that reached its waypoint and switched to
    // loiter depends on this: verify_nav_wp still sees the waypoint as reached and its hold time
    // can run out.
    switch (_submode) {
    case SubMode::WP:
        return rover.wp_nav.reached_destination();
    case SubMode::RTL:
        return rover.mode_rtl.reached_destination();
    case SubMode::GUIDED:
        return rover.mode_guided.reached_destination();
    default:
        return true;
    }
}

bool ModeAuto::set_desired_speed(float speed_m_s)
{
    // While stopped, the speed still goes to the navigator, where the next leg finds it. Loiter
    // takes no speed and returns false, which keeps do_change_speed from announcing a change.
    switch (_submode) {
    case SubMode::WP:
    case SubMode::STOP:
        return rover.wp_nav.set_speed_max(speed_m_s);
    case SubMode::RTL:
        return rover.mode_rtl.set_desired_speed(speed_m_s);
    case SubMode::GUIDED:
        return rover.mode_guided.set_desired_speed(speed_m_s);
    case SubMode::CIRCLE:
        return rover.mode_circle.set_desired_speed(speed_m_s);
    case SubMode::HEADING_AND_SPEED:
        _desired_speed = speed_m_s;
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- commands

void ModeAuto::log_command(const Cmd &cmd)
{
    if (!rover.should_log(MASK_LOG_CMD)) {
        return;
    }
    mavlink_mission_item_int_t item;
    if (HK_Mission::mission_cmd_to_mavlink_int(cmd, item)) {
        rover.logger.Write_Mission_Cmd(_mission.num_commands(), item);
    }
}

// False tells the mission that the command could not be started. A true result only means that it
// was accepted; completion is judged by verify_command.
bool ModeAuto::start_command(const Cmd &cmd)
{
    log_command(cmd);
    switch (cmd.id) {
    case NAV_WAYPOINT:
        return do_nav_wp(cmd, false);
    case NAV_LOITER_UNLIM:
    case NAV_LOITER_TIME:
        return do_nav_wp(cmd, true);
    case NAV_LOITER_TURNS:
        return do_circle(cmd);
    case NAV_RETURN_TO_LAUNCH:
        (void)start_RTL();
        return true;
    case NAV_GUIDED_ENABLE:
        // With p1 at 0 nothing is started, and verify_nav_guided_enable finishes the command on
        // its first check.
        if (cmd.p1 > 0) {
            (void)start_guided(cmd.location);
        }
        return true;
    case NAV_DELAY:
        do_nav_delay(cmd);
        return true;
    case CONDITION_DELAY:
        _condition_start_ms = HK_HAL::millis();
        // Seconds are stored as whole milliseconds, 2.5 as 2500. The distance condition below
        // shares this field but holds whole metres, so 7.9 becomes 7.
        _condition_value = int32_t(cmd.get_f32(0) * 1000.0f);
        return true;
    case CONDITION_DISTANCE:
        _condition_value = int32_t(cmd.get_f32(0));
        return true;
    case DO_CHANGE_SPEED:
        do_change_speed(cmd);
        return true;
    case DO_SET_HOME:
        do_set_home(cmd);
        return true;
    case DO_SET_REVERSE:
        set_reversed(cmd.p1 == 1);
        return true;
    case DO_FENCE_ENABLE:
        do_fence_enable(cmd);
        return true;
    case NAV_SET_YAW_SPEED:
        do_nav_set_yaw_speed(cmd);
        return true;
    case DO_GUIDED_LIMITS:
        // The time limit arrives in seconds and is kept in milliseconds: 60 becomes 60000.
        rover.mode_guided.limit_set(uint32_t(cmd.p1) * 1000U, cmd.get_f32(8));
        return true;
    default:
        return false;
    }
}

void ModeAuto::do_fence_enable(const Cmd &cmd)
{
    QV_Fence *fence = HK::fence();
    // Without a fence object the command does nothing and sends no message, but the mission still
    // goes on.
    if (fence == nullptr) {
        return;
    }
    const bool on = cmd.p1 != 0;
    fence->enable(on);
    rover.send_text(6, on ? "Fence Enabled" : "Fence Disabled");
}

bool ModeAuto::do_nav_wp(const Cmd &cmd, bool always_stop_at_destination)
{
    Location target = cmd.location;
    Location current;
    if (rover.ahrs_get_location(current)) {
        (void)target.sanitize(current);
    }
    // The cast makes large values negative, and negative means no hold: 65535 becomes -1 and then
    // 0. A value of 10 holds for 10 seconds.
    const int16_t hold = int16_t(cmd.p1);
    _loiter_duration_s = hold > 0 ? hold : 0;
    _loiter_start_ms = 0;

    Location next;
    Cmd next_cmd;
    // The following point is looked up only when the vehicle may drive through. With a hold time
    // or a forced stop, next stays unset, and that is what makes set_desired_location treat the
    // waypoint as a stopping point.
    if (_loiter_duration_s == 0 && !always_stop_at_destination &&
        _mission.get_next_nav_cmd(uint16_t(cmd.index + 1), next_cmd)) {
        next = next_cmd.location;
        (void)next.sanitize(target);
    }
    if (!set_desired_location(target, next)) {
        return false;
    }
    // Cleared only once the target is accepted, so verify_nav_wp announces the new arrival and
    // starts its hold timer once.
    _reached_reported = false;
    return true;
}

bool ModeAuto::verify_nav_wp(const Cmd &cmd)
{
    if (!reached_destination()) {
        return false;
    }
    // The flag makes the first check after arrival the start of the hold; later checks neither
    // repeat the message nor restart the timer.
    if (!_reached_reported) {
        _reached_reported = true;
        if (_loiter_duration_s > 0) {
            rover.send_text_f(6, "Reached waypoint #%u. Loiter for %u seconds", unsigned(cmd.index),
                              unsigned(_loiter_duration_s));
            _loiter_start_ms = HK_HAL::millis();
        } else {
            rover.send_text_f(6, "Reached waypoint #%u", unsigned(cmd.index));
        }
    }
    if (_loiter_duration_s == 0) {
        return true;
    }
    // Whole seconds are compared, so a hold of 10 is still running at 9999 ms and over at 10000.
    return (HK_HAL::millis() - _loiter_start_ms) / 1000U >= uint32_t(_loiter_duration_s);
}

// The parameter packs two numbers, radius in the high byte and turns in the low one. 0x0A03 is a
// radius of 10 m with 3 turns, or 100 m when the times-ten bit is set.
float ModeAuto::loiter_turns_radius_m(uint16_t p1, uint8_t bits)
{
    const float radius = float(p1 >> 8);
    return (bits & LOITER_RADIUS_X10) != 0 ? radius * 10.0f : radius;
}

// With the fraction bit the low byte counts 256ths of a turn, so 128 means half a turn.
float ModeAuto::loiter_turns_count(uint16_t p1, uint8_t bits)
{
    const float turns = float(p1 & 0xFF);
    return (bits & LOITER_TURNS_FRAC) != 0 ? turns / 256.0f : turns;
}

bool ModeAuto::do_circle(const Cmd &cmd)
{
    Location centre = cmd.location;
    Location current;
    if (rover.ahrs_get_location(current)) {
        (void)centre.sanitize(current);
    }
    // The centre is checked before _submode changes, so a refused circle leaves the current
    // driving in place.
    if (!rover.mode_circle.set_center(centre, loiter_turns_radius_m(cmd.p1, cmd.type_specific_bits),
                                      cmd.location.loiter_ccw != 0)) {
        return false;
    }
    _submode = SubMode::CIRCLE;
    return true;
}

bool ModeAuto::verify_circle(const Cmd &cmd)
{
    // The total angle is signed by direction, so its magnitude is used: -12.57 rad is 2 turns,
    // whichever way round.
    return std::fabs(rover.mode_circle.angle_total_rad()) / TWO_PI >=
           loiter_turns_count(cmd.p1, cmd.type_specific_bits);
}

void ModeAuto::do_nav_delay(const Cmd &cmd)
{
    _nav_delay_start_ms = HK_HAL::millis();
    // A boat holds its position during the wait where possible; other vehicles stand still.
    if (!rover.is_boat() || !start_loiter()) {
        _submode = SubMode::STOP;
    }
    const float seconds = cmd.get_f32(0);
    // A positive number of seconds is a plain delay, with 1.5 stored as 1500 ms. Otherwise the
    // wait runs until the UTC time of day held in bytes 4 to 6, and without a clock it is 0.
    if (seconds > 0.0f) {
        _nav_delay_ms = uint32_t(seconds * 1000.0f);
    } else {
        const HK_RTC *rtc = HK::rtc();
        _nav_delay_ms =
            rtc != nullptr ? rtc->get_time_utc(cmd.get_s8(4), cmd.get_s8(5), cmd.get_s8(6), 0) : 0;
    }
    rover.send_text_f(6, "Delaying %u sec", unsigned(_nav_delay_ms / 1000U));
}

void ModeAuto::do_nav_set_yaw_speed(const Cmd &cmd)
{
    float heading_cd = cmd.get_f32(0) * 100.0f;
    // A non-zero byte 8 makes the angle relative to the present heading: 20 degrees from a yaw of
    // 350 gives 370, wrapped to 10.
    if (cmd.get_u8(8) != 0) {
        heading_cd = wrap_180_cd(rover.ahrs_yaw_rad() * CD_PER_RAD + heading_cd);
    }
    const float limit = rover.wp_nav.get_default_speed();
    const float speed = cmd.get_f32(4);
    // The speed is limited to the waypoint speed in both directions, so -5 with a limit of 2
    // becomes -2. A negative speed means driving backwards while turning.
    _desired_speed = speed > limit ? limit : (speed < -limit ? -limit : speed);
    _desired_heading_cd = heading_cd;
    _reached_heading = false;
    _submode = SubMode::HEADING_AND_SPEED;
}

void ModeAuto::do_change_speed(const Cmd &cmd)
{
    const float speed = cmd.get_f32(1);
    // The message is sent only if the active sub-mode took the speed.
    if (set_desired_speed(speed)) {
        rover.send_text_f(6, "speed: %.1f m/s", double(speed));
    }
}

void ModeAuto::do_set_home(const Cmd &cmd)
{
    Location current;
    if (cmd.p1 == 1 && rover.ahrs_get_location(current)) {
        (void)rover.set_home_to_current_location(false);
    } else {
        (void)rover.set_home(cmd.location, false);
    }
}

// ---------------------------------------------------------------- verify

bool ModeAuto::verify_command(const Cmd &cmd)
{
    // The report goes out for any command that verifies as done, including those that are complete
    // as soon as they start.
    const bool done = verify_mission_command(cmd);
    if (done) {
        rover.send_mission_item_reached(cmd.index);
    }
    return done;
}

bool ModeAuto::verify_nav_guided_enable(const Cmd &cmd)
{
    // Ends at once if guided driving never began or another sub-mode has replaced it, so the
    // mission cannot hang here. Otherwise it ends within the waypoint radius of the target or when
    // a guided limit is exceeded.
    if (_submode != SubMode::GUIDED || cmd.p1 == 0) {
        return true;
    }
    if (_guided_target_valid) {
        Location current;
        if (rover.ahrs_get_location(current) &&
            current.get_distance(_guided_target) <= rover.wp_nav.get_radius()) {
            return true;
        }
    }
    return rover.mode_guided.limit_breached();
}

bool ModeAuto::verify_mission_command(const Cmd &cmd)
{
    switch (cmd.id) {
    case NAV_WAYPOINT:
        return verify_nav_wp(cmd);
    // The check runs only for its arrival message; the command itself never completes.
    case NAV_LOITER_UNLIM:
        (void)verify_nav_wp(cmd);
        return false;
    case NAV_LOITER_TURNS:
        return verify_circle(cmd);
    case NAV_LOITER_TIME:
        if (verify_nav_wp(cmd)) {
            rover.send_text(4, "Finished active loiter");
            return true;
        }
        return false;
    case NAV_RETURN_TO_LAUNCH:
        return reached_destination();
    case NAV_GUIDED_ENABLE:
        return verify_nav_guided_enable(cmd);
    case NAV_DELAY:
        // The unsigned difference stays right when the millisecond counter wraps.
        if (HK_HAL::millis() - _nav_delay_start_ms > _nav_delay_ms) {
            _nav_delay_ms = 0;
            return true;
        }
        return false;
    case CONDITION_DELAY:
        // Both sides are widened to 64 bits because the stored value is signed. Compared as 32
        // bits, a negative one would turn into a huge unsigned delay; here it is simply already
        // over.
        if (int64_t(HK_HAL::millis() - _condition_start_ms) > int64_t(_condition_value)) {
            _condition_value = 0;
            return true;
        }
        return false;
    case CONDITION_DISTANCE:
        if (get_distance_to_destination() < float(_condition_value)) {
            _condition_value = 0;
            return true;
        }
        return false;
    // These take effect when started, so there is nothing to wait for.
    case DO_CHANGE_SPEED:
    case DO_SET_HOME:
    case DO_SET_REVERSE:
    case DO_SET_ROI:
    case DO_SET_CAM_TRIGG_DIST:
    case DO_FENCE_ENABLE:
    case DO_GUIDED_LIMITS:
        return true;
    case NAV_SET_YAW_SPEED:
        // If something else has changed the sub-mode, the heading will no longer be reached by
        // this command, so it counts as done.
        return _submode != SubMode::HEADING_AND_SPEED || _reached_heading;
    // An unknown command counts as done, so it is skipped and cannot block the mission.
    default:
        rover.send_text_f(4, "Skipping invalid cmd #%i", int(cmd.id));
        return true;
    }
}

// ---------------------------------------------------------------- end

void ModeAuto::exit_mission()
{
    HK_NotifyState::events |= HK_NotifyEvent::MISSION_COMPLETE;
    rover.send_text(5, "Mission Complete");
    bool done = false;
    // Loitering keeps the vehicle in Auto with another sub-mode, while the other two choices leave
    // Auto through set_mode.
    switch (rover.g2().mis_done_behave.get()) {
    case DONE_LOITER:
        done = start_loiter();
        break;
    case DONE_ACRO:
        done = rover.set_mode(rover.mode_acro, ModeReason::MISSION_END);
        break;
    case DONE_MANUAL:
        done = rover.set_mode(rover.mode_manual, ModeReason::MISSION_END);
        break;
    default:
        break;
    }
    // Covers the default choice as well as a loiter or mode change that was refused, so the
    // vehicle does not go on driving its last sub-mode.
    if (!done) {
        _submode = SubMode::STOP;
    }
}
