// The mission sequencer: which nav and do commands are current, jumps and
// their counters, resume with a rewind along the driven path, and the
// commands the store carries out itself (relays, servos, auxiliary
// functions, the repeat distance). Part of HK_Mission; main thread.
#include "vehicle/mission/HK_Mission.hpp"

#include "hal/StatusTextSink.hpp"
#include "io/camera/HK_Camera.hpp"
#include "io/rc/RC_Channels.hpp"
#include "io/relay/HK_ServoRelayEvents.hpp"

#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t SEVERITY_INFO = 6;

constexpr uint16_t CMD_JUMP_TAG = 600;
constexpr uint16_t CMD_DO_JUMP_TAG = 601;
constexpr uint16_t CMD_DO_LAND_START = 189;

bool is_jump_report(uint16_t id)
{
    return id == HK_Mission::CMD_DO_JUMP || id == CMD_JUMP_TAG || id == CMD_DO_JUMP_TAG;
}

// Commands the store finishes at once, without asking the vehicle.
bool verified_by_store(uint16_t id)
{
    switch (id) {
    case 181:
    case 182:
    case 183:
    case 184:
    case 202:
    case 203:
    case 206:
    case 208:
    case 215:
    case 216:
    case 217:
    case 218:
    case 531:
    case 532:
    case 534:
    case CMD_JUMP_TAG:
    case 1000:
    case 2000:
    case 2001:
    case 2500:
    case 2501:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------- starting

bool HK_Mission::start_command_do_store(const Mission_Command &cmd, bool &handled)
{
    // Assumed handled until the default case says otherwise. The flag keeps two kinds of false
    // apart: a command the store owns but could not carry out, and one that start_command() must
    // offer to the vehicle.
    handled = true;
    HK_ServoRelayEvents *events = HK_ServoRelayEvents::get_singleton();
    switch (cmd.id) {
    case 181: // set relay
        return events != nullptr && events->do_set_relay(cmd.get_u8(0), cmd.get_u8(1));
    case 182: // repeat relay, cycle in s
        return events != nullptr &&
               events->do_repeat_relay(cmd.get_u8(0), cmd.get_s16(1),
                                       uint32_t(fmaxf(cmd.get_f32(3), 0.0f) * 1000.0f));
    case 183: // set servo
        return events != nullptr && events->do_set_servo(cmd.get_u8(0), cmd.get_u16(1));
    // The cycle goes out as 16-bit milliseconds, so it is held to 0..65535 before the cast: 2.5 s
    // gives 2500, 70 s gives 65535 and a negative time gives 0. Converting an out-of-range float
    // to an integer is undefined.
    case 184: // repeat servo, cycle in s
        return events != nullptr &&
               events->do_repeat_servo(
                   cmd.get_u8(0), cmd.get_u16(1), cmd.get_s16(3),
                   uint16_t(fminf(fmaxf(cmd.get_f32(5), 0.0f) * 1000.0f, 65535.0f)));
    case 202:
    case 203:
    case 206:
    case 2000:
    case 2001:
    case 2500:
    case 2501:
        return start_camera_command(cmd);
    case 531: // zoom, focus and source: the servo and relay cameras have none
    case 532:
    case 534:
    case 208:  // no parachute
    case 216:  // no sprayer
    case 217:  // no scripting
    case 1000: // no gimbal
        return false;
    // From here on advance_current_nav_cmd() records the waypoints driven to, and resume() may
    // rewind by this distance. Zero turns both off, and reset_wp_history() sets it back to zero.
    case 215:
        _repeat_dist_m = cmd.p1;
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Resume repeat dist set to %u m",
                                     unsigned(_repeat_dist_m));
        return true;
    case 218: {
        const uint8_t pos = cmd.get_u8(2);
        RC_Channels *rc = RC_Channels::get_singleton();
        RC_Channel *ch = rc != nullptr ? rc->channel(0) : nullptr;
        // The position is checked before the cast to the enum, so values above 2 are refused; so
        // is the command when there is no first channel to run the function on.
        if (pos > 2 || ch == nullptr) {
            return false;
        }
        return ch->run_aux_function(cmd.get_u16(0), RC_Channel::AuxSwitchPos(pos),
                                    RC_Channel::AuxFuncTriggerSource::MISSION);
    }
    default:
        handled = false;
        return false;
    }
}

bool HK_Mission::start_camera_command(const Mission_Command &cmd)
{
    HK_Camera *camera = HK_Camera::get_singleton();
    if (camera == nullptr) {
        return false;
    }
    switch (cmd.id) {
    case 202: // configure: mode, shutter, aperture, ISO, exposure, command, cut-off
        camera->configure(float(cmd.get_u8(0)), float(cmd.get_u16(1)), float(cmd.get_u8(3)),
                          float(cmd.get_u16(4)), int32_t(cmd.get_u8(6)), int32_t(cmd.get_u8(7)),
                          cmd.get_f32(8));
        return true;
    case 203: // control: session, zoom, step, focus lock, shoot, command
        camera->control(float(cmd.get_u8(0)), float(cmd.get_u8(1)), float(cmd.get_s8(2)),
                        float(cmd.get_u8(3)), int32_t(cmd.get_u8(4)), int32_t(cmd.get_u8(5)));
        return true;
    case 206: // trigger distance, and a picture at once when asked
        camera->set_trigger_distance(cmd.get_f32(0));
        if (cmd.get_u8(4) == 1) {
            (void)camera->take_picture();
        }
        return true;
    case 2000: // camera (0 all), interval s, count
    case 2001:
    case 2500:
    case 2501:
        // The camera number sits in p1 for 2001 and in the first content byte for the other three;
        // interval and count are read for 2000 alone and sent as zero otherwise.
        return camera->handle_command(cmd.id, float(cmd.id == 2001 ? cmd.p1 : cmd.get_u8(0)),
                                      cmd.id == 2000 ? cmd.get_f32(1) : 0.0f,
                                      cmd.id == 2000 ? float(cmd.get_u16(5)) : 0.0f, 0.0f, 0.0f,
                                      0.0f, 0.0f) == HK_Camera::ACCEPTED;
    default:
        return false;
    }
}

bool HK_Mission::start_command(const Mission_Command &cmd)
{
    // The landing flag is set before the command is tried, so it changes even when the start is
    // refused. Commands that are neither landing nor takeoff leave it as it was.
    if (is_landing_type_cmd(cmd.id) || cmd.id == CMD_DO_LAND_START) {
        _in_landing_sequence = true;
    } else if (is_takeoff_type_cmd(cmd.id)) {
        _in_landing_sequence = false;
    }
    if (is_jump_report(cmd.id)) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mission: %u %s %u", unsigned(cmd.index),
                                     cmd.type(), unsigned(cmd.p1));
    } else {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mission: %u %s", unsigned(cmd.index),
                                     cmd.type());
    }
    bool handled = false;
    const bool result = start_command_do_store(cmd, handled);
    if (handled) {
        return result;
    }
    // An age of 0 means no tag is remembered, so a fresh tag starts at 1 and
    // advance_current_nav_cmd() adds one for each nav command started after it. The tag still goes
    // on to the vehicle's callback.
    if (cmd.id == CMD_JUMP_TAG) {
        _jump_tag = cmd.get_u16(0);
        _jump_tag_age = 1;
    }
    return _callbacks != nullptr && _callbacks->start_command(cmd);
}

