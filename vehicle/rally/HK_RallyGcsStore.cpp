// The rally points behind the link's rally transfer. See HK_RallyGcsStore.hpp.

#include "vehicle/rally/HK_RallyGcsStore.hpp"

#include "core/logger/HK_Logger.hpp"
#include "vehicle/rally/HK_RallyItem.hpp"

// A sequence above 255 is refused before narrowing. An altitude frame that no item can express
// comes back as to_item's own error, and the item's sequence is not set here.
MAV_MISSION_RESULT HK_RallyGcsStore::get_item(uint16_t seq, mavlink_mission_item_int_t &item) const
{
    RallyLocation point;
    if (seq > 255 || !_rally.get_rally_point_with_index(uint8_t(seq), point)) {
        return MAV_MISSION_INVALID_SEQUENCE;
    }
    return HK_RallyItem::to_item(point, item);
}

// Conversion comes first, so a rejected item leaves the stored point alone. The sequence must name
// an existing point: with 3 stored, 0 to 2 can be replaced and 3 gives MAV_MISSION_ERROR.
MAV_MISSION_RESULT HK_RallyGcsStore::replace_item(const mavlink_mission_item_int_t &item)
{
    RallyLocation point;
    const MAV_MISSION_RESULT result = HK_RallyItem::from_item(item, point);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    if (item.seq > 255 || !_rally.set_rally_point_with_index(uint8_t(item.seq), point)) {
        return MAV_MISSION_ERROR;
    }
    return MAV_MISSION_ACCEPTED;
}

// item.seq is not consulted; the point goes to the end of the list, whatever number it carries.
MAV_MISSION_RESULT HK_RallyGcsStore::append_item(const mavlink_mission_item_int_t &item)
{
    RallyLocation point;
    const MAV_MISSION_RESULT result = HK_RallyItem::from_item(item, point);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    return _rally.append(point) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

bool HK_RallyGcsStore::get_point(uint8_t i, mavlink_rally_point_t &p) const
{
    RallyLocation point;
    if (!_rally.get_rally_point_with_index(i, point)) {
        return false;
    }
    // Copied field by field without HK_RallyItem, so break_alt, land_dir and the raw flags
    // survive, which an item cannot carry. The index and count of the message are not set here.
    p.lat = point.lat;
    p.lng = point.lng;
    p.alt = point.alt;
    p.break_alt = point.break_alt;
    p.land_dir = point.land_dir;
    p.flags = point.flags;
    return true;
}

bool HK_RallyGcsStore::set_point(const mavlink_rally_point_t &p)
{
    RallyLocation point{};
    point.lat = p.lat;
    point.lng = p.lng;
    point.alt = p.alt;
    point.break_alt = p.break_alt;
    point.land_dir = p.land_dir;
    point.flags = p.flags;
    // The store checks the index against the total, so this overwrites a point but cannot add one.
    return _rally.set_rally_point_with_index(p.idx, point);
}

void HK_RallyGcsStore::log_points()
{
    if (HK_Logger *logger = HK::logger()) {
        logger->Write_Rally();
    }
}
