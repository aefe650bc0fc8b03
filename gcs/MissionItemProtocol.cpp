// The item transfer state machine shared by the mission, fence and rally
// lists. See MissionItemProtocol.hpp.

#include "gcs/MissionItemProtocol.hpp"

#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "hal/HK_HAL.hpp"

// ---------------------------------------------------------------- downloads

void MissionItemProtocol::handle_mission_request_list(GCS_MAVLINK &link,
                                                      const mavlink_message_t &msg)
{
    if (_receiving) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    if (!link.check_payload_size(REQUEST_ROOM)) {
        return;
    }
    (void)mavlink_msg_mission_count_send(link.get_chan(), msg.sysid, msg.compid, item_count(),
                                         uint8_t(mission_type()), 0);
}

// On failure the acknowledgement with the reason has already been sent, so callers just return.
bool MissionItemProtocol::fill_item(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                                    mavlink_mission_item_int_t &item)
{
    mavlink_mission_request_int_t request{};
    request.target_system = msg.sysid;
    request.target_component = msg.compid;
    request.seq = seq;
    request.mission_type = uint8_t(mission_type());
    item = mavlink_mission_item_int_t{};
    const MAV_MISSION_RESULT result = get_item(link, msg, request, item);
    if (result != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, result);
        return false;
    }
    // Written after get_item, so addresses, seq and type match the request whatever the store put
    // there.
    item.target_system = msg.sysid;
    item.target_component = msg.compid;
    item.seq = seq;
    item.mission_type = uint8_t(mission_type());
    return true;
}

void MissionItemProtocol::handle_mission_request_int(GCS_MAVLINK &link,
                                                     const mavlink_mission_request_int_t &packet,
                                                     const mavlink_message_t &msg)
{
    if (_receiving) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    mavlink_mission_item_int_t item;
    if (!fill_item(link, msg, packet.seq, item)) {
        return;
    }
    if (!link.check_payload_size(MAVLINK_MSG_ID_MISSION_ITEM_INT_LEN)) {
        return;
    }
    (void)mavlink_msg_mission_item_int_send_struct(link.get_chan(), &item);
}

void MissionItemProtocol::handle_mission_request(GCS_MAVLINK &link,
                                                 const mavlink_mission_request_t &packet,
                                                 const mavlink_message_t &msg)
{
    if (_receiving) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    // The store speaks only the integer form, so the item is fetched as such and then converted.
    // Either step can fail, and each failure is answered with its own result.
    mavlink_mission_item_int_t item_int;
    if (!fill_item(link, msg, packet.seq, item_int)) {
        return;
    }
    mavlink_mission_item_t item{};
    const MAV_MISSION_RESULT result = gcs().convert_item_int_to_item(item_int, item);
    if (result != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, result);
        return;
    }
    if (!_warned_legacy_request) {
        _warned_legacy_request = true;
        gcs().send_text(MAV_SEVERITY_WARNING, "got MISSION_REQUEST; use MISSION_REQUEST_INT!");
    }
    if (!link.check_payload_size(MAVLINK_MSG_ID_MISSION_ITEM_LEN)) {
        return;
    }
    (void)mavlink_msg_mission_item_send_struct(link.get_chan(), &item);
}

// ---------------------------------------------------------------- uploads

bool MissionItemProtocol::from_other_station(const mavlink_message_t &msg) const
{
    // Compares ids, not links: a station that comes back on another link is still the same one.
    // The stored ids mean something only while an upload runs.
    return msg.sysid != _dest_sysid || msg.compid != _dest_compid;
}

