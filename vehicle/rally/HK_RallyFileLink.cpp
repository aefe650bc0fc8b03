// The rally points behind "@MISSION/rally.dat". See HK_RallyFileLink.hpp.

#include "vehicle/rally/HK_RallyFileLink.hpp"

#include "vehicle/rally/HK_RallyItem.hpp"

bool HK_RallyFileLink::get_item(uint16_t index, mavlink_mission_item_int_t &item)
{
    // The index is tested before it is narrowed, since 256 would otherwise become 0 and return the
    // first point.
    RallyLocation point;
    if (index > 255 || !_rally.get_rally_point_with_index(uint8_t(index), point)) {
        return false;
    }
    if (HK_RallyItem::to_item(point, item) != MAV_MISSION_ACCEPTED) {
        return false;
    }
    // to_item does not set the sequence or the mission type, so they are filled in here.
    item.seq = index;
    item.mission_type = MISSION_TYPE_RALLY;
    return true;
}

bool HK_RallyFileLink::apply_upload(const Items &items, bool partial, uint16_t start)
{
    (void)start;
    if (partial || items.count > _rally.get_rally_max()) {
        return false;
    }
    // Every item converts before the first point is removed.
    for (uint16_t i = 0; i < items.count; i++) {
        mavlink_mission_item_int_t item;
        items.get(i, item);
        RallyLocation point;
        // This pass only tests the conversion; the point is discarded and made again below.
        if (HK_RallyItem::from_item(item, point) != MAV_MISSION_ACCEPTED) {
            return false;
        }
    }
    // From here the old list is gone. Emptying it makes append start at index 0, so the points
    // keep the order of the items. A write refused later leaves the points appended so far.
    _rally.truncate(0);
    for (uint16_t i = 0; i < items.count; i++) {
        mavlink_mission_item_int_t item;
        items.get(i, item);
        RallyLocation point;
        (void)HK_RallyItem::from_item(item, point);
        if (!_rally.append(point)) {
            return false; // storage refused a write it had room for
        }
    }
    return true;
}
