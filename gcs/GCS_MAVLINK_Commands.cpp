// GCS_MAVLINK: the command table common to every vehicle and the handlers
// of received messages that feed other components (RC override, manual
// control, peer texts and named values, calibration prompts). Owners that
// this build lacks are reached through the link's virtual slots, whose
// defaults refuse (UNSUPPORTED or FAILED): a command never reports success
// for work nobody did.

#include "gcs/GCS_MAVLINK.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK_InProgress.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Util.hpp"
#include "io/rc/RC_Channel.hpp"
#include "io/rc/RC_Channels.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Expected main-loop stall while a calibration runs in the receive pass.
constexpr uint32_t CALIBRATION_EXPECTED_DELAY_MS = 30000;
// Largest |altitude| a location command may carry, m.
constexpr float LOCATION_ALT_LIMIT_M = 83000.0f;
// Room of a COMMAND_ACK / COMMAND_LONG payload beyond the overhead, bytes.
constexpr uint8_t ACK_ROOM = 10;
constexpr uint8_t COMMAND_LONG_ROOM = MAVLINK_MSG_ID_COMMAND_LONG_LEN;
// PREFLIGHT_CALIBRATION's value that accepts a stored calibration as valid.
constexpr int32_t CAL_FORCE_VALID = 76;
// Longest sender prefix of a peer's text record, characters.
constexpr size_t PEER_PREFIX_MAX = 20;

// The tolerance is absolute, one float step at 1.0, so it matters only for small values: at 76
// neighbouring floats lie further apart than that and the test is plain equality. NaN never
// matches, so a NaN parameter counts as none of the values a handler looks for.
bool equal_within_epsilon(float a, float b)
{
    return std::fabs(a - b) <= 1.1920929e-7f;
}

} // namespace

// ---- the table

