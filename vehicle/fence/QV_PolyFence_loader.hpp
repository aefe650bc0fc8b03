#pragma once
// QV_PolyFence_loader: the stored geofences (inclusion and exclusion
// polygons, inclusion and exclusion circles, one return point) in the fence
// storage area, their index, and their copy in memory as north-east offsets
// from the estimate's origin for the breach test, avoidance and path
// planning.
//
// Storage (the fence area, 416 bytes on this board, little-endian): bytes
// 0-3 the header EB 00 00 00; from byte 4 records one after another, each
// opening with its QV_PolyFenceType byte: a circle (type, lat, lng int32,
// radius: float m for 92/93, uint32 m for 94/96), the return point (type,
// lat, lng), a polygon (type, vertex count uint8, lat/lng pairs) and the
// end-of-storage record 99. Positions are int32 in 1e-7 degree.
//
// Writers: write_fence (the item transfer of the ground-station link and
// the fence file) and the older point-by-point FENCE_POINT protocol
// (handle_msg). FENCE_TOTAL (shared with QV_Fence) is kept at
// s + 2 for s = circles + vertices when s >= 3, else 0; older ground
// stations read it as their point count. Only an outside change of it to 0
// clears the store: the loader's own saves are remembered as seen.
//
// Memory: the index and the loaded fences are fixed tables sized for the
// fence area of this board (MAX_AREA_BYTES); a larger area is used only up
// to that size. Nothing is allocated after start-up.
//
// Context: main thread; the loaded tables are replaced only while holding
// the loader's semaphore (taken without waiting), which readers in other
// threads hold while they read.

#include "core/common/Location.hpp"
#include "core/math/Vector2.hpp"
#include "core/param/HK_ParamT.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "storage/StorageManager.hpp"
#include "vehicle/fence/QV_FenceServices.hpp"
#include "vehicle/fence/QV_PolyFenceItem.hpp"

#include <cstdint>

namespace HK_HAL {
class Semaphore;
}
class GCS_MAVLINK;

// The side of a ground-station link the older fence protocol talks to.
class QV_FenceLink {
public:
    // A status text to this link only.
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // Sends FENCE_POINT to the requester; false when the link had no room.
    virtual bool send_fence_point(uint8_t target_system, uint8_t target_component, uint8_t idx,
                                  uint8_t count, float lat_deg, float lng_deg) = 0;

protected:
    ~QV_FenceLink() = default;
};

class QV_PolyFence_loader {
public:
    // The fence area this board's tables are sized for, bytes.
    static constexpr uint16_t MAX_AREA_BYTES = 416;
    static constexpr uint8_t HEADER_MAGIC = 235;
    static constexpr uint16_t HEADER_BYTES = 4;
    static constexpr uint8_t CIRCLE_BYTES = 13;
    static constexpr uint8_t RETURN_POINT_BYTES = 9;
    static constexpr uint8_t POLYGON_HEADER_BYTES = 2;
    static constexpr uint8_t VERTEX_BYTES = 8;
    // Smallest radius accepted for a circle, m.
    static constexpr float MIN_RADIUS_M = 1.1920929e-7f;
    // Table capacities the area can need: the smallest records are a
    // 13-byte circle (plus one 9-byte return point) and a 26-byte triangle.
    static constexpr uint16_t MAX_RECORDS =
        1 + (MAX_AREA_BYTES - HEADER_BYTES - 1 - RETURN_POINT_BYTES) / CIRCLE_BYTES;
    static constexpr uint16_t MAX_VERTICES =
        (MAX_AREA_BYTES - HEADER_BYTES - 1 - POLYGON_HEADER_BYTES) / VERTEX_BYTES + 1;
    static constexpr uint16_t MAX_POLYGONS =
        (MAX_AREA_BYTES - HEADER_BYTES - 1) / (POLYGON_HEADER_BYTES + 3 * VERTEX_BYTES);

