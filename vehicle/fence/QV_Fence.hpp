#pragma once
// QV_Fence: whether the vehicle is outside its geofence. Four fence kinds
// (FENCE_TYPE bits): 1 a maximum altitude, 2 a circle of FENCE_RADIUS
// around home, 4 the stored polygons and circles of the loader it owns, 8
// a minimum altitude (the floor). It keeps which fences are breached, how
// deep, a breach count and the time of the last breach; the vehicle's
// 10 Hz fence task acts on the new breaches check() returns (FENCE_ACTION).
// It also answers the arming check, checks destinations (rally points,
// avoidance) and feeds the ground-station fence reports.
//
// Positions come from the vehicle through QV_FenceServices (relative to
// home, north-east-down). FENCE_ENABLE is changed in memory only by
// enable() (auxiliary switch, DO_FENCE_ENABLE, FENCE_AUTOENABLE 3 at arming).
//
// One object, a member of the vehicle, reached through HK::fence().
// Context: main thread.

#include "core/common/Location.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/fence/QV_FenceServices.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

#include <cstdint>

class QV_Fence {
public:
    // FENCE_TYPE bits, also the bits of the breach mask.
    static constexpr uint8_t TYPE_ALT_MAX = 1;
    static constexpr uint8_t TYPE_CIRCLE = 2;
    static constexpr uint8_t TYPE_POLYGON = 4;
    static constexpr uint8_t TYPE_ALT_MIN = 8;
    // EV record ids.
    static constexpr uint8_t EVENT_FENCE_ENABLED = 41;
    static constexpr uint8_t EVENT_FENCE_DISABLED = 42;
    static constexpr uint8_t EVENT_FLOOR_ENABLED = 80;
    static constexpr uint8_t EVENT_FLOOR_DISABLED = 81;
    // FENCE_AUTOENABLE value that enables the fence at arming and disables
    // it at disarming.
    static constexpr int8_t AUTOENABLE_ONLY_WHEN_ARMED = 3;
    // The pilot's window after taking over, ms.
    static constexpr uint32_t MANUAL_RECOVERY_MS = 10000;
    // Distance between repeated altitude and circle breaches, m.
    static constexpr float BACKUP_DISTANCE_M = 20.0f;
    // Breach count limit.
    static constexpr uint16_t BREACH_COUNT_MAX = 65500;
    // Smallest gap between FENCE_STATUS requests, ms.
    static constexpr uint32_t NOTIFY_INTERVAL_MS = 1000;

    // services: borrowed, outlives the fence. Applies the defaults.
    explicit QV_Fence(QV_FenceServices &services);
    ~QV_Fence();
    QV_Fence(const QV_Fence &) = delete;
    QV_Fence &operator=(const QV_Fence &) = delete;

    static QV_Fence *get_singleton() { return _singleton; }
    static const HK_Param::GroupInfo var_info[];

    // Parameters (FENCE_ group). Units m.
    HK_Int8 enabled_param;    // ENABLE: 0 off, 1 on (default 0)
    HK_Int8 auto_enable;      // AUTOENABLE: 3 on while armed (default 0)
    HK_Int8 type;             // TYPE: bits above (default 6)
    HK_Int8 action;           // ACTION: vehicle reaction, 0 none (default 1)
    HK_Float alt_max_m;       // ALT_MAX: above home (default 100)
    HK_Float alt_min_m;       // ALT_MIN: above home (default -10)
    HK_Float circle_radius_m; // RADIUS: around home (default 300)
    HK_Float margin_m;        // MARGIN: kept from fences by avoidance (default 2)
    HK_Int8 total;            // TOTAL: stored item count, kept by the loader (default 0)
    HK_Int8 ret_rally;        // RET_RALLY: not read by this vehicle
    HK_Int16 ret_altitude;    // RET_ALT: not read by this vehicle
    HK_Int16 options;         // OPTIONS: bit 1 inclusion fences as a union (default 1)

    // Switches the fence on or off in memory (EV 41/42 on a change). On
    // also enables the floor; off clears every breach and the floor.
    void enable(bool on);
    void enable_floor();
    void disable_floor();
    bool enabled() const { return enabled_param.get() != 0; }
    bool floor_enabled() const { return _floor_enabled; }

    // True when FENCE_TYPE selects an altitude or the circle, or selects
    // polygons and the loader holds any.
    bool present() const;
    // FENCE_TYPE when enabled or auto-enabled, else 0.
    uint8_t get_enabled_fences() const;

    // 10 Hz: the fence types newly breached in this call (see the class
    // comment); 0 while disabled, of type 0 or in a manual recovery.
    uint8_t check();
    // The deepest breach among types, m (polygons have no depth).
    float get_breach_distance(uint8_t types) const;
    uint8_t get_breaches() const { return _breached_fences; }
    uint16_t get_breach_count() const { return _breach_count; }
    uint32_t get_breach_time_ms() const { return _breach_time_ms; }
    // While breached, check() reports nothing for MANUAL_RECOVERY_MS.
    void manual_recovery_start();

    // Arming: false with fail_msg one of the constant texts of this class.
    bool pre_arm_check(const char *&fail_msg) const;
    // False when loc lies outside an enabled fence.
    bool check_destination_within_fence(const Location &loc) const;

    // SYS_STATUS geofence bits.
    bool sys_status_present() const { return present(); }
    bool sys_status_enabled() const { return present() && action.get() != 0 && enabled(); }
    bool sys_status_failed() const { return present() && _breached_fences != 0; }

    QV_PolyFence_loader &polyfence() { return _poly_loader; }
    const QV_PolyFence_loader &polyfence() const { return _poly_loader; }
    // The common 10 Hz task: the loader's update().
    void update() { _poly_loader.update(); }

private:
    bool check_alt_max();
    bool check_alt_min();
    bool check_circle();
    bool check_polygon();
    void read_position();
    void record_breach(uint8_t fence_type);
    void clear_breach(uint8_t fence_type);

    static QV_Fence *_singleton;
    QV_FenceServices &_services;

    float _alt_max_backup_m = 0.0f;
    float _alt_min_backup_m = 0.0f;
    float _circle_backup_m = 0.0f;
    float _alt_max_breach_distance_m = 0.0f;
    float _alt_min_breach_distance_m = 0.0f;
    float _circle_breach_distance_m = 0.0f;
    float _home_distance_m = 0.0f;
    float _curr_alt_m = 0.0f;
    uint8_t _breached_fences = 0;
    uint16_t _breach_count = 0;
    uint32_t _breach_time_ms = 0;
    uint32_t _last_notify_ms = 0;
    bool _notified = false;
    uint32_t _manual_recovery_start_ms = 0;
    QV_PolyFence_loader _poly_loader;
    bool _floor_enabled = true;
};

namespace HK {
// The vehicle's fence, or null before it is built.
QV_Fence *fence();
} // namespace HK
