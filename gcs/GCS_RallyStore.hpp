#pragma once
// GCS_RallyStore: what the rally transfer needs from the vehicle's rally
// points (which sit above the link). The vehicle adapts its store and
// hands the adapter to the front end (GCS::set_rally_store) at start-up.
// Main thread; each call reads or writes one 15-byte record at most.

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class GCS_RallyStore {
public:
    virtual ~GCS_RallyStore() = default;

    // Stored points.
    virtual uint16_t count() const = 0;
    // Points the storage area holds (at most 255).
    virtual uint16_t max_items() const = 0;
    // Point seq as a NAV_RALLY_POINT item: INVALID_SEQUENCE when there is
    // no such point, ERROR when its altitude frame cannot be sent.
    virtual MAV_MISSION_RESULT get_item(uint16_t seq, mavlink_mission_item_int_t &item) const = 0;
    // Converts item and writes it at item.seq (replace) or at the end
    // (append): the conversion's result, ERROR when the store refuses.
    virtual MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) = 0;
    virtual MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) = 0;
    // The older single-point messages: point i as RALLY_POINT fields
    // (target, count left 0), false when it cannot be read; and a point
    // written at p.idx, false when the store refuses.
    virtual bool get_point(uint8_t i, mavlink_rally_point_t &p) const = 0;
    virtual bool set_point(const mavlink_rally_point_t &p) = 0;
    // Keeps the first n points.
    virtual void truncate(uint16_t n) = 0;
    // Writes the points into the running logs.
    virtual void log_points() = 0;
};
