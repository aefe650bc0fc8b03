#pragma once
// QV_FenceFileLink: the stored fences as the "@MISSION/fence.dat" file back
// end sees them. Items travel as MISSION_ITEM_INT with the fence commands
// 5000-5004, converted exactly as the item transfer converts them, and
// reach the store through the same fence store (QV_FenceGcsStore), so the
// loader validates an upload whole and the old fences stay when it is
// refused. The fence list is replaced as a whole: a partial upload is
// refused.
//
// Calling context: the file-transfer thread. The store's calls hold its
// lock, which the vehicle's own uses of the store (the 10 Hz update, the
// item transfer, the older protocol) hold too; an upload holds it from
// the first conversion to the write.
#include "filesystem/HK_MissionFileOwner.hpp"
#include "vehicle/fence/QV_FenceGcsStore.hpp"

class QV_FenceFileLink : public HK_MissionFileOwner {
public:
    // store: borrowed, outlives the link.
    explicit QV_FenceFileLink(QV_FenceGcsStore &store) : _store(store) {}

    uint16_t item_count() override;
    uint16_t capacity() override;
    bool get_item(uint16_t index, mavlink_mission_item_int_t &item) override;
    bool apply_upload(const Items &items, bool partial, uint16_t start) override;

private:
    QV_FenceGcsStore &_store;
    // The upload in the store's terms: static, so the file thread's stack
    // stays small (one writer at a time: the store's lock).
    static GCS_FenceItem _items[QV_FenceGcsStore::MAX_UPLOAD_ITEMS];
};