bool HK_Mission::verify_command(const Mission_Command &cmd)
{
    if (verified_by_store(cmd.id)) {
        return true;
    }
    return _callbacks != nullptr && _callbacks->verify_command(cmd);
}

// ---------------------------------------------------------------- jumps

void HK_Mission::init_jump_tracking()
{
    for (JumpTracking &j : _jump_tracking) {
        j.index = NO_COMMAND;
        j.num_times_run = 0;
    }
}

int16_t HK_Mission::get_jump_times_run(const Mission_Command &cmd)
{
    // Anything that is not a stored jump counts as fully used, so that the comparison with the
    // repeat count in get_next_cmd() ends the jump.
    if (cmd.id != CMD_DO_JUMP || cmd.index == 0 || cmd.index >= num_commands()) {
        return JUMP_TIMES_MAX;
    }
    for (JumpTracking &j : _jump_tracking) {
        if (j.index == cmd.index) {
            return j.num_times_run;
        }
        // Slots fill from the front and are released only all together by init_jump_tracking(), so
        // the first empty slot proves the jump has no entry yet. Even a look-ahead that counts
        // nothing claims a slot here, with a count of 0.
        if (j.index == NO_COMMAND) {
            j.index = cmd.index;
            j.num_times_run = 0;
            return 0;
        }
    }
    return JUMP_TIMES_MAX; // table full: the jump stops
}

