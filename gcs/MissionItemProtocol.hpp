#pragma once
// MissionItemProtocol: the MAVLink item transfer of one list (mission,
// fence or rally points). Downloads are stateless request and answer; an
// upload is one transfer at a time, driven by the vehicle, which requests
// item after item (MISSION_REQUEST) from one ground station until the
// list is complete, the station sends something wrong, or 8000 ms pass
// without an item. A subclass per list converts between MISSION_ITEM_INT
// and its store.
//
// The front end (GCS) creates one object per existing store on its first
// send cycle and keeps it for the program's life; the links pass the
// list's messages here (GCS_MAVLINK_Mission.cpp) and the front end's send
// cycle runs update(). Every reply goes out on the link that asked, each
// MISSION_ACK to the sender of the message it answers. Main thread only.

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class GCS_MAVLINK;

class MissionItemProtocol {
public:
    // Time without an item after which an upload is cancelled, ms.
    static constexpr uint16_t UPLOAD_TIMEOUT_MS = 8000;
    // A request is repeated when unanswered for the link's stream
    // slow-down plus this, ms.
    static constexpr uint16_t REREQUEST_MS = 1000;
    // Payload room of the replies: MISSION_ACK and MISSION_COUNT /
    // MISSION_REQUEST, bytes beyond the frame overhead.
    static constexpr uint8_t ACK_ROOM = 4;
    static constexpr uint8_t REQUEST_ROOM = 5;

    MissionItemProtocol() = default;
    virtual ~MissionItemProtocol() = default;
    MissionItemProtocol(const MissionItemProtocol &) = delete;
    MissionItemProtocol &operator=(const MissionItemProtocol &) = delete;

    // ---- the list's slots
    virtual MAV_MISSION_TYPE mission_type() const = 0;
    // The hk_message the link's scheduler sends to request the next item.
    virtual uint8_t next_item_hk_message_id() const = 0;
    // Items stored (during a fence upload: the upload's count).
    virtual uint16_t item_count() const = 0;
    virtual uint16_t max_items() const = 0;

    // ---- messages from a link (each decoded by the link)
    // MISSION_REQUEST_LIST: MISSION_COUNT to the requester; DENIED during
    // an upload; nothing (one out-of-space event) without room.
    void handle_mission_request_list(GCS_MAVLINK &link, const mavlink_message_t &msg);
    // MISSION_REQUEST_INT: the item as MISSION_ITEM_INT, or MISSION_ACK
    // with the reason; DENIED during an upload.
    void handle_mission_request_int(GCS_MAVLINK &link, const mavlink_mission_request_int_t &packet,
                                    const mavlink_message_t &msg);
    // MISSION_REQUEST (float items): as the integer request; the first one
    // of each upload period warns all links to use the integer form.
    // DENIED during an upload: a list being rewritten would mix old and
    // new items.
    void handle_mission_request(GCS_MAVLINK &link, const mavlink_mission_request_t &packet,
                                const mavlink_message_t &msg);
    // MISSION_COUNT: starts an upload of packet.count items (count 0
    // empties the list at once).
    void handle_mission_count(GCS_MAVLINK &link, const mavlink_mission_count_t &packet,
                              const mavlink_message_t &msg);
    // MISSION_WRITE_PARTIAL_LIST: requests items start..end of the stored
    // list. Another station's upload under way: DENIED; the same
    // station's: restarted.
    void handle_mission_write_partial_list(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                           const mavlink_mission_write_partial_list_t &packet);
    // MISSION_CLEAR_ALL: ACCEPTED when the store empties the list; ERROR
    // during an upload or when the store refuses.
    void handle_mission_clear_all(GCS_MAVLINK &link, const mavlink_message_t &msg);
    // An item of the upload (MISSION_ITEM_INT, or a converted MISSION_ITEM
    // when legacy) from msg's sender on link. A wrong seq, or the right
    // one from another station, is refused on link and the upload goes
    // on; a store's refusal ends the upload.
    void handle_mission_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                             const mavlink_mission_item_int_t &item, bool legacy);

    // The scheduler's next-item message: the next MISSION_REQUEST when
    // one is due and the port has room (else one out-of-space event).
    void queued_request_send();
    // Time-outs and repeated requests; the front end's send cycle.
    void update();

    bool receiving() const { return _receiving; }
    // The link receiving the upload; null when none.
    const GCS_MAVLINK *receiving_link() const { return _link; }

    // MISSION_ACK with this list's type to msg's sender on link, when the
    // port has room (else one out-of-space event).
    void send_mission_ack(GCS_MAVLINK &link, const mavlink_message_t &msg,
                          MAV_MISSION_RESULT result) const;

protected:
    // Empties the stored list; false when refused.
    virtual bool clear_all_items() = 0;
    // Shortens the stored list to count at the start of an upload.
    virtual void truncate(const mavlink_mission_count_t &packet) = 0;
    // Item request.seq into item (target, seq and type already set);
    // ACCEPTED or the answer to send.
    virtual MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                        const mavlink_mission_request_int_t &request,
                                        mavlink_mission_item_int_t &item) = 0;
    virtual MAV_MISSION_RESULT allocate_receive_resources(uint16_t count)
    {
        (void)count;
        return MAV_MISSION_ACCEPTED;
    }
    virtual MAV_MISSION_RESULT allocate_update_resources() { return MAV_MISSION_ACCEPTED; }
    virtual void free_upload_resources() {}
    virtual MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) = 0;
    virtual MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) = 0;
    // The whole upload arrived; the result goes back as MISSION_ACK.
    virtual MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) = 0;
    // The upload's time-out text (warning, uploading link).
    virtual void timeout() const = 0;

    // Last index this upload requests (the partial update's end).
    uint16_t _request_last = 0;
    // The link receiving the upload; null when none.
    GCS_MAVLINK *_link = nullptr;

private:
    // Starts requesting items first..last from msg's sender on link.
    void init_send_requests(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t first,
                            uint16_t last);
    // Ends the upload with result (ACK on the receiving link to the
    // uploader).
    void end_upload(const mavlink_message_t &msg, MAV_MISSION_RESULT result);
    void transfer_is_complete(const mavlink_message_t &msg);
    // True when msg comes from another station than the uploader's.
    bool from_other_station(const mavlink_message_t &msg) const;
    // Shared part of the two request handlers.
    bool fill_item(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t seq,
                   mavlink_mission_item_int_t &item);

    bool _receiving = false;
    uint16_t _request_i = 0;
    uint8_t _dest_sysid = 0;
    uint8_t _dest_compid = 0;
    uint32_t _timelast_receive_ms = 0;
    uint32_t _timelast_request_ms = 0;
    bool _warned_legacy_request = false;
    bool _warned_legacy_item = false;
};
