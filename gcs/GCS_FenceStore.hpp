#pragma once
// GCS_FenceStore: what the fence transfer needs from the vehicle's fence
// (which sits above the link). The fence is one list of items: the return
// point, polygon vertices (each carrying its polygon's vertex count) and
// circles; an upload replaces the whole list at once. The vehicle adapts
// its fence store and hands the adapter to the front end
// (GCS::set_fence_store) at start-up; without one no fence transfer exists
// and every fence request is refused as unsupported. Main thread.

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class GCS_MAVLINK;

// One stored fence item.
struct GCS_FenceItem {
    enum class Type : uint8_t {
        END_OF_STORAGE = 0,
        POLYGON_INCLUSION = 1, // vertex of an inclusion polygon
        POLYGON_EXCLUSION = 2, // vertex of an exclusion polygon
        CIRCLE_INCLUSION = 3,
        CIRCLE_EXCLUSION = 4,
        RETURN_POINT = 5,
    };
    Type type = Type::END_OF_STORAGE;
    int32_t lat = 0;          // 1e-7 degree
    int32_t lng = 0;          // 1e-7 degree
    uint8_t vertex_count = 0; // polygon vertices
    float radius_m = 0.0f;    // circles
};

class GCS_FenceStore {
public:
    virtual ~GCS_FenceStore() = default;

    // Item i of the stored list; false when it cannot be read.
    virtual bool get_item(uint16_t i, GCS_FenceItem &item) const = 0;
    // Replaces the stored list with count items (borrowed for the call);
    // false when the store refuses them (nothing changes then).
    virtual bool write_fence(const GCS_FenceItem *items, uint16_t count) = 0;
    // Items the storage holds.
    virtual uint16_t max_items() const = 0;
    // Items stored now.
    virtual uint16_t num_stored_items() const = 0;
    // The older fence messages (FENCE_POINT, FENCE_FETCH_POINT) from link.
    virtual void handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg) = 0;
};
