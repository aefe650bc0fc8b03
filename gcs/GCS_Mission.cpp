// The front end's part of the item transfer: the list objects, made once
// from the stores the vehicle set, and the services the links reach
// through the front end. See GCS.hpp.

#include "gcs/GCS.hpp"

#include "gcs/GCS_MissionStore.hpp"
#include "gcs/MissionItemProtocol_Fence.hpp"
#include "gcs/MissionItemProtocol_Rally.hpp"
#include "gcs/MissionItemProtocol_Waypoints.hpp"

#include <new>

// A failed allocation leaves the slot null, so the next call tries again and the lookups meanwhile
// act as if the list did not exist.
void GCS::create_missionitemprotocols()
{
    // A store set after the first cycle (a late start-up step) still gets
    // its object; an object, once made, stays.
    if (_mission_store != nullptr && missionitemprotocols[MAV_MISSION_TYPE_MISSION] == nullptr) {
        missionitemprotocols[MAV_MISSION_TYPE_MISSION] =
            new (std::nothrow) MissionItemProtocol_Waypoints(*_mission_store);
    }
    if (_fence_store != nullptr && missionitemprotocols[MAV_MISSION_TYPE_FENCE] == nullptr) {
        missionitemprotocols[MAV_MISSION_TYPE_FENCE] =
            new (std::nothrow) MissionItemProtocol_Fence(*_fence_store);
    }
    if (_rally_store != nullptr && missionitemprotocols[MAV_MISSION_TYPE_RALLY] == nullptr) {
        missionitemprotocols[MAV_MISSION_TYPE_RALLY] =
            new (std::nothrow) MissionItemProtocol_Rally(*_rally_store);
    }
}

void GCS::free_missionitemprotocols()
{
    // Taken by reference so that the array's own pointer is nulled; otherwise the lookups would
    // return a deleted object and create_missionitemprotocols would not make a new one.
    for (MissionItemProtocol *&prot : missionitemprotocols) {
        delete prot;
        prot = nullptr;
    }
}

void GCS::update_missionitemprotocols()
{
    for (MissionItemProtocol *prot : missionitemprotocols) {
        if (prot != nullptr) {
            prot->update();
        }
    }
}

MissionItemProtocol *GCS::get_prot_for_mission_type(uint8_t mission_type) const
{
    // Null has two causes that callers cannot tell apart: a type beyond the array, or a list that
    // was never made. The bound comes first, as the type is used as an index.
    if (mission_type >= sizeof(missionitemprotocols) / sizeof(missionitemprotocols[0])) {
        return nullptr;
    }
    return missionitemprotocols[mission_type];
}

// True is returned even when there is no list for the type, in which case nothing is sent.
bool GCS::try_send_queued_message_for_type(uint8_t mission_type) const
{
    MissionItemProtocol *prot = get_prot_for_mission_type(mission_type);
    if (prot != nullptr) {
        prot->queued_request_send();
    }
    return true;
}

bool GCS::requesting_mission_items(const GCS_MAVLINK &link) const
{
    for (const MissionItemProtocol *prot : missionitemprotocols) {
        // Only the link that the list is receiving from counts, matched by address; a transfer on
        // another link gives false.
        if (prot != nullptr && prot->receiving() && prot->receiving_link() == &link) {
            return true;
        }
    }
    return false;
}

MAV_MISSION_RESULT GCS::convert_item_to_item_int(const mavlink_mission_item_t &in,
                                                 mavlink_mission_item_int_t &out) const
{
    // The conversion belongs to the mission store, so without one the output is left unwritten.
    if (_mission_store == nullptr) {
        return MAV_MISSION_UNSUPPORTED;
    }
    return _mission_store->item_to_item_int(in, out);
}

MAV_MISSION_RESULT GCS::convert_item_int_to_item(const mavlink_mission_item_int_t &in,
                                                 mavlink_mission_item_t &out) const
{
    if (_mission_store == nullptr) {
        return MAV_MISSION_UNSUPPORTED;
    }
    return _mission_store->item_int_to_item(in, out);
}

void GCS::send_mission_item_reached_message(uint16_t seq)
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        if (GCS_MAVLINK *c = chan(i)) {
            // The number is stored on the link before the message is requested, since send_message
            // is given only the id.
            c->set_mission_item_reached(seq);
            c->send_message(MSG_MISSION_ITEM_REACHED);
        }
    }
}
