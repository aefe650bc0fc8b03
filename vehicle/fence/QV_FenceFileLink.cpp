/*
 * Converts between the store's fence items and mission items one by one, handing an upload to the
 * store only after every item has converted.
 */
#include "vehicle/fence/QV_FenceFileLink.hpp"

#include "gcs/MissionItemProtocol_Fence.hpp"

GCS_FenceItem QV_FenceFileLink::_items[QV_FenceGcsStore::MAX_UPLOAD_ITEMS];

uint16_t QV_FenceFileLink::item_count()
{
    return _store.num_stored_items();
}

uint16_t QV_FenceFileLink::capacity()
{
    return _store.max_items();
}

bool QV_FenceFileLink::get_item(uint16_t index, mavlink_mission_item_int_t &item)
{
    GCS_FenceItem stored;
    if (!_store.get_item(index, stored)) {
        return false;
    }
    // Cleared first so that fields the conversion does not set read as zero; the sequence and
    // mission type are then filled in here.
    item = mavlink_mission_item_int_t{};
    if (MissionItemProtocol_Fence::fence_item_to_item_int(stored, item) != MAV_MISSION_ACCEPTED) {
        return false;
    }
    item.seq = index;
    item.mission_type = MAV_MISSION_TYPE_FENCE;
    return true;
}

bool QV_FenceFileLink::apply_upload(const Items &items, bool partial, uint16_t start)
{
    (void)start;
    // The count limit keeps the loop inside the static array. An empty upload needs no data and
    // writes an empty list.
    if (partial || items.count > QV_FenceGcsStore::MAX_UPLOAD_ITEMS ||
        (items.count > 0 && items.data == nullptr)) {
        return false;
    }
    // Taken before the shared array is touched.
    QV_FenceGcsStore::Lock hold(_store);
    for (uint16_t i = 0; i < items.count; i++) {
        mavlink_mission_item_int_t in;
        items.get(i, in);
        if (MissionItemProtocol_Fence::item_int_to_fence_item(in, _items[i]) !=
            MAV_MISSION_ACCEPTED) {
            return false;
        }
    }
    return _store.write_fence(_items, items.count);
}
