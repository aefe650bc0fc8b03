// The link's side of the item transfer: decoding the mission messages,
// choosing the list's object, the guided and altitude items, MISSION_SET_CURRENT,
// the older single-point rally messages and the mission senders. See
// GCS_MAVLINK.hpp and MissionItemProtocol.hpp.

#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "gcs/GCS_MissionStore.hpp"
#include "gcs/GCS_RallyStore.hpp"
#include "gcs/MissionItemProtocol.hpp"

#include "core/mainloop/HK_Vehicle.hpp"

#include <cmath>

namespace {

// Payload room of MISSION_CURRENT and MISSION_ITEM_REACHED, bytes.
constexpr uint8_t MISSION_CURRENT_ROOM = 6;
constexpr uint8_t MISSION_ITEM_REACHED_ROOM = 2;

} // namespace

bool GCS_MAVLINK::requesting_mission_items() const
{
    const GCS *front = gcs_ptr();
    return front != nullptr && front->requesting_mission_items(*this);
}

// Answers the sender of msg. Without room the acknowledgement is dropped and not kept for later.
void GCS_MAVLINK::send_mission_ack(const mavlink_message_t &msg, uint8_t mission_type,
                                   MAV_MISSION_RESULT result)
{
    if (!check_payload_size(MissionItemProtocol::ACK_ROOM)) {
        return;
    }
    (void)mavlink_msg_mission_ack_send(_chan, msg.sysid, msg.compid, uint8_t(result), mission_type,
                                       0);
}

// Finds the protocol object for a list type. Null tells the caller to stop: any refusal due has
// already been handled here. With answer_unsupported false an unknown list type gets no answer,
// but the MAVLink 1 refusal below is sent either way.
MissionItemProtocol *GCS_MAVLINK::prot_for_request(const mavlink_message_t &msg,
                                                   uint8_t mission_type, bool answer_unsupported)
{
    GCS *front = gcs_ptr();
    MissionItemProtocol *prot =
        front != nullptr ? front->get_prot_for_mission_type(mission_type) : nullptr;
    // Mission lists are exempt and still work over MAVLink 1. A non-null prot also proves that
    // front is non-null, which the send_text call relies on.
    if (prot != nullptr && mission_type != MAV_MISSION_TYPE_MISSION && sending_mavlink1()) {
        // Fence and rally items carry fields MAVLink 1 frames drop.
        front->send_text(MAV_SEVERITY_WARNING, "Need mavlink2 for item transfer");
        send_mission_ack(msg, mission_type, MAV_MISSION_UNSUPPORTED);
        // The object exists but must not be used on this link, so the caller gets null just as for
        // an unknown type.
        return nullptr;
    }
    if (prot == nullptr && answer_unsupported) {
        send_mission_ack(msg, mission_type, MAV_MISSION_UNSUPPORTED);
    }
    return prot;
}

