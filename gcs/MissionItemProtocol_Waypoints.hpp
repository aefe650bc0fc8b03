#pragma once
// MissionItemProtocol_Waypoints: the mission list (type 0) over the
// vehicle's mission store. Item 0 is home and always served; the current
// command is marked current = 1. A completed upload says "Flight plan
// received" on its link and is written into the logs.

#include "gcs/GCS_MissionStore.hpp"
#include "gcs/MissionItemProtocol.hpp"

class MissionItemProtocol_Waypoints : public MissionItemProtocol {
public:
    // store: borrowed, outlives this object.
    explicit MissionItemProtocol_Waypoints(GCS_MissionStore &store) : _store(store) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_MISSION; }
    uint8_t next_item_hk_message_id() const override;
    uint16_t item_count() const override { return _store.num_commands(); }
    uint16_t max_items() const override { return _store.num_commands_max(); }

    static constexpr uint16_t CMD_DO_JUMP = 177;

protected:
    bool clear_all_items() override { return _store.clear(); }
    void truncate(const mavlink_mission_count_t &packet) override { _store.truncate(packet.count); }
    MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                const mavlink_mission_request_int_t &request,
                                mavlink_mission_item_int_t &item) override;
    // COUNT 0 while armed with the mission running would empty a mission
    // that clearing refuses to empty: ERROR, the mission is kept.
    MAV_MISSION_RESULT allocate_receive_resources(uint16_t count) override;
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override;
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) override;
    void timeout() const override;

private:
    // ERROR for a DO_JUMP to 0, or to an index neither stored nor part of
    // this upload.
    MAV_MISSION_RESULT check_jump(const mavlink_mission_item_int_t &item) const;

    GCS_MissionStore &_store;
};