void HK_Mission::increment_jump_times_run(const Mission_Command &cmd, bool send_message)
{
    for (JumpTracking &j : _jump_tracking) {
        if (j.index == cmd.index) {
            j.num_times_run++;
            if (!send_message) {
                return;
            }
            const int16_t repeat = cmd.get_s16(2);
            if (repeat == -1) {
                HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mission: %u Jump %i/unlimited",
                                             unsigned(cmd.index), int(j.num_times_run));
            } else {
                HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mission: %u Jump %i/%i",
                                             unsigned(cmd.index), int(j.num_times_run),
                                             int(repeat));
            }
            return;
        }
        // Reached for an unlimited jump on its first run: get_next_cmd() skips
        // get_jump_times_run() when the repeat count is -1, so no slot has been claimed yet.
        if (j.index == NO_COMMAND) {
            j.index = cmd.index;
            j.num_times_run = 1;
            return;
        }
    }
}

uint16_t HK_Mission::get_index_of_jump_tag(uint16_t tag) const
{
    // The search starts at 1 because item 0 is home, which leaves 0 free to mean not found. If a
    // tag occurs twice, the lower index wins.
    for (uint16_t i = 1; i < num_commands(); i++) {
        if (get_command_id(i) != CMD_JUMP_TAG) {
            continue;
        }
        Mission_Command cmd;
        if (read_cmd_from_storage(i, cmd) && cmd.get_u16(0) == tag) {
            return i;
        }
    }
    return 0;
}

bool HK_Mission::jump_to_tag(uint16_t tag)
{
    const uint16_t index = get_index_of_jump_tag(tag);
    return index != 0 && set_current_cmd(index);
}

