#pragma once
// GCS_MissionStore: what the mission item transfer needs from the
// vehicle's mission. The mission store sits above the link, so the vehicle
// adapts it to this interface and hands the adapter to the front end
// (GCS::set_mission_store) at start-up; without one there is no mission
// list on the link. Every call runs in the main thread and may read or
// write storage (a few bytes per item).
//
// Items travel as MISSION_ITEM_INT; the store converts them to and from
// its own command records and answers with MAVLink mission results.

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class GCS_MissionStore {
public:
    virtual ~GCS_MissionStore() = default;

    // Stored commands including home (item 0).
    virtual uint16_t num_commands() const = 0;
    // Commands the storage area holds.
    virtual uint16_t num_commands_max() const = 0;
    // Index of the command being driven to; 65535 when none.
    virtual uint16_t current_index() const = 0;
    // Command seq as an item (seq filled, current and autocontinue 0);
    // false when it cannot be read or converted.
    virtual bool get_item(uint16_t seq, mavlink_mission_item_int_t &item) const = 0;
    // Converts item and stores it at item.seq (replace, seq below
    // num_commands()) or at the end (append). The conversion's result, or
    // ERROR when the store refuses the write.
    virtual MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) = 0;
    virtual MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) = 0;
    // Empties the mission; false when refused (armed with the mission
    // running).
    virtual bool clear() = 0;
    // True while clearing would be refused: armed with the mission running.
    virtual bool clear_refused() const = 0;
    // Shortens the mission to n commands; nothing when it is not longer.
    virtual void truncate(uint16_t n) = 0;
    // Makes seq the current command; false when refused.
    virtual bool set_current(uint16_t seq) = 0;
    // MISSION_STATE for MISSION_CURRENT.
    virtual uint8_t mission_state() const = 0;

    // The older float item and back (positions of location commands in
    // degrees); ACCEPTED or the first field out of range.
    virtual MAV_MISSION_RESULT item_to_item_int(const mavlink_mission_item_t &in,
                                                mavlink_mission_item_int_t &out) const = 0;
    virtual MAV_MISSION_RESULT item_int_to_item(const mavlink_mission_item_int_t &in,
                                                mavlink_mission_item_t &out) const = 0;

    // An item with current = 2 (a destination for the guided mode) and
    // current = 3 (a new altitude): converted and handed to the vehicle,
    // never stored. The conversion's result; ERROR when the vehicle
    // refuses. The defaults refuse.
    virtual MAV_MISSION_RESULT guided_request(const mavlink_mission_item_int_t &item)
    {
        (void)item;
        return MAV_MISSION_ERROR;
    }
    virtual MAV_MISSION_RESULT change_alt_request(const mavlink_mission_item_int_t &item)
    {
        (void)item;
        return MAV_MISSION_ERROR;
    }
};