void MissionItemProtocol::handle_mission_count(GCS_MAVLINK &link,
                                               const mavlink_mission_count_t &packet,
                                               const mavlink_message_t &msg)
{
    if (_receiving) {
        if (from_other_station(msg)) {
            send_mission_ack(link, msg, MAV_MISSION_DENIED);
            return;
        }
        // The same station starts over.
        free_upload_resources();
        _receiving = false;
        _link = nullptr;
    }
    // A restart refused here or by the allocation below has already ended the earlier upload.
    if (packet.count > max_items()) {
        gcs().send_text(MAV_SEVERITY_WARNING, "Only %u items are supported", unsigned(max_items()));
        send_mission_ack(link, msg, MAV_MISSION_NO_SPACE);
        return;
    }
    // Resources come before truncate, so a refused upload leaves the stored list alone.
    const MAV_MISSION_RESULT allocated = allocate_receive_resources(packet.count);
    if (allocated != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, allocated);
        return;
    }
    truncate(packet);
    // Nothing is left to request, and count - 1 would wrap to 65535. _link is set first because
    // transfer_is_complete acknowledges through it.
    if (packet.count == 0) {
        _link = &link;
        transfer_is_complete(msg);
        return;
    }
    init_send_requests(link, msg, 0, uint16_t(packet.count - 1));
}

void MissionItemProtocol::handle_mission_write_partial_list(
    GCS_MAVLINK &link, const mavlink_message_t &msg,
    const mavlink_mission_write_partial_list_t &packet)
{
    if (_receiving) {
        // Another station's upload is not taken over; the same station's
        // restarts, its resources freed first so none is held twice.
        if (from_other_station(msg)) {
            send_mission_ack(link, msg, MAV_MISSION_DENIED);
            return;
        }
        free_upload_resources();
        _receiving = false;
        _link = nullptr;
    }
    const int32_t count = item_count();
    // Both ends are inclusive and may equal the count. With 10 items stored, 8 to 10 replaces
    // items 8 and 9 and appends item 10. The list is not truncated, so items outside the range
    // stay.
    if (packet.start_index < 0 || packet.end_index < 0 || packet.start_index > count ||
        packet.end_index > count || packet.end_index < packet.start_index) {
        gcs().send_text(MAV_SEVERITY_WARNING, "Flight plan update rejected");
        send_mission_ack(link, msg, MAV_MISSION_ERROR);
        return;
    }
    const MAV_MISSION_RESULT allocated = allocate_update_resources();
    if (allocated != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, allocated);
        return;
    }
    init_send_requests(link, msg, uint16_t(packet.start_index), uint16_t(packet.end_index));
}

void MissionItemProtocol::handle_mission_clear_all(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    if (_receiving) {
        send_mission_ack(link, msg, MAV_MISSION_ERROR);
        return;
    }
    send_mission_ack(link, msg, clear_all_items() ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}

// Callers ensure first <= last. The whole state is set before send_message, because
// queued_request_send builds the request from these fields. Both timers start afresh, so an
// earlier upload's times cannot expire this one.
void MissionItemProtocol::init_send_requests(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                             uint16_t first, uint16_t last)
{
    _receiving = true;
    _timelast_receive_ms = HK_HAL::millis();
    _request_i = first;
    _request_last = last;
    _dest_sysid = msg.sysid;
    _dest_compid = msg.compid;
    _link = &link;
    _timelast_request_ms = HK_HAL::millis();
    link.send_message(hk_message(next_item_hk_message_id()));
    _warned_legacy_request = false;
    _warned_legacy_item = false;
}

void MissionItemProtocol::queued_request_send()
{
    // The scheduler may get to a queued request after the upload has ended, so the state is tested
    // again here.
    if (!_receiving || _link == nullptr || _request_i > _request_last) {
        return;
    }
    if (!_link->check_payload_size(REQUEST_ROOM)) {
        return;
    }
    (void)mavlink_msg_mission_request_send(_link->get_chan(), _dest_sysid, _dest_compid, _request_i,
                                           uint8_t(mission_type()));
    // Without room this is not reached, so a skipped request does not put off the repeat in
    // update().
    _timelast_request_ms = HK_HAL::millis();
}

void MissionItemProtocol::handle_mission_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                              const mavlink_mission_item_int_t &item, bool legacy)
{
    if (legacy && !_warned_legacy_item) {
        _warned_legacy_item = true;
        gcs().send_text(MAV_SEVERITY_WARNING, "got MISSION_ITEM; GCS should send MISSION_ITEM_INT");
    }
    if (!_receiving || _link == nullptr) {
        send_mission_ack(link, msg, MAV_MISSION_ERROR);
        return;
    }
    // A repeated request can bring the same item twice. If item 5 arrives again after it was
    // stored, 6 is expected, so the copy is refused and the upload goes on.
    if (item.seq != _request_i) {
        send_mission_ack(link, msg, MAV_MISSION_INVALID_SEQUENCE);
        return;
    }
    if (from_other_station(msg)) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    MAV_MISSION_RESULT result;
    // The stored count picks the operation. With 10 items stored, seq 9 replaces, seq 10 appends,
    // and seq 11 would leave a gap and ends the upload with ERROR.
    if (item.seq < item_count()) {
        result = replace_item(item);
    } else if (item.seq == item_count()) {
        result = append_item(item);
    } else {
        result = MAV_MISSION_ERROR;
    }
    if (result != MAV_MISSION_ACCEPTED) {
        end_upload(msg, result);
        return;
    }
    // Only an accepted item restarts the time-out; refused ones do not keep an upload alive.
    _timelast_receive_ms = HK_HAL::millis();
    _request_i++;
    if (_request_i > _request_last) {
        transfer_is_complete(msg);
        return;
    }
    // With room the next request goes out at once; otherwise it is left to the link's scheduler.
    if (_link->check_payload_size(REQUEST_ROOM)) {
        queued_request_send();
    } else {
        _link->send_message(hk_message(next_item_hk_message_id()));
    }
}

