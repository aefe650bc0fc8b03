#pragma once
// HK_OADatabase: short-lived obstacles near the vehicle, for the
// BendyRuler planner and for ground stations (ADSB_VEHICLE messages).
//
// Producers push items into a queue (queue_push); the "avoidance" thread
// moves them into the database (process_queue), merging an item with a
// stored one it overlaps, and removes items older than OA_DB_EXPIRE
// (update). No component of this build produces items, so in the firmware
// the database stays empty; queue_push is the producer side the tests use.
//
// Locks: the queue has one (producers and the consumer); the item array
// has one, held by the "avoidance" thread while it changes the array and
// taken without waiting by the ground-station sender, which sends nothing
// while the array is busy.
//
// Memory: OA_DB_SIZE items and OA_DB_QUEUE_SIZE queue slots, allocated
// once by init().

#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/ObjectBuffer.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "vehicle/pathplanner/HK_OAServices.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

class HK_OADatabase {
public:
    enum class OA_DbItemImportance : uint8_t { Low = 0, Normal = 1, High = 2 };

    struct OA_DbItem {
        Vector3<float> pos; // m north, east, up of the origin
        uint32_t timestamp_ms;
        float radius;        // m
        uint8_t send_to_gcs; // one bit per MAVLink channel still to be told
        OA_DbItemImportance importance;
    };

    // The side of a ground-station link the sender talks to.
    class AdsbLink {
    public:
        // Room for one ADSB_VEHICLE (38 payload bytes plus framing); a link
        // without room raises its own out-of-space report.
        virtual bool has_room_for_adsb() = 0;
        virtual void send_adsb(const mavlink_adsb_vehicle_t &msg) = 0;

    protected:
        ~AdsbLink() = default;
    };

    static constexpr uint8_t MAX_CHANNELS = 8;
    static constexpr uint16_t PROCESS_MAX_ITEMS = 100;
    static constexpr uint32_t REFRESH_MIN_MS = 500;
    static constexpr uint8_t SEVERITY_INFO = 6;
    static constexpr uint8_t EMITTER_TYPE = 255;

    // services: borrowed, outlives the database. One database per system:
    // a second one stops the system.
    explicit HK_OADatabase(HK_OAServices &services);
    ~HK_OADatabase();
    HK_OADatabase(const HK_OADatabase &) = delete;
    HK_OADatabase &operator=(const HK_OADatabase &) = delete;
    static HK_OADatabase *get_singleton() { return _singleton; }

    // Allocates the database and the queue (init only). Sends "DB init
    // failed . Sizes queue:%u, db:%u" at severity 6 and keeps neither when
    // either cannot be had.
    void init();
    bool healthy() const { return _database != nullptr && _queue != nullptr; }

    // Any thread: queues an item for the database; false when the queue is
    // missing or full. Its send flags are worked out when it is taken in.
    bool queue_push(const Vector3<float> &pos_m, uint32_t timestamp_ms, float radius_m,
                    OA_DbItemImportance importance = OA_DbItemImportance::Normal);
    // "avoidance" thread: takes in up to 100 queued items; true when more
    // whole items are waiting.
    bool process_queue();
    // "avoidance" thread: process_queue, then removes expired items.
    void update();

    // Main thread: sends the items the link has not been told about yet
    // (and removal notices), at most one per interval_ms since the last
    // call on this channel. Sends nothing while the array is busy.
    void send_adsb_vehicle(AdsbLink &link, uint8_t chan, uint32_t interval_ms,
                           const HK_OAContext &ctx);

    // "avoidance" thread (the only writer): the stored items.
    uint16_t database_count() const { return _database_count; }
    const OA_DbItem &get_item(uint16_t i) const { return _database[i]; }
    float beam_width_tan() const { return _beam_width_tan; }

    // Parameters.
    HK_Int16 _database_size_param;    // SIZE, items, default 100
    HK_Int8 _database_expiry_seconds; // EXPIRE, s, default 10 (<= 0 never)
    HK_Int16 _queue_size_param;       // QUEUE_SIZE, items, default 80
    HK_Int8 _output_level;            // OUTPUT, default 1
    HK_Float _beam_width;             // BEAM_WIDTH, deg, default 5
    HK_Float _radius_min;             // RADIUS_MIN, m, default 0.01
    HK_Float _dist_max;               // DIST_MAX, m, default 0
    HK_Float _min_alt;                // ALT_MIN, m, default 0 (hidden)
    static const HK_Param::GroupInfo var_info[];

private:
    uint8_t get_send_to_gcs_flags(OA_DbItemImportance importance) const;
    bool is_close_to_item_in_database(const OA_DbItem &item, uint16_t &index) const;
    void database_item_add(const OA_DbItem &item);
    void database_item_refresh(uint16_t index, uint32_t timestamp_ms, float radius);
    void database_item_remove(uint16_t index);
    void database_items_remove_all_expired();
    bool send_item(AdsbLink &link, uint16_t index, const HK_OAContext &ctx);
    bool send_removal(AdsbLink &link, uint16_t index);

    static HK_OADatabase *_singleton;

    HK_OAServices &_services;
    HK_HAL::Semaphore *_queue_sem = nullptr;
    HK_HAL::Semaphore *_database_sem = nullptr;
    ObjectBuffer<OA_DbItem> *_queue = nullptr;
    OA_DbItem *_database = nullptr;
    uint16_t _database_size = 0;
    uint16_t _database_count = 0;
    float _beam_width_tan = 0.0f;

    uint16_t _send_next_index[MAX_CHANNELS] = {};
    uint16_t _highest_index_sent[MAX_CHANNELS] = {};
    uint32_t _last_send_ms[MAX_CHANNELS] = {};
};
