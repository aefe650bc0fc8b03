#pragma once
// QV_FenceGcsStore: the stored geofences as the ground-station link's fence
// store (GCS_FenceStore): the link's item kinds to and from the loader's
// record types (circles stored with a whole-metre radius read back as
// ordinary circles), the whole-list write, the item counts and the older
// point protocol. Made by the vehicle beside its fence and handed to the
// front end at start-up. Main thread.

#include "gcs/GCS_FenceStore.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

class QV_FenceGcsStore final : public GCS_FenceStore {
public:
    // loader: borrowed, outlives this adapter.
    explicit QV_FenceGcsStore(QV_PolyFence_loader &loader) : _loader(loader) {}

    bool get_item(uint16_t i, GCS_FenceItem &item) const override;
    // Refuses more items than the storage could ever hold, and items of no
    // fence kind, before the loader sees them.
    bool write_fence(const GCS_FenceItem *items, uint16_t count) override;
    uint16_t max_items() const override { return _loader.max_items(); }
    uint16_t num_stored_items() const override { return _loader.num_stored_items(); }
    void handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) override
    {
        _loader.handle_msg(link, msg);
    }

    // Most items one upload can carry (the storage's 416 bytes hold 52).
    static constexpr uint16_t MAX_UPLOAD_ITEMS = 64;

private:
    QV_PolyFence_loader &_loader;
    // The upload in the loader's terms: static, so the main stack stays
    // small (one writer: the main thread).
    static QV_PolyFenceItem _converted[MAX_UPLOAD_ITEMS];
};