// Follows jumps from start until it reaches a command that is not a jump, and returns that one.
// With increment_jump_counters false the scan is a look-ahead and leaves the run counts alone.
// False means the mission's end, an unreadable item, a bad target or too many jumps in one scan.
bool HK_Mission::get_next_cmd(uint16_t start, Mission_Command &cmd, bool increment_jump_counters,
                              bool send_message)
{
    uint16_t index = start;
    uint8_t jumps = 0;
    uint16_t first_jump = NO_COMMAND;
    while (index < num_commands()) {
        Mission_Command temp;
        if (!read_cmd_from_storage(index, temp)) {
            return false;
        }
        if (temp.id == CMD_DO_JUMP_TAG) {
            // A jump to the tagged item, keeping its repeat count.
            const uint16_t target = get_index_of_jump_tag(temp.get_u16(0));
            const int16_t repeat = temp.get_s16(2);
            // Rewritten in the local copy only, so one path below serves both kinds of jump. The
            // id has to change as well, since get_jump_times_run() treats any other id as used up.
            // An unknown tag gives target 0, which the range check rejects.
            temp.id = CMD_DO_JUMP;
            temp.set_u16(0, target);
            temp.set_u16(2, uint16_t(repeat));
        }
        if (temp.id != CMD_DO_JUMP) {
            cmd = temp;
            return true;
        }
        if (++jumps > MAX_JUMPS_PER_SCAN) {
            return false;
        }
        const uint16_t target = temp.get_u16(0);
        if (target == 0 || target >= num_commands()) {
            return false;
        }
        // A look-ahead does not use up repeats, so two jumps aimed at each other would never run
        // out. With item 4 jumping to 7 and item 7 to 4, the scan visits 4, 7, 4 and stops on the
        // second visit to 4.
        if (!increment_jump_counters) {
            if (first_jump == NO_COMMAND) {
                first_jump = index;
            } else if (first_jump == index) {
                return false; // jumps looping into each other
            }
        }
        const int16_t repeat = temp.get_s16(2);
        // With a jump at item 5 to item 2 and a repeat of 3, the counts 0, 1 and 2 lead back to
        // item 2; on the fourth arrival the count is 3 and the scan goes on to item 6. A repeat of
        // 0 never jumps, and -1 always does.
        if (repeat != -1 && get_jump_times_run(temp) >= repeat) {
            index++; // used up: go on past it
            continue;
        }
        // While a resume retraces the path already driven, its jumps are not counted, or the
        // rewind would use up repeats of the mission proper.
        if (increment_jump_counters && !_resuming_mission) {
            increment_jump_times_run(temp, send_message);
        }
        index = target;
    }
    return false;
}

bool HK_Mission::get_next_nav_cmd(uint16_t start_index, Mission_Command &cmd)
{
    for (uint16_t i = start_index; i < num_commands(); i++) {
        Mission_Command temp;
        if (!get_next_cmd(i, temp, false)) {
            return false;
        }
        if (is_nav_cmd(temp.id)) {
            cmd = temp;
            return true;
        }
    }
    return false;
}

bool HK_Mission::get_next_do_cmd(uint16_t start, Mission_Command &cmd)
{
    Mission_Command temp;
    // A nav command ends the search, which keeps do commands tied to the leg they precede.
    if (!get_next_cmd(start, temp, true) || is_nav_cmd(temp.id)) {
        return false;
    }
    cmd = temp;
    return true;
}

// ---------------------------------------------------------------- advancing

