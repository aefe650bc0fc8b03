#pragma once
// HK_MissionFileOwner: what the "@MISSION/" file back end needs from the
// store behind one of its files (the mission, the rally points, the fence).
// The stores live in the vehicle, above the file system, so the vehicle
// implements this narrow interface and installs it; the back end never
// sees the stores themselves.
//
// Calling context: the ground station's file-transfer thread. Each call
// takes the store's own lock; apply_upload holds it for the whole upload.
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class HK_MissionFileOwner {
public:
    // An upload's items as the back end received them: count MISSION_ITEM_INT
    // payloads (38 bytes each, wire order). Borrowed for one call.
    struct Items {
        const uint8_t *data;
        uint16_t count;
        // Decodes item i (< count) into item.
        void get(uint16_t i, mavlink_mission_item_int_t &item) const;
    };

    virtual ~HK_MissionFileOwner() = default;
    // Items stored now (the mission counts its home item).
    virtual uint16_t item_count() = 0;
    // Most items the store can hold; an upload buffer never grows beyond
    // what this many items need.
    virtual uint16_t capacity() = 0;
    // Item index as MISSION_ITEM_INT; false when there is none.
    virtual bool get_item(uint16_t index, mavlink_mission_item_int_t &item) = 0;
    // Replaces the stored items by items (partial: keeps the others and
    // writes from start on). Every item is checked before anything is
    // changed: false means the store is as it was.
    virtual bool apply_upload(const Items &items, bool partial, uint16_t start) = 0;
};
