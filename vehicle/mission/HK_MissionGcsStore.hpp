#pragma once
// HK_MissionGcsStore: the vehicle's mission as the ground-station link's
// mission store (GCS_MissionStore): the item conversions of HK_Mission,
// its reads and writes, and the guided destination of an item sent with
// current = 2 (through the mission's services). Made by the vehicle beside
// its HK_Mission and handed to the front end at start-up. Main thread.

#include "gcs/GCS_MissionStore.hpp"
#include "vehicle/mission/HK_Mission.hpp"

class HK_MissionGcsStore : public GCS_MissionStore {
public:
    // MISSION_STATE values of MISSION_CURRENT.
    static constexpr uint8_t MISSION_STATE_NO_MISSION = 1;
    static constexpr uint8_t MISSION_STATE_NOT_STARTED = 2;
    static constexpr uint8_t MISSION_STATE_ACTIVE = 3;
    static constexpr uint8_t MISSION_STATE_COMPLETE = 5;

    // mission and services: borrowed, outlive the adapter.
    HK_MissionGcsStore(HK_Mission &mission, HK_MissionServices &services)
        : _mission(mission), _services(services)
    {
    }

    uint16_t num_commands() const override { return _mission.num_commands(); }
    uint16_t num_commands_max() const override { return _mission.num_commands_max(); }
    uint16_t current_index() const override { return _mission.get_current_nav_index(); }
    // Item 0 (home) is served even from an empty mission: ground
    // stations read it to show where the vehicle's home is.
    bool get_item(uint16_t seq, mavlink_mission_item_int_t &item) const override;
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override;
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override;
    bool clear() override { return _mission.clear(); }
    bool clear_refused() const override;
    void truncate(uint16_t n) override { _mission.truncate(n); }
    bool set_current(uint16_t seq) override { return _mission.set_current_cmd(seq); }
    // Fewer than 2 commands: no mission; else by the run state.
    uint8_t mission_state() const override;
    MAV_MISSION_RESULT item_to_item_int(const mavlink_mission_item_t &in,
                                        mavlink_mission_item_int_t &out) const override
    {
        return MAV_MISSION_RESULT(HK_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(in, out));
    }
    MAV_MISSION_RESULT item_int_to_item(const mavlink_mission_item_int_t &in,
                                        mavlink_mission_item_t &out) const override
    {
        return MAV_MISSION_RESULT(HK_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(in, out));
    }
    // The item's location to the vehicle's guided mode: the conversion's
    // result, ERROR when refused or when the item carries no location.
    MAV_MISSION_RESULT guided_request(const mavlink_mission_item_int_t &item) override;
    // A ground vehicle keeps to the ground: the item is checked, and
    // accepted without effect.
    MAV_MISSION_RESULT change_alt_request(const mavlink_mission_item_int_t &item) override;

private:
    HK_Mission &_mission;
    HK_MissionServices &_services;
};