bool HK_Mission::advance_current_nav_cmd(uint16_t start_index)
{
    // Does nothing while a nav command is loaded, so callers clear _nav_cmd_loaded first; update()
    // does so once the command is verified.
    if (_state != MISSION_RUNNING || _nav_cmd_loaded) {
        return false;
    }
    _do_cmd.index = NO_COMMAND;
    _do_cmd_loaded = false;
    _do_cmd_all_done = false;

    uint16_t index = start_index;
    if (index == 0) {
        index = _nav_cmd.index == NO_COMMAND ? 1 : uint16_t(_nav_cmd.index + 1);
    }
    for (uint16_t examined = 0; !_nav_cmd_loaded; examined++) {
        // Bounds the work of one call. An unlimited jump around a group of do commands, for
        // example, would yield commands forever without reaching a nav command.
        if (examined >= MAX_COMMANDS_PER_ADVANCE) {
            return false;
        }
        Mission_Command cmd;
        if (!get_next_cmd(index, cmd, true)) {
            return false;
        }
        if (is_nav_cmd(cmd.id)) {
            _prev_nav_cmd_id = _nav_cmd.id;
            _prev_nav_cmd_index = _nav_cmd.index;
            if (cmd.location.lat != 0 || cmd.location.lng != 0) {
                _prev_nav_cmd_wp_index = _nav_cmd.index;
            }
            _nav_cmd = cmd;
            // The path driven, for a rewind at resume: the newest entry is
            // the waypoint being driven to.
            if (_repeat_dist_m > 0 && !_resuming_mission &&
                (_nav_cmd.location.lat != 0 || _nav_cmd.location.lng != 0)) {
                // Shifts the history one place towards the front, dropping the oldest entry:
                // ending in 3, 4 it ends in 4, 5 once waypoint 5 is taken up. The regions overlap,
                // which memmove allows and memcpy does not.
                memmove(&_wp_index_history[0], &_wp_index_history[1],
                        sizeof(_wp_index_history[0]) * (WP_HISTORY_LEN - 1));
                _wp_index_history[WP_HISTORY_LEN - 1] = _nav_cmd.index;
            }
            // The newest entry stays frozen during a rewind, so it still names the interrupted
            // waypoint. Reaching that index again ends the rewind and lets recording and jump
            // counting go on.
            if (_resuming_mission && _nav_cmd.index == _wp_index_history[WP_HISTORY_LEN - 1]) {
                HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mission: Returned to interrupted WP");
                _resuming_mission = false;
            }
            // A refused nav command leaves _nav_cmd_loaded false, so the loop carries on with the
            // item after it and the mission does not stall.
            if (start_command(_nav_cmd)) {
                _nav_cmd_loaded = true;
                if (_jump_tag_age >= 1 && _jump_tag_age < 65535) {
                    _jump_tag_age++;
                }
            }
        } else if (!_do_cmd_loaded) {
            _do_cmd = cmd;
            _do_cmd_loaded = true;
            (void)start_command(_do_cmd);
        }
        index = uint16_t(cmd.index + 1);
    }
    // No do command came before the waypoint, so advance_current_do_cmd() has nothing to look for
    // on this leg.
    if (!_do_cmd_loaded) {
        _do_cmd_all_done = true;
    }
    return true;
}

void HK_Mission::advance_current_do_cmd()
{
    if (_state != MISSION_RUNNING || _do_cmd_all_done) {
        return;
    }
    const uint16_t start = _do_cmd.index != NO_COMMAND ? uint16_t(_do_cmd.index + 1) : 1;
    Mission_Command cmd;
    if (!get_next_do_cmd(start, cmd)) {
        _do_cmd_all_done = true;
        return;
    }
    _do_cmd = cmd;
    _do_cmd_loaded = true;
    (void)start_command(_do_cmd);
}

void HK_Mission::update_exit_position()
{
    // Refreshed on each running update, so after a stop it holds the place where the mission was
    // left. Zero for both coordinates marks an unknown position, which calc_rewind_pos() refuses.
    if (!_services.location(_exit_position)) {
        _exit_position.lat = 0;
        _exit_position.lng = 0;
    }
}

void HK_Mission::update()
{
    if (_state != MISSION_RUNNING || num_commands() == 0) {
        return;
    }
    update_exit_position();
    // Any change to the stored mission makes the remembered tag's age meaningless, so it goes back
    // to 0, the value for no tag.
    if (_last_change_time_prev_ms != _last_change_time_ms) {
        _last_change_time_prev_ms = _last_change_time_ms;
        _jump_tag_age = 0;
    }
    // The nav command is handled before the do command, because advancing it also replaces the do
    // command with the one for the new leg.
    if (!_nav_cmd_loaded || _nav_cmd.index == NO_COMMAND) {
        if (!advance_current_nav_cmd()) {
            complete();
            return;
        }
    } else if (verify_command(_nav_cmd)) {
        _nav_cmd_loaded = false;
        if (!advance_current_nav_cmd()) {
            complete();
            return;
        }
    }
    // At most one step per call: a do command verified here is followed by the next one on a later
    // update.
    if (!_do_cmd_loaded) {
        advance_current_do_cmd();
    } else if (verify_command(_do_cmd)) {
        _do_cmd_loaded = false;
    }
}

void HK_Mission::complete()
{
    // The state changes before the callback, so the vehicle already sees a completed mission when
    // it is told.
    _state = MISSION_COMPLETE;
    _in_landing_sequence = false;
    if (_callbacks != nullptr) {
        _callbacks->mission_complete();
    }
}

