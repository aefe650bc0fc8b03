// Rally point <-> MAVLink item. See HK_RallyItem.hpp.

#include "vehicle/rally/HK_RallyItem.hpp"

#include "core/common/Location.hpp"
#include "gcs/GCS_MAVLINK.hpp"

namespace {

constexpr int32_t MAX_LAT_E7 = 900000000;  // 90 degrees
// Both limits are in the item's unit of 1e-7 degree, and 1800000000 still fits a signed 32-bit
// integer.
constexpr int32_t MAX_LNG_E7 = 1800000000; // 180 degrees

} // namespace

#include <cmath>

// The frame is settled before the first field is written, so a point that is refused leaves the
// item unchanged.
MAV_MISSION_RESULT HK_RallyItem::to_item(const RallyLocation &point,
                                         mavlink_mission_item_int_t &item)
{
    uint8_t frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    if ((point.flags & FLAG_FRAME_VALID) != 0) {
        // Two bits give four values; the one without an item frame takes the default branch.
        switch (Location::AltFrame((point.flags >> FRAME_SHIFT) & 0x03U)) {
        case Location::AltFrame::ABSOLUTE:
            frame = MAV_FRAME_GLOBAL;
            break;
        case Location::AltFrame::ABOVE_HOME:
            frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
            break;
        case Location::AltFrame::ABOVE_TERRAIN:
            frame = MAV_FRAME_GLOBAL_TERRAIN_ALT;
            break;
        default:
            return MAV_MISSION_ERROR;
        }
    }
    item.command = CMD_NAV_RALLY_POINT;
    item.frame = frame;
    item.x = point.lat;
    item.y = point.lng;
    item.z = float(point.alt);
    item.autocontinue = 1; // as ground stations write rally points
    return MAV_MISSION_ACCEPTED;
}

// All checks run on the item before point is assigned, which is what lets a caller keep its old
// value on failure.
MAV_MISSION_RESULT HK_RallyItem::from_item(const mavlink_mission_item_int_t &item,
                                           RallyLocation &point)
{
    if (item.command != CMD_NAV_RALLY_POINT) {
        return MAV_MISSION_UNSUPPORTED;
    }
    // Compared as integers: in single precision 900000001 rounds to 90
    // degrees exactly and would pass.
    if (item.x < -MAX_LAT_E7 || item.x > MAX_LAT_E7) {
        return MAV_MISSION_INVALID_PARAM5_X;
    }
    if (item.y < -MAX_LNG_E7 || item.y > MAX_LNG_E7) {
        return MAV_MISSION_INVALID_PARAM6_Y;
    }
    // NaN fails both comparisons.
    if (!(item.z >= -32768.0f && item.z <= 32767.0f)) {
        return MAV_MISSION_INVALID_PARAM7;
    }
    Location::AltFrame frame;
    if (!GCS_MAVLINK::alt_frame_from_mav_frame(item.frame, frame)) {
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    // Clears break_alt and land_dir, which the item has no field for here.
    point = RallyLocation{};
    point.lat = item.x;
    point.lng = item.y;
    // Halves round away from zero, so 12.5 becomes 13 and -12.5 becomes -13. The limits checked
    // above are whole numbers, so rounding cannot carry the value out of the 16-bit range.
    const float alt_m = roundf(item.z);
    point.alt = int16_t(alt_m);
    // A frame value of 1 gives 4 | 8 = 12, which rally_location_to_location decodes with the same
    // shift and mask.
    point.flags = uint8_t(FLAG_FRAME_VALID | (uint8_t(frame) << FRAME_SHIFT));
    return MAV_MISSION_ACCEPTED;
}