// Routes by message id; other ids are ignored. Both item messages go to one handler, which tells
// them apart by id again.
void GCS_MAVLINK::handle_common_mission_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
        handle_mission_request_list(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
        handle_mission_request_int(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_REQUEST:
        handle_mission_request(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_COUNT:
        handle_mission_count(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST:
        handle_mission_write_partial_list(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
        handle_mission_clear_all(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_ITEM:
    case MAVLINK_MSG_ID_MISSION_ITEM_INT:
        handle_mission_item(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_SET_CURRENT:
        handle_mission_set_current(msg);
        break;
    default:
        break;
    }
}

// The pattern for the list messages: decode to learn the mission type, let prot_for_request choose
// the object or refuse, and hand over only when it returned one. The transfer's state is kept by
// that object, not here.
void GCS_MAVLINK::handle_mission_request_list(const mavlink_message_t &msg)
{
    mavlink_mission_request_list_t packet;
    mavlink_msg_mission_request_list_decode(&msg, &packet);
    if (MissionItemProtocol *prot = prot_for_request(msg, packet.mission_type, true)) {
        prot->handle_mission_request_list(*this, msg);
    }
}

// Passes false, so a request for one item of an unknown list type is ignored instead of refused.
void GCS_MAVLINK::handle_mission_request_int(const mavlink_message_t &msg)
{
    mavlink_mission_request_int_t packet;
    mavlink_msg_mission_request_int_decode(&msg, &packet);
    if (MissionItemProtocol *prot = prot_for_request(msg, packet.mission_type, false)) {
        prot->handle_mission_request_int(*this, packet, msg);
    }
}

// The older form of the item request. It has its own entry in the protocol object because its
// packet is a different type, and it ignores unknown list types in the same way.
void GCS_MAVLINK::handle_mission_request(const mavlink_message_t &msg)
{
    mavlink_mission_request_t packet;
    mavlink_msg_mission_request_decode(&msg, &packet);
    if (MissionItemProtocol *prot = prot_for_request(msg, packet.mission_type, false)) {
        prot->handle_mission_request(*this, packet, msg);
    }
}

// Announces an upload, so an unknown list type is refused here, before the peer sends any items.
void GCS_MAVLINK::handle_mission_count(const mavlink_message_t &msg)
{
    mavlink_mission_count_t packet;
    mavlink_msg_mission_count_decode(&msg, &packet);
    if (MissionItemProtocol *prot = prot_for_request(msg, packet.mission_type, true)) {
        prot->handle_mission_count(*this, packet, msg);
    }
}

// Refuses unknown list types like the count message, since it too opens a transfer.
void GCS_MAVLINK::handle_mission_write_partial_list(const mavlink_message_t &msg)
{
    mavlink_mission_write_partial_list_t packet;
    mavlink_msg_mission_write_partial_list_decode(&msg, &packet);
    if (MissionItemProtocol *prot = prot_for_request(msg, packet.mission_type, true)) {
        prot->handle_mission_write_partial_list(*this, msg, packet);
    }
}

// The packet is needed only for its mission type; the protocol object gets just the message, which
// identifies the sender.
void GCS_MAVLINK::handle_mission_clear_all(const mavlink_message_t &msg)
{
    mavlink_mission_clear_all_t packet;
    mavlink_msg_mission_clear_all_decode(&msg, &packet);
    if (MissionItemProtocol *prot = prot_for_request(msg, packet.mission_type, true)) {
        prot->handle_mission_clear_all(*this, msg);
    }
}

// Brings both item messages to the integer form first, so the code below deals with one type.
// legacy goes along to tell the protocol object which form the peer sent.
void GCS_MAVLINK::handle_mission_item(const mavlink_message_t &msg)
{
    GCS *front = gcs_ptr();
    if (front == nullptr) {
        return;
    }
    mavlink_mission_item_int_t item{};
    const bool legacy = msg.msgid == MAVLINK_MSG_ID_MISSION_ITEM;
    if (legacy) {
        mavlink_mission_item_t float_item;
        mavlink_msg_mission_item_decode(&msg, &float_item);
        const MAV_MISSION_RESULT result = front->convert_item_to_item_int(float_item, item);
        if (result != MAV_MISSION_ACCEPTED) {
            // Takes the mission type from the float item, since a failed conversion may not have
            // filled the integer one.
            send_mission_ack(msg, float_item.mission_type, result);
            return;
        }
    } else {
        mavlink_msg_mission_item_int_decode(&msg, &item);
    }
    GCS_MissionStore *mission = front->mission_store();
    // Must come before the protocol lookup, or these items would be taken as part of an upload.
    // The special values count for the mission list alone: a fence or rally item with current 2
    // goes on as an ordinary item.
    if (item.mission_type == MAV_MISSION_TYPE_MISSION && mission != nullptr &&
        (item.current == 2 || item.current == 3)) {
        // A destination (2) or an altitude change (3): handed to the
        // vehicle, never stored.
        const MAV_MISSION_RESULT result =
            item.current == 2 ? mission->guided_request(item) : mission->change_alt_request(item);
        // Sent for acceptance and refusal alike; the result is whatever the mission store
        // returned.
        send_mission_ack(msg, MAV_MISSION_TYPE_MISSION, result);
        return;
    }
    if (MissionItemProtocol *prot = prot_for_request(msg, item.mission_type, true)) {
        prot->handle_mission_item(*this, msg, item, legacy);
    }
}

// Moves the mission to the requested item and confirms by reporting the current item instead of
// sending an acknowledgement.
void GCS_MAVLINK::handle_mission_set_current(const mavlink_message_t &msg)
{
    const GCS *front = gcs_ptr();
    GCS_MissionStore *mission = front != nullptr ? front->mission_store() : nullptr;
    if (mission == nullptr) {
        return;
    }
    mavlink_mission_set_current_t packet;
    mavlink_msg_mission_set_current_decode(&msg, &packet);
    // An index the store refuses changes nothing here, and the peer gets no message about it.
    if (!mission->set_current(packet.seq)) {
        return;
    }
    // Tries to report at once; without room the message is requested through send_message, so the
    // confirmation isn't lost.
    if (!send_mission_current()) {
        send_message(MSG_CURRENT_WAYPOINT);
    }
}

// Maps the store's count and run state to the reported state. The count is tested first and wins:
// 1 command is NO_MISSION even while the state says running, whereas 5 commands with
// MISSION_RUN_RUNNING give ACTIVE.
uint8_t GCS_MAVLINK::mission_state(uint16_t num_commands, uint8_t run_state)
{
    if (num_commands < 2) {
        return MISSION_STATE_NO_MISSION; // the home entry alone
    }
    switch (run_state) {
    case MISSION_RUN_STOPPED:
        return MISSION_STATE_NOT_STARTED;
    case MISSION_RUN_RUNNING:
        return MISSION_STATE_ACTIVE;
    case MISSION_RUN_COMPLETE:
        return MISSION_STATE_COMPLETE;
    default:
        return MISSION_STATE_UNKNOWN;
    }
}

// False means just one thing, no room in the port, so a caller can try again later. A missing
// store returns true because trying again would not help.
bool GCS_MAVLINK::send_mission_current()
{
    const GCS *front = gcs_ptr();
    const GCS_MissionStore *mission = front != nullptr ? front->mission_store() : nullptr;
    if (mission == nullptr) {
        return true; // nothing to report
    }
    if (!check_payload_size(MISSION_CURRENT_ROOM)) {
        return false;
    }
    const uint16_t current = mission->current_index();
    // The count includes the home entry, so the message carries one less: 6 commands are reported
    // as 5. An empty store is sent as 0, since 0 - 1 would become 65535. A current index of 65535
    // is also sent as 0.
    const uint16_t total = mission->num_commands();
    const HK_Vehicle *vehicle = HK::vehicle();
    // 1 while the vehicle's current mode needs a mission; 0 otherwise, and also when there is no
    // vehicle object.
    const uint8_t mode = (vehicle != nullptr && vehicle->current_mode_requires_mission()) ? 1 : 0;
    (void)mavlink_msg_mission_current_send(_chan, current == 65535 ? 0 : current,
                                           total == 0 ? 0 : uint16_t(total - 1),
                                           mission->mission_state(), mode, 0, 0, 0);
    return true;
}

// The index is read from the link at the moment of sending, so after a false return a later call
// reports the value stored by then.
bool GCS_MAVLINK::send_mission_item_reached()
{
    if (!check_payload_size(MISSION_ITEM_REACHED_ROOM)) {
        return false;
    }
    (void)mavlink_msg_mission_item_reached_send(_chan, _mission_item_reached_index);
    return true;
}

// ---------------------------------------------------------------- rally

void GCS_MAVLINK::handle_common_rally_message(const mavlink_message_t &msg)
{
    if (msg.msgid == MAVLINK_MSG_ID_RALLY_POINT) {
        handle_rally_point(msg);
    } else if (msg.msgid == MAVLINK_MSG_ID_RALLY_FETCH_POINT) {
        handle_rally_fetch_point(msg);
    }
}

// Overwrites one existing rally point; it can't add one. The checks run from index to count to
// position, and nothing is stored unless all of them pass.
void GCS_MAVLINK::handle_rally_point(const mavlink_message_t &msg) const
{
    const GCS *front = gcs_ptr();
    GCS_RallyStore *rally = front != nullptr ? front->rally_store() : nullptr;
    if (rally == nullptr) {
        return;
    }
    mavlink_rally_point_t packet;
    mavlink_msg_rally_point_decode(&msg, &packet);
    // With 3 points stored, indexes 0 to 2 pass and 3 is refused.
    if (packet.idx >= rally->count() || packet.idx >= rally->max_items()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
        return;
    }
    // A peer whose list has a different length is working from another set of points, so its index
    // might name the wrong one.
    if (packet.count != rally->count()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point count");
        return;
    }
    // Positions are in 1e-7 degrees, so the limits are 90 degrees of latitude and 180 of
    // longitude, both included. Unlike the checks above, this one drops the message without a
    // text.
    if (packet.lat < -900000000 || packet.lat > 900000000 || packet.lng < -1800000000 ||
        packet.lng > 1800000000) {
        return;
    }
    if (!rally->set_point(packet)) {
        send_text(MAV_SEVERITY_CRITICAL, "Error setting rally point");
    }
}

// Sends one stored point back to the system and component that asked. Failures to find or read the
// point are reported as texts.
void GCS_MAVLINK::handle_rally_fetch_point(const mavlink_message_t &msg)
{
    const GCS *front = gcs_ptr();
    const GCS_RallyStore *rally = front != nullptr ? front->rally_store() : nullptr;
    if (rally == nullptr) {
        return;
    }
    mavlink_rally_fetch_point_t packet;
    mavlink_msg_rally_fetch_point_decode(&msg, &packet);
    // Points 0..count-1 exist; the count itself is past the end.
    if (packet.idx >= rally->count()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
        return;
    }
    mavlink_rally_point_t point{};
    // The point is read before the room check, so a read failure is still reported when the port
    // is full.
    if (!rally->get_point(packet.idx, point)) {
        send_text(MAV_SEVERITY_WARNING, "Failed to get rally point");
        return;
    }
    // Without room the reply is dropped; nothing here keeps the request for another try.
    if (!check_payload_size(MAVLINK_MSG_ID_RALLY_POINT_LEN)) {
        return;
    }
    (void)mavlink_msg_rally_point_send(_chan, msg.sysid, msg.compid, packet.idx,
                                       uint8_t(rally->count()), point.lat, point.lng, point.alt,
                                       point.break_alt, point.land_dir, point.flags);
}