// ---------------------------------------------------------------- run control

void HK_Mission::reset_wp_history()
{
    for (uint16_t &i : _wp_index_history) {
        i = NO_COMMAND;
    }
    _resume_cmd.index = NO_COMMAND;
    _resuming_mission = false;
    _repeat_dist_m = 0;
}

void HK_Mission::reset()
{
    _nav_cmd_loaded = false;
    _do_cmd_loaded = false;
    _do_cmd_all_done = false;
    _in_landing_sequence = false;
    _prev_nav_cmd_id = 0;
    _prev_nav_cmd_index = NO_COMMAND;
    _prev_nav_cmd_wp_index = NO_COMMAND;
    _nav_cmd.index = NO_COMMAND;
    _do_cmd.index = NO_COMMAND;
    init_jump_tracking();
    reset_wp_history();
}

void HK_Mission::start()
{
    // The state must be set first, because advance_current_nav_cmd() refuses to work unless the
    // mission is running.
    _state = MISSION_RUNNING;
    reset();
    if (!advance_current_nav_cmd()) {
        complete();
    }
}

void HK_Mission::start_or_resume()
{
    if (_params.restart.get() == 1 && !_force_resume) {
        start();
    } else {
        resume();
    }
    // A forced resume holds for one start; the next call follows the restart parameter again.
    _force_resume = false;
}

bool HK_Mission::set_current_cmd(uint16_t index)
{
    if (get_command_id(index) != CMD_DO_LAND_START) {
        _in_landing_sequence = false;
    }
    // A chosen item breaks the path driven so far, so the history, any rewind under way and the
    // repeat distance are dropped, even if the index is then refused.
    reset_wp_history();
    if (index >= num_commands() || num_commands() == 1) {
        return false;
    }
    _do_cmd.index = NO_COMMAND;
    _nav_cmd_loaded = false;
    _do_cmd_loaded = false;
    _do_cmd_all_done = false;
    // Going to home or leaving a completed mission counts as a new run, so jumps get their full
    // repeats back. Index 0 then becomes 1, the first item after home.
    if (index == 0 || _state == MISSION_COMPLETE) {
        _prev_nav_cmd_id = 0;
        _prev_nav_cmd_index = NO_COMMAND;
        _prev_nav_cmd_wp_index = NO_COMMAND;
        init_jump_tracking();
        if (index == 0) {
            index = 1;
        }
    }
    if (_state == MISSION_RUNNING) {
        // Cleared so that the new leg records no previous command index; the item left behind does
        // not lead to this one.
        _nav_cmd.index = NO_COMMAND;
        if (!advance_current_nav_cmd(index)) {
            complete();
            return false;
        }
        return true;
    }
    // Not running: find the commands without starting them.
    bool found_do = false;
    for (uint16_t examined = 0; examined < MAX_COMMANDS_PER_ADVANCE; examined++) {
        Mission_Command cmd;
        if (!get_next_cmd(index, cmd, true)) {
            _nav_cmd.index = NO_COMMAND;
            return false;
        }
        if (is_nav_cmd(cmd.id)) {
            _nav_cmd = cmd;
            break;
        }
        // The first do command ahead of the waypoint is remembered because resume() goes back to
        // it when it stands before the waypoint.
        if (!found_do) {
            _do_cmd = cmd;
            found_do = true;
        }
        index = uint16_t(cmd.index + 1);
    }
    if (!found_do) {
        _do_cmd_all_done = true;
    }
    // This also replaces the completed state, so a later resume() goes on from the chosen item
    // instead of starting over.
    _state = MISSION_STOPPED;
    return true;
}

bool HK_Mission::restart_current_nav_cmd()
{
    if (_state != MISSION_RUNNING) {
        return false;
    }
    // Copied first, because set_current_cmd() overwrites _nav_cmd.index on its way.
    const uint16_t index = _nav_cmd.index;
    if (index == 0 || index == NO_COMMAND || index >= num_commands()) {
        return false;
    }
    return set_current_cmd(index);
}