MAV_RESULT GCS_MAVLINK::handle_command_int_packet(const mavlink_command_int_t &packet,
                                                  const mavlink_message_t &msg)
{
    // Each case either checks its parameters here or leaves that to its handler, and the returned
    // result is the command's answer. Two handlers differ: the reboot sends its own
    // acknowledgement before it acts, and storage format can return IN_PROGRESS with a task left
    // holding the sender. That sender is why the format handler is given msg as well as the
    // packet.
    switch (packet.command) {
    case MAV_CMD_DO_SET_MODE:
        return handle_command_do_set_mode(packet);
    case MAV_CMD_DO_SET_HOME:
        return handle_command_do_set_home(packet);
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI: {
        Location roi;
        // A bad altitude or an unknown frame is refused here, so the vehicle's ROI handler never
        // sees a half-filled location.
        if (!location_from_command_t(packet, roi)) {
            return MAV_RESULT_DENIED;
        }
        return handle_command_do_set_roi(roi);
    }
    case MAV_CMD_DO_SET_ROI_NONE:
        // Clearing the target takes the same path as setting one: a default-constructed Location
        // stands for "no ROI".
        return handle_command_do_set_roi(Location());
    case MAV_CMD_DO_AUX_FUNCTION:
        return handle_command_do_aux_function(packet);
    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return handle_command_preflight_calibration(packet, msg);
    case MAV_CMD_PREFLIGHT_STORAGE:
        return handle_command_preflight_storage(packet);
    case MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        return handle_preflight_reboot(packet);
    case MAV_CMD_COMPONENT_ARM_DISARM:
        return handle_command_component_arm_disarm(packet);
    case MAV_CMD_RUN_PREARM_CHECKS:
        if (is_armed()) {
            return MAV_RESULT_TEMPORARILY_REJECTED;
        }
        // A false return is answered UNSUPPORTED rather than FAILED, so a station must not read
        // this answer as a list of failed checks.
        return run_prearm_checks() ? MAV_RESULT_ACCEPTED : MAV_RESULT_UNSUPPORTED;
    case MAV_CMD_GET_HOME_POSITION:
        return handle_command_get_home_position();
    case MAV_CMD_SET_MESSAGE_INTERVAL: {
        const float p1 = packet.param1;
        const float p2 = packet.param2;
        // The ranges are written as negated "inside" tests because every comparison with NaN is
        // false, so NaN is denied too. They must come before the casts: converting a float outside
        // the target type's range is undefined. The first limit is 2^24, the size of MAVLink's
        // message id space, and the second is the range of int32_t. For example, 33 and 100000
        // pass and become id 33 with interval 100000.
        if (!(p1 >= 0.0f && p1 < 16777216.0f) || !(p2 >= -2147483648.0f && p2 < 2147483648.0f)) {
            return MAV_RESULT_DENIED;
        }
        return set_message_interval(uint32_t(p1), int32_t(p2));
    }
    case MAV_CMD_GET_MESSAGE_INTERVAL:
        return handle_command_get_message_interval(packet);
    case MAV_CMD_REQUEST_MESSAGE:
        return handle_command_request_message(packet);
    case MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES:
        if (packet.param1 != 1.0f) {
            return MAV_RESULT_FAILED;
        }
        send_message(MSG_AUTOPILOT_VERSION);
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_STORAGE_FORMAT:
        return handle_command_storage_format(packet, msg);
    case MAV_CMD_FIXED_MAG_CAL_YAW:
    case MAV_CMD_DO_START_MAG_CAL:
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        return handle_compass_command(packet);
    case MAV_CMD_SET_EKF_SOURCE_SET:
        // Source sets count from 1 on the wire and from 0 inside, so 1 to 3 become 0 to 2. The
        // lower bound also keeps the unsigned subtraction from wrapping, and NaN fails both
        // comparisons.
        if (!(packet.param1 >= 1.0f && packet.param1 <= 3.0f)) {
            return MAV_RESULT_DENIED;
        }
        return set_ekf_source_set(uint8_t(packet.param1) - 1U);
    case MAV_CMD_DO_SEND_BANNER:
        send_banner();
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_ACCELCAL_VEHICLE_POS:
        return handle_command_accelcal_vehicle_pos(packet);
    case MAV_CMD_FLASH_BOOTLOADER:
        return handle_command_flash_bootloader(packet);
    case MAV_CMD_BATTERY_RESET:
        return handle_command_battery_reset(packet);
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
        return handle_servorelay_message(packet);
    case MAV_CMD_DEBUG_TRAP:
        // This board never stops for a debugger; the code only decides
        // between a refusal and "not here".
        return packet.param1 == float(DEBUG_TRAP_CODE) ? MAV_RESULT_UNSUPPORTED : MAV_RESULT_DENIED;
    default:
        // Flight termination, mission jumps, cameras, CAN forwarding and
        // the receiver pairing have no owner on this vehicle.
        return MAV_RESULT_UNSUPPORTED;
    }
}

// The arming gates in these handlers all ask here. Without a util object the vehicle counts as
// disarmed.
bool GCS_MAVLINK::is_armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

// ---- locations

bool GCS_MAVLINK::alt_frame_from_mav_frame(uint8_t mav_frame, Location::AltFrame &frame)
{
    // The _INT frames differ from their partners in how coordinates are encoded, not in what the
    // altitude refers to, so each pair shares a result. An unknown frame leaves the output unset,
    // so callers must test the return value before they use it.
    switch (mav_frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_GLOBAL_INT:
        frame = Location::AltFrame::ABSOLUTE;
        return true;
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
        frame = Location::AltFrame::ABOVE_HOME;
        return true;
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        frame = Location::AltFrame::ABOVE_TERRAIN;
        return true;
    default:
        return false;
    }
}

