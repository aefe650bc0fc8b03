#pragma once
// HK_RallyItem: a stored rally point as the MAVLink item the ground
// stations exchange (NAV_RALLY_POINT, MISSION_ITEM_INT) and back. Used by
// the rally transfer of the ground-station link and by anything else that
// reads or writes rally points as items. Stateless; any thread.
//
// Item fields: x, y latitude and longitude (1e-7 degree), z the altitude
// in m, frame by the point's altitude frame: 0 absolute, 3 above home, 10
// above terrain; a point without a valid frame flag is above home (3).

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "vehicle/rally/HK_Rally.hpp"

class HK_RallyItem {
public:
    static constexpr uint16_t CMD_NAV_RALLY_POINT = 5100;
    // Bit 2 of the flags: bits 3-4 hold the altitude frame.
    static constexpr uint8_t FLAG_FRAME_VALID = 1U << 2;
    static constexpr uint8_t FRAME_SHIFT = 3;

    // The point as an item (fields above, autocontinue 1; seq, targets and
    // type left 0).
    // ERROR for a point above the estimator's origin: no item frame says
    // that.
    static MAV_MISSION_RESULT to_item(const RallyLocation &point, mavlink_mission_item_int_t &item);
    // The item as a point, frame flag set; altitude z rounded to whole
    // metres. Checked in order: command 5100 (else UNSUPPORTED), latitude
    // (INVALID_PARAM5_X), longitude (INVALID_PARAM6_Y), z within
    // -32768..32767 m (INVALID_PARAM7), frame 0/5 absolute, 3/6 above home,
    // 10/11 above terrain (else UNSUPPORTED_FRAME). point is untouched on
    // failure.
    static MAV_MISSION_RESULT from_item(const mavlink_mission_item_int_t &item,
                                        RallyLocation &point);
};