void HK_Mission::resume()
{
    if (_state == MISSION_COMPLETE) {
        start();
        return;
    }
    if (_state == MISSION_STOPPED) {
        _state = MISSION_RUNNING;
        if (_nav_cmd.index == NO_COMMAND) {
            start();
            return;
        }
    }
    // The item may have been edited while the mission stood still.
    if (!read_cmd_from_storage(_nav_cmd.index, _nav_cmd)) {
        // An item that can no longer be read leaves nothing to resume, so the mission begins
        // again.
        start();
        return;
    }
    if (_repeat_dist_m > 0 && _wp_index_history[WP_HISTORY_LEN - 2] != NO_COMMAND) {
        // If the mission is interrupted again during a rewind, the first rewind point is kept;
        // measuring anew from the latest exit position would move it further back.
        if (!_resuming_mission) {
            _resume_cmd.index = NO_COMMAND;
            Mission_Command rewind;
            if (calc_rewind_pos(rewind)) {
                _resume_cmd = rewind;
            }
        }
        if (_resume_cmd.index != NO_COMMAND && start_command(_resume_cmd)) {
            // The rewind point carries the index of the stored waypoint it was measured from, so
            // once it is reached the mission advances through the following items back to the
            // interrupted one.
            _nav_cmd = _resume_cmd;
            _nav_cmd_loaded = true;
            _resuming_mission = true;
            return;
        }
    }
    // From the do command that leads to the interrupted waypoint, else
    // from the waypoint itself: never past it.
    if (_do_cmd.index != NO_COMMAND && _do_cmd.index < _nav_cmd.index) {
        (void)set_current_cmd(_do_cmd.index);
    } else if (_nav_cmd.index != NO_COMMAND) {
        (void)set_current_cmd(_nav_cmd.index);
    }
}

bool HK_Mission::calc_rewind_pos(Mission_Command &rewind_cmd)
{
    // The newest entry is the waypoint still ahead, so the entry before it is the first one
    // already passed. Without it, or without an exit position, there is no path to measure.
    if (_wp_index_history[WP_HISTORY_LEN - 2] == NO_COMMAND ||
        (_exit_position.lat == 0 && _exit_position.lng == 0)) {
        return false;
    }
    float remaining_m = float(_repeat_dist_m);
    Location later = _exit_position;
    Mission_Command temp;
    // Walks back along the path, taking each leg off the distance. For 50 m, left 30 m past
    // waypoint 4 with waypoint 3 40 m before it, 20 m remain at 4 and -20 m at 3. The fraction is
    // 20/40, so the point lies halfway from 3 to 4, and 30 + 20 makes 50 m.
    for (int i = WP_HISTORY_LEN - 2; i >= 0; i--) {
        if (_wp_index_history[i] == NO_COMMAND) {
            break; // history ran out: the oldest waypoint read
        }
        if (!read_cmd_from_storage(_wp_index_history[i], temp)) {
            return false;
        }
        rewind_cmd = temp;
        const float leg_m = temp.location.get_distance(later);
        remaining_m -= leg_m;
        if (remaining_m <= 0.0f) {
            // Move from the waypoint towards the later point by the overshoot.
            const float fraction = leg_m > 0.0f ? -remaining_m / leg_m : 0.0f;
            const Vector2<float> ne = temp.location.get_distance_NE(later);
            rewind_cmd.location.offset(ne.x * fraction, ne.y * fraction);
            rewind_cmd.location.alt += int32_t(float(later.alt - temp.location.alt) * fraction);
            return true;
        }
        later = temp.location;
    }
    // The recorded path was shorter than the distance, so the oldest waypoint read is used as it
    // stands.
    return rewind_cmd.index != NO_COMMAND && rewind_cmd.id != 0;
}
