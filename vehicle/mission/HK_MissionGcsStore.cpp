// The mission behind the link's mission transfer. See HK_MissionGcsStore.hpp.

#include "vehicle/mission/HK_MissionGcsStore.hpp"

#include "gcs/GCS_MAVLINK.hpp"

bool HK_MissionGcsStore::get_item(uint16_t seq, mavlink_mission_item_int_t &item) const
{
    // Item 0 is read straight from storage and converted here, while other items go through the
    // mission's own get_item().
    if (seq == 0) {
        HK_Mission::Mission_Command home;
        if (!_mission.read_cmd_from_storage(0, home) ||
            !HK_Mission::mission_cmd_to_mavlink_int(home, item)) {
            return false;
        }
        item.command = home.id;
        return true;
    }
    return _mission.get_item(seq, item);
}

MAV_MISSION_RESULT HK_MissionGcsStore::replace_item(const mavlink_mission_item_int_t &item)
{
    HK_Mission::Mission_Command cmd;
    // Conversion comes first, so a refused item leaves the stored one untouched and the sender
    // gets the conversion's own reason.
    const HK_Mission::Result result = HK_Mission::mavlink_int_to_mission_cmd(item, cmd);
    if (result != HK_Mission::ACCEPTED) {
        return MAV_MISSION_RESULT(result);
    }
    return _mission.replace_cmd(item.seq, cmd) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

MAV_MISSION_RESULT HK_MissionGcsStore::append_item(const mavlink_mission_item_int_t &item)
{
    HK_Mission::Mission_Command cmd;
    const HK_Mission::Result result = HK_Mission::mavlink_int_to_mission_cmd(item, cmd);
    if (result != HK_Mission::ACCEPTED) {
        return MAV_MISSION_RESULT(result);
    }
    // The item's seq is not consulted: add_cmd() gets the command alone. Checking the order of
    // arrival is up to the caller.
    return _mission.add_cmd(cmd) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

bool HK_MissionGcsStore::clear_refused() const
{
    // Both conditions must hold: a running mission may be cleared while disarmed, and a stopped
    // one while armed.
    return _services.armed() && _mission.state() == HK_Mission::MISSION_RUNNING;
}

uint8_t HK_MissionGcsStore::mission_state() const
{
    // The run state is passed on as a bare number, so a renumbered enum on either side must stop
    // the build instead of reporting a wrong state.
    static_assert(HK_Mission::MISSION_STOPPED == GCS_MAVLINK::MISSION_RUN_STOPPED &&
                      HK_Mission::MISSION_RUNNING == GCS_MAVLINK::MISSION_RUN_RUNNING &&
                      HK_Mission::MISSION_COMPLETE == GCS_MAVLINK::MISSION_RUN_COMPLETE,
                  "the store's run states are the link's");
    return GCS_MAVLINK::mission_state(_mission.num_commands(), uint8_t(_mission.state()));
}

MAV_MISSION_RESULT HK_MissionGcsStore::guided_request(const mavlink_mission_item_int_t &item)
{
    HK_Mission::Mission_Command cmd;
    const HK_Mission::Result result = HK_Mission::mavlink_int_to_mission_cmd(item, cmd);
    if (result != HK_Mission::ACCEPTED) {
        return MAV_MISSION_RESULT(result);
    }
    // Without this check a command that keeps other parameters would have its location read as a
    // destination.
    if (!HK_Mission::stored_in_location(cmd.id)) {
        return MAV_MISSION_ERROR;
    }
    return _services.guided_destination(cmd.location) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

MAV_MISSION_RESULT HK_MissionGcsStore::change_alt_request(const mavlink_mission_item_int_t &item)
{
    HK_Mission::Mission_Command cmd;
    // The converted command is dropped; the sender learns only whether the item was well formed.
    return MAV_MISSION_RESULT(HK_Mission::mavlink_int_to_mission_cmd(item, cmd));
}
