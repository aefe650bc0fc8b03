#pragma once
// HK_NavEKF_Source: which sensor gives the estimator its horizontal
// position and velocity, vertical position and velocity, and yaw. Three
// complete source sets are parameters (group EK3_SRC); one is active at a
// time and can be switched in flight (an auxiliary switch or a ground
// station through the AHRS). The EKF front end owns the object; its cores
// read the active set's fields and ask it whether a source may feed them.
//
// What exists on the vehicle comes from the data access layer's frame
// snapshot (barometer, compass, GPS, visual odometry, optical flow, a
// downward rangefinder, wheel encoders). This board has no beacon, so a
// set naming one fails the pre-arm check.
//
// Context: main thread (inside the AHRS update, and its pre-arm check).

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class HK_NavEKF_Source {
public:
    enum class SourceXY : uint8_t {
        NONE = 0,
        GPS = 3,
        BEACON = 4,
        OPTFLOW = 5,
        EXTNAV = 6,
        WHEEL_ENCODER = 7,
    };
    enum class SourceZ : uint8_t {
        NONE = 0,
        BARO = 1,
        RANGEFINDER = 2,
        GPS = 3,
        BEACON = 4,
        EXTNAV = 6,
    };
    enum class SourceYaw : uint8_t {
        NONE = 0,
        COMPASS = 1,
        GPS = 2,
        GPS_COMPASS_FALLBACK = 3,
        EXTNAV = 6,
        GSF = 8,
    };
    // EK3_SRC_OPTIONS bits.
    static constexpr uint16_t OPTION_FUSE_ALL_VELOCITIES = 1U << 0;
    static constexpr uint8_t NUM_SOURCE_SETS = 3;

    // What the vehicle has, as the estimator sees it (tests stand their
    // own in; by default the data access layer's snapshot answers).
    struct Sensors {
        bool baro = false;
        bool compass = false; // available for yaw
        bool gps = false;
        bool beacon = false;
        bool optflow = false;
        bool rangefinder_down = false;
        bool visual_odom = false;
        bool wheel_encoder = false;
    };

    HK_NavEKF_Source();
    HK_NavEKF_Source(const HK_NavEKF_Source &) = delete;
    HK_NavEKF_Source &operator=(const HK_NavEKF_Source &) = delete;

    static const HK_Param::GroupInfo var_info[];

    // Makes set index (0-2) active and logs the change (events 85-87);
    // larger indices are ignored.
    void setPosVelYawSourceSet(uint8_t source_set_idx);
    uint8_t getPosVelYawSourceSetIndex() const { return _active_source_set; }

    // The active set's fields. getYawSource answers NONE for a compass
    // yaw while no compass is available for yaw.
    SourceXY getPosXYSource() const;
    SourceXY getVelXYSource() const;
    SourceZ getPosZSource() const;
    SourceZ getVelZSource() const;
    SourceYaw getYawSource() const;

    // The active set's velocity source is `source`, or, with option bit 0,
    // any set's is.
    bool useVelXYSource(SourceXY source) const;
    bool useVelZSource(SourceZ source) const;
    // The active set (or, with option bit 0, any set) has a vertical
    // velocity source.
    bool haveVelZSource() const;

    // The active set takes a position, velocity or (GSF) yaw from GPS.
    bool usingGPS() const;
    // Some set uses external navigation / wheel encoders / GPS yaw /
    // optical flow (for horizontal velocity).
    bool ext_nav_enabled() const;
    bool optflow_enabled() const;
    bool wheel_encoder_enabled() const;
    bool gps_yaw_enabled() const;

    // True once the source parameters were saved (cached after the first
    // true); mark_configured saves EK3_SRC1_POSXY so old-parameter
    // conversion runs only once.
    bool configured();
    void mark_configured();

    // Visual odometry is never present here: nothing to align.
    void align_inactive_sources() {}

    // Every set names sources that exist: false with "Check EK3_SRC%d_..."
    // or "EK3 sources require %s" in failure_msg.
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const;

    // The sensors the pre-arm check and the yaw source consult; null
    // restores the snapshot's answers (borrowed; tests).
    void set_sensors_override(const Sensors *sensors) { _sensors_override = sensors; }

private:
    struct SourceSet {
        HK_Int8 posxy; // SourceXY
        HK_Int8 velxy; // SourceXY
        HK_Int8 posz;  // SourceZ
        HK_Int8 velz;  // SourceZ
        HK_Int8 yaw;   // SourceYaw
    };

    Sensors sensors() const;
    // sensors().compass alone.
    bool have_compass() const;
    const SourceSet &active() const { return _source_set[_active_source_set]; }

    SourceSet _source_set[NUM_SOURCE_SETS];
    HK_Int16 _options; // EK3_SRC_OPTIONS (1)
    uint8_t _active_source_set = 0;
    bool _configured = false;
    const Sensors *_sensors_override = nullptr;
};