    // total: FENCE_TOTAL, options: FENCE_OPTIONS (both borrowed, owned by
    // QV_Fence and outliving the loader). services: borrowed, outlives it.
    QV_PolyFence_loader(HK_Int8 &total, const HK_Int16 &options, QV_FenceServices &services);
    QV_PolyFence_loader(const QV_PolyFence_loader &) = delete;
    QV_PolyFence_loader &operator=(const QV_PolyFence_loader &) = delete;

    // The semaphore guarding the loaded tables (borrowed); without one the
    // loader takes no lock. Set once at start-up.
    void set_semaphore(HK_HAL::Semaphore *sem) { _sem = sem; }

    // Indexes the store (formatting an unformatted one) and remembers
    // FENCE_TOTAL. Once, at the end of the vehicle's start-up.
    void init();
    // 10 Hz: an outside change of FENCE_TOTAL to 0 while records exist
    // clears the store; then loads the fences when they are not loaded.
    void update();
    // Loads the indexed records as offsets from the origin. True when the
    // fences are loaded; false without index, origin or the semaphore
    // (tried again on the next call) or on a bad record (until the store
    // changes).
    bool load_from_eeprom();
    bool loaded() const { return _load_time_ms != 0; }
    uint32_t load_time_ms() const { return _load_time_ms; }

    // Whether the current position (false without one) or loc lies outside
    // the loaded fences: inside an exclusion polygon or circle, or outside
    // the inclusion fences (any of them; all of them with FENCE_OPTIONS bit
    // 1). False while nothing is loaded.
    bool breached() const;
    bool breached(const Location &loc) const;

    // Loaded fences, vertices and centres in cm north-east of the origin.
    // Null and count 0, or false, when i is out of range.
    uint8_t num_inclusion_polygons() const { return _num_inclusion_polygons; }
    uint8_t num_exclusion_polygons() const { return _num_exclusion_polygons; }
    uint8_t num_inclusion_circles() const { return _num_inclusion_circles; }
    uint8_t num_exclusion_circles() const { return _num_exclusion_circles; }
    const Vector2<float> *get_inclusion_polygon(uint8_t i, uint8_t &count) const;
    const Vector2<float> *get_exclusion_polygon(uint8_t i, uint8_t &count) const;
    bool get_inclusion_circle(uint8_t i, Vector2<float> &centre_cm, float &radius_m) const;
    bool get_exclusion_circle(uint8_t i, Vector2<float> &centre_cm, float &radius_m) const;
    // False when a loaded inclusion circle's radius is below margin_m.
    bool check_inclusion_circle_margin(float margin_m) const;
    // True when anything (polygon or circle) is loaded.
    bool has_fences() const
    {
        return _num_inclusion_polygons + _num_exclusion_polygons + _num_inclusion_circles +
                   _num_exclusion_circles >
               0;
    }

    // Items the store can be asked for (area / 8, at most 255): 52 here.
    uint16_t max_items() const;
    // Items stored (circles and the return point one each, polygons one
    // per vertex); 0 when the store cannot be indexed.
    uint16_t num_stored_items();
    // Item seq of the stored fences, integer-radius circles reported as 92
    // or 93. False for seq past the end or an unreadable record.
    bool get_item(uint16_t seq, QV_PolyFenceItem &item);
    // Replaces the stored fences with count items after validating them
    // (texts above). True when written, logged and FENCE_TOTAL saved; on
    // failure the old fences stay.
    bool write_fence(const QV_PolyFenceItem *items, uint16_t count);
    // The return point, or the centre of the first inclusion polygon's
    // bounding box. False when neither exists.
    bool get_return_point(Location &loc);

