/*
 * Forwards the mission protocol's list operations directly to the rally store, with no upload
 * buffer in between. Each accepted item therefore changes the stored list as it arrives, and this
 * class keeps no old copy to return to if an upload stops halfway. The item count is read from the
 * store each time, during an upload too.
 */
#pragma once
// MissionItemProtocol_Rally: the rally list (type 2) over the vehicle's
// rally points. Items are NAV_RALLY_POINT (5100); the store converts them.
// A completed upload is written into the logs.

#include "gcs/GCS_RallyStore.hpp"
#include "gcs/MissionItemProtocol.hpp"

class MissionItemProtocol_Rally : public MissionItemProtocol {
public:
    // store: borrowed, outlives this object.
    explicit MissionItemProtocol_Rally(GCS_RallyStore &store) : _store(store) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_RALLY; }
    uint8_t next_item_hk_message_id() const override;
    uint16_t item_count() const override { return _store.count(); }
    uint16_t max_items() const override { return _store.max_items(); }

protected:
    bool clear_all_items() override
    {
        // Clearing is a cut to length zero and is reported as a success in every case.
        _store.truncate(0);
        return true;
    }
    void truncate(const mavlink_mission_count_t &packet) override { _store.truncate(packet.count); }
    MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                const mavlink_mission_request_int_t &request,
                                mavlink_mission_item_int_t &item) override
    {
        (void)link;
        (void)msg;
        // The store judges the sequence number, and its result becomes the reply unchanged.
        return _store.get_item(request.seq, item);
    }
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override
    {
        return _store.replace_item(item);
    }
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override
    {
        return _store.append_item(item);
    }
    MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) override;
    void timeout() const override;

private:
    GCS_RallyStore &_store;
};