bool GCS_MAVLINK::location_from_command_t(const mavlink_command_int_t &in, Location &out)
{
    // Asks whether this command carries a location at all before x, y and z are read as one. A new
    // command that calls this function must be known to command_long_stores_location() too, or it
    // is refused here.
    if (!command_long_stores_location(in.command)) {
        return false;
    }
    // NaN needs its own test, since NaN > limit is false and would pass; infinity is caught by the
    // limit. The limit also keeps the conversion below in range: 83000 m is 8300000 cm, which fits
    // int32_t.
    if (std::isnan(in.z) || std::fabs(in.z) > LOCATION_ALT_LIMIT_M) {
        return false;
    }
    Location::AltFrame frame;
    if (!alt_frame_from_mav_frame(in.frame, frame)) {
        return false;
    }
    // Altitude goes from metres to whole centimetres, so 12.5 becomes 1250; x and y are passed on
    // as the integers they arrived as. The output is written only here, after all checks, so a
    // refused command leaves the caller's location as it was.
    out = Location(in.x, in.y, int32_t(in.z * 100.0f), frame);
    return true;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_home(const mavlink_command_int_t &packet)
{
    // Zero x and y together also mean "here", whatever param1 holds. So param1 5 with x and y 0
    // uses the current location, while param1 5 with real coordinates fails at the next test.
    if (equal_within_epsilon(packet.param1, 1.0f) || (packet.x == 0 && packet.y == 0)) {
        return set_home_to_current_location(true) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (!equal_within_epsilon(packet.param1, 0.0f)) {
        return MAV_RESULT_FAILED;
    }
    Location home;
    if (!location_from_command_t(packet, home)) {
        return MAV_RESULT_DENIED;
    }
    return set_home(home, true) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK::handle_command_get_home_position()
{
    // The location is fetched just to learn whether home is set; its content travels in the
    // messages requested below, not in the answer.
    Location home;
    if (!get_home_location(home)) {
        return MAV_RESULT_FAILED;
    }
    send_message(MSG_HOME);
    send_message(MSG_ORIGIN);
    return MAV_RESULT_ACCEPTED;
}

// ---- modes and arming

MAV_RESULT GCS_MAVLINK::_set_mode_common(uint8_t base_mode, uint32_t custom_mode)
{
    // The custom mode bit is tested first and by mask, while the safety branch below needs
    // base_mode to be exactly its flag. With the flags' values 1 and 128, a base_mode of 129 is
    // therefore a mode change and 128 alone is the safety button.
    if ((base_mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED) != 0) {
        HK_Vehicle *vehicle = HK::vehicle();
        if (vehicle == nullptr) {
            return MAV_RESULT_FAILED;
        }
        return vehicle->set_mode(uint8_t(custom_mode), ModeReason::GCS_COMMAND)
                   ? MAV_RESULT_ACCEPTED
                   : MAV_RESULT_FAILED;
    }
    if (base_mode == MAV_MODE_FLAG_SAFETY_ARMED) {
        // A ground station's safety button: 0 switches the output safety
        // off, 1 on.
        if (custom_mode > 1) {
            return MAV_RESULT_DENIED;
        }
        if (hal.rcout == nullptr) {
            return MAV_RESULT_FAILED;
        }
        // Switching the safety off gives no result to check and is reported as accepted; switching
        // it on can be refused, and then the station is told FAILED.
        if (custom_mode == 0) {
            hal.rcout->force_safety_off();
            return MAV_RESULT_ACCEPTED;
        }
        return hal.rcout->force_safety_on() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    return MAV_RESULT_DENIED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_mode(const mavlink_command_int_t &packet)
{
    // Out-of-range floats are refused rather than converted.
    if (!(packet.param1 >= 0.0f && packet.param1 < 256.0f) ||
        !(packet.param2 >= 0.0f && packet.param2 < 4294967296.0f)) {
        return MAV_RESULT_DENIED;
    }
    // param1 and param2 hold what SET_MODE carries as base_mode and custom_mode, so the command
    // and the older message share one path. For example, 1 and 5 ask the vehicle for mode 5.
    return _set_mode_common(uint8_t(packet.param1), uint32_t(packet.param2));
}

void GCS_MAVLINK::handle_set_mode(const mavlink_message_t &msg)
{
    mavlink_set_mode_t packet;
    mavlink_msg_set_mode_decode(&msg, &packet);
    // The mode is changed before the link's room is checked, so a full link costs the station the
    // answer but not the change. SET_MODE is not a command, so the acknowledgement carries its
    // message id in the command field.
    const MAV_RESULT result = _set_mode_common(packet.base_mode, packet.custom_mode);
    if (!check_payload_size(ACK_ROOM)) {
        return;
    }
    (void)mavlink_msg_command_ack_send(_chan, MAVLINK_MSG_ID_SET_MODE, result, 0, 0, msg.sysid,
                                       msg.compid);
}

MAV_RESULT GCS_MAVLINK::handle_command_component_arm_disarm(const mavlink_command_int_t &packet)
{
    if (equal_within_epsilon(packet.param1, 1.0f)) {
        // A vehicle already in the wanted state is a success, and neither the checks nor the
        // arming code run again. Repeated commands therefore do no harm, as when a station resends
        // after a lost answer.
        if (is_armed()) {
            return MAV_RESULT_ACCEPTED;
        }
        // The comparison is exact, and NaN differs from everything, so a missing or garbled param2
        // keeps the checks on.
        const bool do_checks = packet.param2 != float(FORCE_ARM_DISARM_CODE);
        return arm_vehicle(do_checks) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (equal_within_epsilon(packet.param1, 0.0f)) {
        if (!is_armed()) {
            return MAV_RESULT_ACCEPTED;
        }
        const bool do_checks = packet.param2 != float(FORCE_ARM_DISARM_CODE);
        return disarm_vehicle(do_checks) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK::handle_preflight_reboot(const mavlink_command_int_t &packet)
{
    // The code is read from y, an integer field, so it arrives exactly. This test comes before
    // param1 is looked at, so an armed vehicle without the code answers FAILED even to an
    // unsupported request.
    if (is_armed() && packet.y != REBOOT_ARMED_CODE) {
        return MAV_RESULT_FAILED;
    }
    // Compared as floats: any value from the wire, NaN or huge, is safe.
    const bool to_bootloader = packet.param1 == 3.0f;
    if (packet.param1 != 1.0f && !to_bootloader) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The answer goes out first: the reboot does not return.
    (void)mavlink_msg_command_ack_send(_chan, packet.command, MAV_RESULT_ACCEPTED, 0, 0, 0, 0);
    // The next boot starts SIGNING_BOOT_ADVANCE above the stored stamp:
    // store the newest one now so it starts above every frame sent.
    save_signing_timestamp(true);
    HK_Vehicle *vehicle = HK::vehicle();
    if (vehicle != nullptr) {
        vehicle->reboot(to_bootloader);
    }
    // Reached when there is no vehicle object, or if reboot() comes back after all.
    return MAV_RESULT_FAILED;
}

// ---- calibrations

MAV_RESULT GCS_MAVLINK::handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                             const mavlink_message_t &msg)
{
    if (is_armed()) {
        if (GCS *front = gcs_ptr()) {
            front->send_text(MAV_SEVERITY_NOTICE, "Disarm to allow calibration");
        }
        return MAV_RESULT_FAILED;
    }
    if (hal.scheduler != nullptr) {
        // Announces the long stall to the scheduler beforehand. The announcement must be withdrawn
        // with 0 afterwards, or a later, real stall would still fall under it.
        hal.scheduler->expect_delay_ms(CALIBRATION_EXPECTED_DELAY_MS);
    }
    // The work has a function of its own because it returns from several places; this way each of
    // them still passes the withdrawal below.
    const MAV_RESULT result = _handle_command_preflight_calibration(packet, msg);
    if (hal.scheduler != nullptr) {
        hal.scheduler->expect_delay_ms(0);
    }
    return result;
}

MAV_RESULT GCS_MAVLINK::_handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                              const mavlink_message_t &msg)
{
    (void)msg;
    // The first match wins: param1 1 calibrates the gyros and returns, then param3 1 does the same
    // for the barometer, and only then do param4, x and param2 count. A command with param1 1 and
    // x 1 thus never starts the accelerometer calibration.
    HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    if (equal_within_epsilon(packet.param1, 1.0f)) {
        return ins != nullptr && ins->calibrate_gyros() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (equal_within_epsilon(packet.param3, 1.0f)) {
        return _handle_command_preflight_calibration_baro();
    }
    // param4 1 starts the ground station's transmitter calibration, 0
    // ends it; the result then follows from x alone.
    if (RC_Channels *rc = RC_Channels::get_singleton()) {
        // This runs for every command that gets this far, so one with x 1 and param4 0 also ends a
        // transmitter calibration in progress.
        rc->set_gcs_calibrating(packet.param4 > 0.0f);
    }
    MAV_RESULT result = MAV_RESULT_UNSUPPORTED;
    switch (packet.x) {
    case 1:
        // The gyros come first, and a failure there stops the accelerometer calibration before
        // anything is set up for it.
        if (ins == nullptr || !ins->calibrate_gyros()) {
            result = MAV_RESULT_FAILED;
            break;
        }
        ins->acal_init();
        // acal_init() has no result of its own, so the pointer is what shows whether there is a
        // calibrator to start.
        if (ins->get_acal() == nullptr) {
            result = MAV_RESULT_FAILED;
            break;
        }
        // The calibrator is given this link, whose send_text_critical() and
        // send_accelcal_vehicle_position() carry its prompts to the station. ACCEPTED means the
        // calibration has begun: the replies come later, through
        // handle_command_accelcal_vehicle_pos() or handle_command_ack().
        ins->get_acal()->start(this);
        result = MAV_RESULT_ACCEPTED;
        break;
    case 2:
        // The sensor's return value is cast, not translated, so its numbers must be those of
        // MAV_RESULT. The same holds for simple_accel_cal() below.
        result = ins != nullptr ? MAV_RESULT(ins->calibrate_trim()) : MAV_RESULT_FAILED;
        break;
    case 4:
        result = ins != nullptr ? MAV_RESULT(ins->simple_accel_cal()) : MAV_RESULT_FAILED;
        break;
    case CAL_FORCE_VALID:
        if (ins == nullptr) {
            result = MAV_RESULT_FAILED;
            break;
        }
        ins->force_save_calibration();
        result = MAV_RESULT_ACCEPTED;
        break;
    default:
        break;
    }
    // Checked after the switch so that one command can accept both stored calibrations, with x and
    // param2 both 76. Success here replaces the switch's result; a refusal leaves it as it was.
    // The compass is not touched unless param2 matches.
    if (equal_within_epsilon(packet.param2, float(CAL_FORCE_VALID)) &&
        compass_force_calibration_valid()) {
        result = MAV_RESULT_ACCEPTED;
    }
    return result;
}

MAV_RESULT GCS_MAVLINK::_handle_command_preflight_calibration_baro()
{
    HK_Baro *baro = HK_Baro::get_singleton();
    if (baro == nullptr) {
        return MAV_RESULT_FAILED;
    }
    send_text(MAV_SEVERITY_INFO, "Updating barometer calibration");
    // Runs to the end within this call, so the second text and the ACCEPTED follow the finished
    // work, unlike the accelerometer calibration, which is only started.
    baro->update_calibration();
    send_text(MAV_SEVERITY_INFO, "Barometer calibration complete");
    // No airspeed sensor on this vehicle, so nothing continues.
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_accelcal_vehicle_pos(const mavlink_command_int_t &packet)
{
    HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    HK_AccelCal *acal = ins != nullptr ? ins->get_acal() : nullptr;
    if (acal == nullptr) {
        return MAV_RESULT_FAILED;
    }
    // The reply uses the same command id and the same param1 as the prompt sent by
    // send_accelcal_vehicle_position(). The calibrator judges the value, and its refusal becomes
    // FAILED.
    return acal->gcs_vehicle_position(packet.param1) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

void GCS_MAVLINK::handle_command_ack(const mavlink_message_t &msg)
{
    HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    HK_AccelCal *acal = ins != nullptr ? ins->get_acal() : nullptr;
    // The accelerometer calibrator is the one consumer of acknowledgements here, so without it the
    // message is dropped undecoded. It gets the command id along with the result, as
    // acknowledgements of other commands pass through here too.
    if (acal == nullptr) {
        return;
    }
    mavlink_command_ack_t packet;
    mavlink_msg_command_ack_decode(&msg, &packet);
    acal->handle_command_ack({packet.command, packet.result});
}

void GCS_MAVLINK::send_text_critical(const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed and
    // not taken for a conversion.
    send_text(MAV_SEVERITY_CRITICAL, "%s", text);
}

void GCS_MAVLINK::send_accelcal_vehicle_position(uint32_t position)
{
    // With too little room the prompt is dropped and the caller is not told. The command itself is
    // addressed to system 0 and component 0, that is, to everyone on the link.
    if (!check_payload_size(COMMAND_LONG_ROOM)) {
        return;
    }
    (void)mavlink_msg_command_long_send(_chan, 0, 0, MAV_CMD_ACCELCAL_VEHICLE_POS, 0,
                                        float(position), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
}

// ---- storage and board

MAV_RESULT GCS_MAVLINK::handle_command_preflight_storage(const mavlink_command_int_t &packet)
{
    // Only 2, the full erase, is served. The parameter is judged before the arming state, so a
    // wrong value is DENIED for good, while a right one at the wrong time is rejected only for
    // now.
    if (!equal_within_epsilon(packet.param1, 2.0f)) {
        return MAV_RESULT_DENIED;
    }
    // Erasing under a running vehicle would leave it with defaults it
    // never checked.
    if (is_armed()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    HK_Param::erase_all();
    send_text(MAV_SEVERITY_WARNING, "All parameters reset, reboot board");
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_storage_format(const mavlink_command_int_t &packet,
                                                      const mavlink_message_t &msg)
{
    // Both parameters must be 1, so a command with one stray value cannot wipe the card.
    if (!equal_within_epsilon(packet.param1, 1.0f) || !equal_within_epsilon(packet.param2, 1.0f)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Formatting would destroy the log a running vehicle writes.
    if (is_armed()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // The task is obtained before the format starts, because it remembers who asked and on which
    // channel, and the final result has to reach them. Without a task nothing is formatted, and
    // the station may try again.
    GCS_MAVLINK_InProgress *task = GCS_MAVLINK_InProgress::get_task(
        packet.command, GCS_MAVLINK_InProgress::Type::SD_FORMAT, msg.sysid, msg.compid, _chan);
    if (task == nullptr) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    if (!HK::FS().format()) {
        // A format that did not start will never finish, so the task has to be given up here or it
        // would go on waiting for a result.
        task->abandon();
        return MAV_RESULT_FAILED;
    }
    return MAV_RESULT_IN_PROGRESS;
}

MAV_RESULT GCS_MAVLINK::handle_command_flash_bootloader(const mavlink_command_int_t &packet)
{
    // A half-written boot loader under a running vehicle cannot be undone.
    if (is_armed()) {
        return MAV_RESULT_FAILED;
    }
    // The code travels in x, an integer field, so it is compared exactly. A mismatch is also
    // explained by text, since FAILED alone would look like a flash error.
    if (packet.x != FLASH_BOOTLOADER_CODE) {
        send_text(MAV_SEVERITY_INFO, "Magic not set");
        return MAV_RESULT_FAILED;
    }
    if (hal.util == nullptr) {
        return MAV_RESULT_FAILED;
    }
    switch (hal.util->flash_bootloader()) {
    case HK_HAL::Util::FlashBootloader::OK:
    // NO_CHANGE is a success as well: nothing needed writing.
    case HK_HAL::Util::FlashBootloader::NO_CHANGE:
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_battery_reset(const mavlink_command_int_t &packet)
{
    HK_BattMonitor *battery = HK_BattMonitor::get_singleton();
    // param1 becomes a 16-bit mask, so 3.0 turns into 0x0003. The range test precedes the cast and
    // rejects NaN as well.
    if (battery == nullptr || !(packet.param1 >= 0.0f && packet.param1 < 65536.0f)) {
        return MAV_RESULT_FAILED;
    }
    return battery->reset_remaining_mask(uint16_t(packet.param1), packet.param2)
               ? MAV_RESULT_ACCEPTED
               : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_aux_function(const mavlink_command_int_t &packet)
{
    if (!(packet.param2 >= 0.0f && packet.param2 <= 2.0f)) {
        return MAV_RESULT_DENIED;
    }
    // Function numbers are 16 bits wide, and the bounds keep the cast below defined. The earlier
    // bound on param2 does the same for the switch position, so the enum cast sees 0, 1 or 2.
    if (!(packet.param1 >= 0.0f && packet.param1 < 65536.0f)) {
        return MAV_RESULT_DENIED;
    }
    // Channel 0 merely provides an object to call run_aux_function() on; the function number and
    // position come from the command.
    RC_Channel *ch = RC_Channels::rc_channel(0);
    if (ch == nullptr) {
        return MAV_RESULT_FAILED;
    }
    const auto pos = RC_Channel::AuxSwitchPos(uint8_t(packet.param2));
    return ch->run_aux_function(uint16_t(packet.param1), pos,
                                RC_Channel::AuxFuncTriggerSource::MAVLINK)
               ? MAV_RESULT_ACCEPTED
               : MAV_RESULT_FAILED;
}

// ---- overrides

void GCS_MAVLINK::handle_rc_channels_override(const mavlink_message_t &msg)
{
    // Overrides from any other system are ignored whole, which also keeps them from counting as
    // the ground station's heartbeat below.
    if (msg.sysid != sysid_my_gcs()) {
        return;
    }
    RC_Channels *channels = RC_Channels::get_singleton();
    if (channels == nullptr) {
        return;
    }
    mavlink_rc_channels_override_t packet;
    mavlink_msg_rc_channels_override_decode(&msg, &packet);
    // One time stamp serves all channels, so the overrides of one message share the same age.
    const uint32_t now_ms = HK_HAL::millis();
    const uint16_t first8[8] = {packet.chan1_raw, packet.chan2_raw, packet.chan3_raw,
                                packet.chan4_raw, packet.chan5_raw, packet.chan6_raw,
                                packet.chan7_raw, packet.chan8_raw};
    // Channels 1-8: 65535 leaves the channel alone, anything else (0, a
    // release, included) is the override.
    for (uint8_t i = 0; i < 8; i++) {
        // An ordinary value such as 1500 is stored as it is, and index i is channel i + 1.
        if (first8[i] != UINT16_MAX) {
            channels->set_override(i, int16_t(first8[i]), now_ms);
        }
    }
    // Channels 9-16 came later as extensions, whose absence reads as 0:
    // 0 and 65535 leave the channel alone, 65534 releases it.
    const uint16_t next8[8] = {packet.chan9_raw,  packet.chan10_raw, packet.chan11_raw,
                               packet.chan12_raw, packet.chan13_raw, packet.chan14_raw,
                               packet.chan15_raw, packet.chan16_raw};
    for (uint8_t i = 0; i < 8; i++) {
        const uint16_t v = next8[i];
        if (v == 0 || v == UINT16_MAX) {
            continue;
        }
        // The second group continues at index 8, so chan9_raw 1500 sets index 8 to 1500, and 65534
        // there stores 0, the release value.
        channels->set_override(uint8_t(8 + i), v == UINT16_MAX - 1 ? 0 : int16_t(v), now_ms);
    }
    // The message proves the station is alive even if it left every channel alone, so this does
    // not depend on the loops above.
    if (GCS *front = gcs_ptr()) {
        front->note_gcs_heartbeat(now_ms);
    }
}

void GCS_MAVLINK::handle_manual_control(const mavlink_message_t &msg)
{
    if (msg.sysid != sysid_my_gcs()) {
        return;
    }
    mavlink_manual_control_t packet;
    mavlink_msg_manual_control_decode(&msg, &packet);
    // Unlike the override message, this one is also dropped when it names another vehicle as its
    // target, and then it does not count as a heartbeat either.
    if (packet.target != mavlink_system.sysid) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    handle_manual_control_axes(packet, now_ms);
    if (GCS *front = gcs_ptr()) {
        front->note_gcs_heartbeat(now_ms);
    }
}

void GCS_MAVLINK::manual_override(RC_Channel *c, int16_t value_in, uint16_t offset, float scaler,
                                  uint32_t tnow_ms, bool reversed)
{
    if (c == nullptr) {
        return;
    }
    int16_t override_value = 0;
    // INT16_MAX marks an axis the sender does not supply; the value then stays 0, which releases
    // the channel.
    if (value_in != INT16_MAX) {
        const int32_t radio_min = c->get_radio_min();
        const int32_t radio_max = c->get_radio_max();
        // Negated in 32 bits, so -32768 becomes 32768 instead of overflowing.
        const int32_t value = reversed ? -int32_t(value_in) : int32_t(value_in);
        // Maps value + offset from 0..scaler onto radio_min..radio_max. With 1000..2000, offset
        // 1000 and scaler 2000, an input of 500 gives 1000 + 1000 * 1500 / 2000 = 1750, and
        // reversed it gives 1250. Nothing is clamped, so the caller must choose an offset and a
        // nonzero scaler that suit the axis's range.
        override_value = int16_t(float(radio_min) +
                                 float(radio_max - radio_min) * float(value + offset) / scaler);
    }
    c->set_override(uint16_t(override_value), tnow_ms);
}

// ---- peers' texts and values

void GCS_MAVLINK::handle_statustext(const mavlink_message_t &msg) const
{
    HK_Logger *logger = HK::logger();
    if (logger == nullptr) {
        return;
    }
    mavlink_statustext_t packet;
    mavlink_msg_statustext_decode(&msg, &packet);
    // The longest prefix, "SRC=255/255:", has 12 characters and fits. The text buffer below is
    // sized from the same limit plus the whole text field, so a full text is not cut.
    char prefix[PEER_PREFIX_MAX + 1];
    if (msg.sysid == sysid_my_gcs()) {
        // Five bytes: the four characters and the terminator.
        memcpy(prefix, "GCS:", 5);
    } else {
        (void)snprintf(prefix, sizeof(prefix), "SRC=%u/%u:", unsigned(msg.sysid),
                       unsigned(msg.compid));
    }
    // The text field is not terminated when full.
    char text[PEER_PREFIX_MAX + sizeof(packet.text) + 1];
    (void)snprintf(text, sizeof(text), "%s%.*s", prefix, int(sizeof(packet.text)), packet.text);
    logger->Write_Message(text);
}

void GCS_MAVLINK::handle_named_value(const mavlink_message_t &msg) const
{
    HK_Logger *logger = HK::logger();
    if (logger == nullptr) {
        return;
    }
    mavlink_named_value_float_t packet;
    mavlink_msg_named_value_float_decode(&msg, &packet);
    // The name field has no terminator when full. The buffer is one byte longer and zeroed, so the
    // copy always ends in one.
    char name[sizeof(packet.name) + 1] = {};
    memcpy(name, packet.name, sizeof(packet.name));
    // The name, unit, multiplier and type strings each describe the same six fields in the order
    // of the arguments. A field added or moved must change in all of them, as the types tell the
    // logger how to read each argument.
    logger->Write("NVAL", "TimeUS,TimeBootMS,Name,Value,SSys,SCom", "ss#---", "FC----", "QINfBB",
                  HK_HAL::micros64(), packet.time_boot_ms, name, double(packet.value), msg.sysid,
                  msg.compid);
}

void GCS_MAVLINK::handle_system_time_message(const mavlink_message_t &msg) const
{
    mavlink_system_time_t packet;
    mavlink_msg_system_time_decode(&msg, &packet);
    // The time is handed over together with its source, and any decision about using it is left to
    // the clock; the sender gets no answer.
    if (HK_RTC *rtc = HK::rtc()) {
        rtc->set_utc_usec(packet.time_unix_usec, HK_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
    }
}