    // The older point-by-point protocol: FENCE_POINT (160) and
    // FENCE_FETCH_POINT (161); other messages are ignored.
    void handle_msg(QV_FenceLink &link, const mavlink_message_t &msg);
    void handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg);

    bool formatted() const;
    // Writes the header and an end record; forgets the index.
    bool format();
    // True when storage holds at most one return point and one inclusion
    // polygon (or cannot be indexed).
    bool contains_compatible_fence();

    // Bytes write_fence needs for these items (header and end included).
    static uint32_t storage_bytes_needed(const QV_PolyFenceItem *items, uint16_t count);
    // FENCE_TOTAL for these items.
    static int8_t total_for_items(const QV_PolyFenceItem *items, uint16_t count);

private:
    struct IndexEntry {
        QV_PolyFenceType type;
        uint16_t count;
        uint16_t offset;
    };
    struct Polygon {
        const Vector2<float> *points_cm;
        const Vector2<int32_t> *points_ll;
        uint8_t count;
    };
    struct Circle {
        Vector2<float> centre_cm;
        Vector2<int32_t> centre_ll;
        float radius_m;
    };

    bool index_eeprom();
    void void_index();
    // Walks the records; calls on_record(type, offset) for each but the
    // end. False on an unformatted or corrupt area.
    template <typename Fn> bool scan_eeprom(Fn &&on_record);
    bool validate_fence(const QV_PolyFenceItem *items, uint16_t count);
    void unload();
    bool read_latlon(uint16_t &offset, Vector2<int32_t> &ll) const;
    bool write_latlon(uint16_t &offset, int32_t lat, int32_t lng) const;
    Vector2<float> ll_to_cm(const Location &origin, const Vector2<int32_t> &ll) const;
    bool find_index_for_seq(uint16_t seq, const IndexEntry *&entry, uint16_t &in_entry);
    const IndexEntry *find_first_of(QV_PolyFenceType type) const;
    uint16_t area_bytes() const;
    void save_total(int8_t value);
    // The older protocol's two halves.
    void handle_fetch_point(QV_FenceLink &link, const mavlink_message_t &msg);
    void handle_fence_point(QV_FenceLink &link, const mavlink_message_t &msg);
    bool legacy_write_return_point(int32_t lat, int32_t lng);
    bool legacy_write_vertex(uint8_t vertex, uint8_t total, int32_t lat, int32_t lng);
    bool legacy_close_polygon(uint8_t vertex_count);
    // Gives the polygon at entry new_count vertices, moving the records
    // after it (and the end record) along.
    bool resize_polygon(const IndexEntry &entry, uint8_t new_count);
    bool move_bytes(uint16_t dst, uint16_t src, uint16_t n) const;
    void text(uint8_t severity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    HK_Int8 &_total;
    const HK_Int16 &_options;
    QV_FenceServices &_services;
    HK_HAL::Semaphore *_sem = nullptr;
    StorageAccess _storage{StorageManager::StorageFence};

    // Index.
    IndexEntry _index[MAX_RECORDS];
    uint16_t _num_records = 0;
    uint16_t _num_items = 0;
    uint16_t _end_offset = 0;
    bool _index_attempted = false;
    bool _indexed = false;

    // Loaded fences.
    Vector2<float> _points_cm[MAX_VERTICES];
    Vector2<int32_t> _points_ll[MAX_VERTICES];
    Polygon _inclusion_polygons[MAX_POLYGONS];
    Polygon _exclusion_polygons[MAX_POLYGONS];
    Circle _inclusion_circles[MAX_RECORDS];
    Circle _exclusion_circles[MAX_RECORDS];
    uint8_t _num_inclusion_polygons = 0;
    uint8_t _num_exclusion_polygons = 0;
    uint8_t _num_inclusion_circles = 0;
    uint8_t _num_exclusion_circles = 0;
    bool _have_return_point = false;
    Vector2<int32_t> _return_point_ll;
    Vector2<float> _return_point_cm;

    int8_t _last_total = 0;
    bool _load_attempted = false;
    bool _load_ok = false;
    uint32_t _load_time_ms = 0;
};