// Ends the upload without calling complete(). The link is copied first because _link is cleared
// before the acknowledgement goes out. msg comes from the uploader, as handle_mission_item has
// checked.
void MissionItemProtocol::end_upload(const mavlink_message_t &msg, MAV_MISSION_RESULT result)
{
    GCS_MAVLINK *link = _link;
    _receiving = false;
    _link = nullptr;
    free_upload_resources();
    if (link != nullptr) {
        send_mission_ack(*link, msg, result);
    }
}

void MissionItemProtocol::transfer_is_complete(const mavlink_message_t &msg)
{
    GCS_MAVLINK *link = _link;
    // complete() runs before free_upload_resources, so the subclass still has what its allocation
    // gave it. Its result is what the station gets.
    const MAV_MISSION_RESULT result = link != nullptr ? complete(*link) : MAV_MISSION_ERROR;
    free_upload_resources();
    _receiving = false;
    _link = nullptr;
    if (link != nullptr) {
        send_mission_ack(*link, msg, result);
    }
}

void MissionItemProtocol::update()
{
    if (!_receiving || _link == nullptr) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    // Unsigned subtraction survives the clock's wrap: a stamp of 4294967290 and a time of 10 give
    // 16 ms.
    if (now_ms - _timelast_receive_ms > UPLOAD_TIMEOUT_MS) {
        // _link is cleared only after the acknowledgement, which needs it. That goes to the stored
        // ids, since no message is being answered here.
        _receiving = false;
        timeout();
        if (_link->check_payload_size(ACK_ROOM)) {
            (void)mavlink_msg_mission_ack_send(_link->get_chan(), _dest_sysid, _dest_compid,
                                               MAV_MISSION_OPERATION_CANCELLED,
                                               uint8_t(mission_type()), 0);
        }
        _link = nullptr;
        free_upload_resources();
        return;
    }
    // With a slow-down of 200 ms, the request is repeated once more than 1200 ms have passed.
    if (now_ms - _timelast_request_ms > uint32_t(_link->stream_slowdown_ms()) + REREQUEST_MS) {
        // Stamped when queued, not when sent, so a waiting request is not queued again on every
        // cycle.
        _timelast_request_ms = now_ms;
        _link->send_message(hk_message(next_item_hk_message_id()));
    }
}

void MissionItemProtocol::send_mission_ack(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                           MAV_MISSION_RESULT result) const
{
    // An acknowledgement without room is dropped, not queued, and the callers do not learn of it.
    if (!link.check_payload_size(ACK_ROOM)) {
        return;
    }
    (void)mavlink_msg_mission_ack_send(link.get_chan(), msg.sysid, msg.compid, uint8_t(result),
                                       uint8_t(mission_type()), 0);
}
