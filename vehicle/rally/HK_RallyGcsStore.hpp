#pragma once
// HK_RallyGcsStore: the vehicle's rally points as the ground-station
// link's rally store (GCS_RallyStore), converting with HK_RallyItem. Made
// by the vehicle beside its HK_Rally and handed to the front end at
// start-up. Main thread.

#include "gcs/GCS_RallyStore.hpp"
#include "vehicle/rally/HK_Rally.hpp"

class HK_RallyGcsStore : public GCS_RallyStore {
public:
    // rally: borrowed, outlives this adapter.
    explicit HK_RallyGcsStore(HK_Rally &rally) : _rally(rally) {}

    uint16_t count() const override { return _rally.get_rally_total(); }
    uint16_t max_items() const override { return _rally.get_rally_max(); }
    MAV_MISSION_RESULT get_item(uint16_t seq, mavlink_mission_item_int_t &item) const override;
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &item) override;
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &item) override;
    bool get_point(uint8_t i, mavlink_rally_point_t &p) const override;
    bool set_point(const mavlink_rally_point_t &p) override;
    void truncate(uint16_t n) override { _rally.truncate(uint8_t(n > 255 ? 255 : n)); }
    void log_points() override;

private:
    HK_Rally &_rally;
};
