#pragma once
// HK_MissionFileLink: the mission as the "@MISSION/mission.dat" file back
// end sees it. Downloads read items one by one through HK_Mission::get_item;
// an upload is checked whole (every item's conversion, the jump targets
// against the mission's length after the upload, the length against the
// store's capacity, and that a clear is allowed) before the store changes,
// then written under the mission's lock, so a refused upload leaves the
// stored mission as it was and Auto never drives a partial list.
//
// Calling context: the file-transfer thread. Borrows the mission, which
// must outlive it.
#include "filesystem/HK_MissionFileOwner.hpp"
#include "vehicle/mission/HK_Mission.hpp"

class HK_MissionFileLink : public HK_MissionFileOwner {
public:
    explicit HK_MissionFileLink(HK_Mission &mission) : _mission(mission) {}

    uint16_t item_count() override { return _mission.num_commands(); }
    uint16_t capacity() override { return _mission.num_commands_max(); }
    bool get_item(uint16_t index, mavlink_mission_item_int_t &item) override
    {
        return _mission.get_item(index, item);
    }
    bool apply_upload(const Items &items, bool partial, uint16_t start) override;

private:
    // Whether every item converts and every jump lands inside a mission of
    // final_count items.
    static bool items_valid(const Items &items, uint16_t final_count);

    HK_Mission &_mission;
};
