#pragma once
// HK_Rally: the stored rally points, alternative places for the return
// mode to drive to, and the choice of the best return location (the
// nearest usable rally point, or home).
//
// Points live in the rally storage area as packed 15-byte records with no
// header (point i at byte 15 i): 30 points in this board's 450 bytes.
// RALLY_TOTAL says how many are stored; a point at latitude and longitude
// 0,0 reads as absent. Ground stations read and write them through the
// rally transfer of the ground-station link; every write is logged (RALY).
//
// One object, a member of the vehicle (group RALLY_); main thread only.

#include "core/common/Location.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "storage/StorageManager.hpp"

#include <cstdint>

class HK_Logger;

struct __attribute__((packed)) RallyLocation {
    int32_t lat;       // 1e-7 degree
    int32_t lng;       // 1e-7 degree
    int16_t alt;       // m, in the frame of the flags
    int16_t break_alt; // m; kept and transferred
    uint16_t land_dir; // kept and transferred
    uint8_t flags;     // bit 2: frame bits valid; bits 3-4: Location::AltFrame
};
static_assert(sizeof(RallyLocation) == 15, "the stored rally record is 15 bytes");

class HK_Rally {
public:
    explicit HK_Rally(HK_Logger *logger = nullptr);
    virtual ~HK_Rally() = default;
    HK_Rally(const HK_Rally &) = delete;
    HK_Rally &operator=(const HK_Rally &) = delete;

    static HK_Rally *get_singleton() { return _singleton; }

    // Points that fit the storage area (area / 15 below 3840 bytes, else
    // 255).
    uint8_t get_rally_max() const;
    // RALLY_TOTAL, with a negative value counting as 0.
    uint8_t get_rally_total() const;

    // False for an index at or beyond RALLY_TOTAL or the capacity, an
    // unreadable record, or a point at 0,0.
    bool get_rally_point_with_index(uint8_t i, RallyLocation &ret) const;
    // False beyond RALLY_TOTAL or the capacity; writes, stamps the change
    // time and logs RALY.
    bool set_rally_point_with_index(uint8_t i, const RallyLocation &point);
    // RALLY_TOTAL + 1 and the point at the old total; the total is set
    // back when the write fails (a full area).
    bool append(const RallyLocation &point);
    // RALLY_TOTAL = n when n is not above it.
    void truncate(uint8_t n);

    // The point as a Location: its altitude (m → cm) in the flags' frame
    // when bit 2 is set, else above home.
    static Location rally_location_to_location(const RallyLocation &point);
    // The first of the nearest usable points; true when one is within
    // RALLY_LIMIT_KM (or the limit is 0 or less).
    bool find_nearest_rally_point(const Location &current, RallyLocation &ret) const;
    // Home (altitude home_alt_cm, absolute) unless a usable point is
    // strictly nearer (always with RALLY_INCL_HOME 0).
    Location calc_best_rally_or_home_location(const Location &current, int32_t home_alt_cm) const;

    // Whether a point may be used (the vehicle's fence); true here.
    virtual bool is_valid(const Location &rally_point) const
    {
        (void)rally_point;
        return true;
    }

    // The estimate's home; false while it has none.
    virtual bool get_home(Location &home) const;

    uint32_t last_change_time_ms() const { return _last_change_time_ms; }
    void set_logger(HK_Logger *logger) { _logger = logger; }

    // The whole RALY record of point i for a log's start (0 when there is
    // no such point); buf holds at least RALY_RECORD_LEN bytes.
    uint16_t pack_record(uint8_t i, uint8_t *buf, uint16_t buf_len) const;

    HK_Int8 _rally_point_total_count; // RALLY_TOTAL, default 0
    HK_Float _rally_limit_km;         // RALLY_LIMIT_KM, default 0.5
    HK_Int8 _rally_incl_home;         // RALLY_INCL_HOME, default 1
    static const HK_Param::GroupInfo var_info[];

    static constexpr uint16_t RECORD_SIZE = 15;

private:
    StorageAccess _storage{StorageManager::StorageRally};
    HK_Logger *_logger;
    uint32_t _last_change_time_ms = 0xFFFFFFFFu;
    static HK_Rally *_singleton;
};
