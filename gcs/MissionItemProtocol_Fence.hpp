#pragma once
// MissionItemProtocol_Fence: the fence list (type 1) over the vehicle's
// fence store. An upload collects every item in a buffer (allocated for
// the upload, freed at its end) and writes the whole list at once when it
// completes; a partial update reads the items it did not replace back
// from the store first, so the store always gets a whole list.

#include "gcs/GCS_FenceStore.hpp"
#include "gcs/MissionItemProtocol.hpp"

class MissionItemProtocol_Fence : public MissionItemProtocol {
public:
    // Fence commands.
    static constexpr uint16_t CMD_FENCE_RETURN_POINT = 5000;
    static constexpr uint16_t CMD_FENCE_POLYGON_VERTEX_INCLUSION = 5001;
    static constexpr uint16_t CMD_FENCE_POLYGON_VERTEX_EXCLUSION = 5002;
    static constexpr uint16_t CMD_FENCE_CIRCLE_INCLUSION = 5003;
    static constexpr uint16_t CMD_FENCE_CIRCLE_EXCLUSION = 5004;

    // store: borrowed, outlives this object.
    explicit MissionItemProtocol_Fence(GCS_FenceStore &store) : _store(store) {}
    ~MissionItemProtocol_Fence() override { free_upload_resources(); }

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_FENCE; }
    uint8_t next_item_hk_message_id() const override;
    // During an upload the upload's count, else the stored count.
    uint16_t item_count() const override;
    uint16_t max_items() const override { return _store.max_items(); }

    // Item conversions: a stored item as a MISSION_ITEM_INT (ERROR for an
    // item of no known kind), and an item as a fence item (frames 0, 3, 5,
    // 6, 10, 11; commands 5000-5004).
    static MAV_MISSION_RESULT fence_item_to_item_int(const GCS_FenceItem &in,
                                                     mavlink_mission_item_int_t &out);
    static MAV_MISSION_RESULT item_int_to_fence_item(const mavlink_mission_item_int_t &in,
                                                     GCS_FenceItem &out);

protected:
    // Writes an empty fence.
    bool clear_all_items() override { return _store.write_fence(nullptr, 0); }
    void truncate(const mavlink_mission_count_t &packet) override { (void)packet; }
    MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                const mavlink_mission_request_int_t &request,
                                mavlink_mission_item_int_t &item) override;
    MAV_MISSION_RESULT allocate_receive_resources(uint16_t count) override;
    MAV_MISSION_RESULT allocate_update_resources() override;
    void free_upload_resources() override;
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override;
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override
    {
        return replace_item(item);
    }
    MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) override;
    void timeout() const override;

private:
    GCS_FenceStore &_store;
    GCS_FenceItem *_new_items = nullptr; // the upload's buffer
    uint16_t _new_items_count = 0;
    uint8_t *_updated_mask = nullptr; // partial update: bit i = item i replaced
};
