/*
 * Remembers who asked for a long-running command and turns the state of that work into COMMAND_ACK
 * messages. get_task fills the single static slot if it is free; check_tasks then maps the file
 * system's format status to a repeated IN_PROGRESS or a final result. The slot is emptied only
 * after the final message was sent, so a result that finds no room is tried again at a later poll.
 */
#include "gcs/GCS_MAVLINK_InProgress.hpp"

#include "filesystem/HK_Filesystem.hpp"
#include "gcs/GCS.hpp"
#include "hal/HK_HAL.hpp"

GCS_MAVLINK_InProgress GCS_MAVLINK_InProgress::_task;
uint32_t GCS_MAVLINK_InProgress::_last_check_ms = 0;

GCS_MAVLINK_InProgress *GCS_MAVLINK_InProgress::get_task(uint16_t command, Type t, uint8_t sysid,
                                                         uint8_t compid, mavlink_channel_t chan)
{
    if (_task.type != Type::NONE) {
        return nullptr;
    }
    _task.type = t;
    _task.mav_cmd = command;
    _task.requesting_sysid = sysid;
    _task.requesting_compid = compid;
    _task.chan = chan;
    return &_task;
}

bool GCS_MAVLINK_InProgress::send_ack(MAV_RESULT result)
{
    GCS *front = gcs_ptr();
    GCS_MAVLINK *link = front != nullptr ? front->chan(uint8_t(chan)) : nullptr;
    if (link == nullptr) {
        return false;
    }
    if (!link->check_payload_size(ACK_ROOM)) {
        return false;
    }
    (void)mavlink_msg_command_ack_send(chan, mav_cmd, result, 0, 0, requesting_sysid,
                                       requesting_compid);
    return true;
}

void GCS_MAVLINK_InProgress::conclude(MAV_RESULT result)
{
    if (send_ack(result)) {
        type = Type::NONE;
    }
}

void GCS_MAVLINK_InProgress::check_tasks()
{
    if (_task.type == Type::NONE) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (now_ms - _last_check_ms < CHECK_PERIOD_MS) {
        return;
    }
    // Stamped before the work, so an answer that could not be sent also waits a full period:
    // polled at 5000 ms, the next try is at 6000 or later.
    _last_check_ms = now_ms;
    switch (_task.type) {
    case Type::SD_FORMAT:
        switch (HK::FS().get_format_status()) {
        case HK_Filesystem_Backend::FormatStatus::NOT_STARTED:
        // The slot is held for a format, so a file system that reports none started counts as a
        // failure rather than as work still to come.
        case HK_Filesystem_Backend::FormatStatus::FAILURE:
            _task.conclude(MAV_RESULT_FAILED);
            break;
        case HK_Filesystem_Backend::FormatStatus::PENDING:
        case HK_Filesystem_Backend::FormatStatus::IN_PROGRESS:
            (void)_task.send_in_progress();
            break;
        case HK_Filesystem_Backend::FormatStatus::SUCCESS:
            _task.conclude(MAV_RESULT_ACCEPTED);
            break;
        }
        break;
    case Type::AIRSPEED_CAL:
        // No airspeed front end on this vehicle: nothing can be calibrating.
        _task.conclude(MAV_RESULT_FAILED);
        break;
    case Type::NONE:
        break;
    }
}

void GCS_MAVLINK_InProgress::reset()
{
    _task = GCS_MAVLINK_InProgress();
    _last_check_ms = 0;
}
