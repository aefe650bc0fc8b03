// The mission list's conversions and checks. See
// MissionItemProtocol_Waypoints.hpp.

#include "gcs/MissionItemProtocol_Waypoints.hpp"

#include "core/logger/HK_Logger.hpp"
#include "gcs/GCS_MAVLINK.hpp"

#include <cmath>

uint8_t MissionItemProtocol_Waypoints::next_item_hk_message_id() const
{
    return MSG_NEXT_MISSION_REQUEST_WAYPOINTS;
}

MAV_MISSION_RESULT
MissionItemProtocol_Waypoints::get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                        const mavlink_mission_request_int_t &request,
                                        mavlink_mission_item_int_t &item)
{
    // Sequence 0 skips the range check so that home can be requested even when the count is 0.
    if (request.seq != 0 && request.seq >= _store.num_commands()) {
        // Tell the station how long the mission really is.
        if (link.check_payload_size(REQUEST_ROOM)) {
            (void)mavlink_msg_mission_count_send(link.get_chan(), msg.sysid, msg.compid,
                                                 _store.num_commands(),
                                                 uint8_t(MAV_MISSION_TYPE_MISSION), 0);
        }
        return MAV_MISSION_ERROR;
    }
    if (!_store.get_item(request.seq, item)) {
        return MAV_MISSION_ERROR;
    }
    // Set after the store has filled the item, so these two values replace whatever it put there.
    item.current = (request.seq == _store.current_index()) ? 1 : 0;
    item.autocontinue = 1;
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::allocate_receive_resources(uint16_t count)
{
    // No buffer is allocated for any count, because items go directly to the store. Only an empty
    // upload has to be checked here.
    if (count == 0 && _store.clear_refused()) {
        return MAV_MISSION_ERROR;
    }
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT
MissionItemProtocol_Waypoints::check_jump(const mavlink_mission_item_int_t &item) const
{
    if (item.command != CMD_DO_JUMP) {
        return MAV_MISSION_ACCEPTED;
    }
    // param1 is the target index; a NaN or negative one fails both tests.
    const float target = item.param1;
    if (!(target >= 1.0f) || !(target < 65536.0f)) {
        return MAV_MISSION_ERROR;
    }
    // The range test above keeps this cast defined. A fraction is dropped, so 3.7 means item 3.
    const uint32_t index = uint32_t(target);
    // A jump may point forward to an item that has not arrived yet. With 4 commands stored and
    // _request_last at 9, target 7 passes and target 10 is refused.
    if (index >= _store.num_commands() && index > _request_last) {
        return MAV_MISSION_ERROR;
    }
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT
MissionItemProtocol_Waypoints::replace_item(const mavlink_mission_item_int_t &item)
{
    // Checked before the store is called, so a refused jump leaves the stored item unchanged.
    const MAV_MISSION_RESULT jump = check_jump(item);
    if (jump != MAV_MISSION_ACCEPTED) {
        return jump;
    }
    return _store.replace_item(item);
}

MAV_MISSION_RESULT
MissionItemProtocol_Waypoints::append_item(const mavlink_mission_item_int_t &item)
{
    const MAV_MISSION_RESULT jump = check_jump(item);
    if (jump != MAV_MISSION_ACCEPTED) {
        return jump;
    }
    return _store.append_item(item);
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::complete(const GCS_MAVLINK &link)
{
    link.send_text(MAV_SEVERITY_INFO, "Flight plan received");
    // Logging is optional: without a logger the upload is still accepted.
    if (HK_Logger *logger = HK::logger()) {
        logger->Write_EntireMission();
    }
    return MAV_MISSION_ACCEPTED;
}

void MissionItemProtocol_Waypoints::timeout() const
{
    if (_link != nullptr) {
        _link->send_text(MAV_SEVERITY_WARNING, "Mission upload timeout");
    }
}
