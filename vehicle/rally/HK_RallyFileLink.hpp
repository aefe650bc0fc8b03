#pragma once
// HK_RallyFileLink: the rally points as the "@MISSION/rally.dat" file back
// end sees them. Downloads read the points one by one as NAV_RALLY_POINT
// items (HK_RallyItem, seq = index, mission type 2); an upload replaces
// the whole list, and is checked whole first (every item's conversion and
// the count against the store's capacity), so a refused upload leaves the
// stored points as they were.
//
// Calling context: the file-transfer thread. The points go through the
// storage layer, which serialises each record's read and write; a reader
// on the main thread during an upload sees the list as it is rewritten.
// Borrows the rally store, which must outlive it.
#include "filesystem/HK_MissionFileOwner.hpp"
#include "vehicle/rally/HK_Rally.hpp"

class HK_RallyFileLink : public HK_MissionFileOwner {
public:
    static constexpr uint8_t MISSION_TYPE_RALLY = 2;

    explicit HK_RallyFileLink(HK_Rally &rally) : _rally(rally) {}

    uint16_t item_count() override { return _rally.get_rally_total(); }
    uint16_t capacity() override { return _rally.get_rally_max(); }
    bool get_item(uint16_t index, mavlink_mission_item_int_t &item) override;
    // Rally points are replaced whole: partial is refused (false).
    bool apply_upload(const Items &items, bool partial, uint16_t start) override;

private:
    HK_Rally &_rally;
};
