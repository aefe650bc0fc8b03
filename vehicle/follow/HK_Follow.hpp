#pragma once
// HK_Follow: the position of another MAVLink system (a person with a
// tracker, another vehicle) for the Follow mode to drive after. Every
// message the links receive passes through handle_msg() before the normal
// handling; GLOBAL_POSITION_INT and FOLLOW_TARGET from the target system
// give its position, velocity and heading, time-stamped on the sender's
// clock and mapped onto local time. The mode asks where the target point
// (the target shifted by FOLL_OFS) lies from the vehicle, the target
// projected forward by its velocity to the present.
//
// The target: FOLL_SYSID, or with FOLL_SYSID 0 the first other system
// whose usable position arrives, kept in memory ("Follow: following
// system N") until the user sets FOLL_SYSID or turns FOLL_ENABLE off and
// on, or the vehicle leaves Follow (release_automatic_target). Other
// systems never take it over: a silent target only goes stale (3 s), so
// whoever else is on the network never decides where the vehicle drives.
// Positions with a latitude or longitude out of range or non-finite
// numbers are ignored like a missing one.
//
// Parameters (group FOLL, key 23 of the second block): _ENABLE (0/1,
// default 0), _SYSID (0..255, 0: automatic), _DIST_MAX (m, default 100;
// 0: no limit), _OFS_TYPE (0 north-east-down, 1 relative to the target's
// heading), _OFS (m, three floats; all zero: the vehicle's place relative
// to the target when following starts, kept until Follow is left),
// _POS_P (1/s, default 0.1: the gain from the remaining distance to a
// speed), _OPTIONS (not read).
//
// Main thread only (the links' receive task and the mode). Every position
// taken writes a FOLL record through the services.

#include "core/common/Location.hpp"
#include "core/mainloop/JitterCorrection.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"

#include <cstdint>

// What HK_Follow needs from the vehicle (borrowed; outlives it).
class HK_Follow_Services {
public:
    virtual ~HK_Follow_Services() = default;
    virtual uint32_t millis() = 0;
    // This vehicle's MAVLink system id.
    virtual uint8_t own_sysid() = 0;
    // The vehicle's position with its altitude above mean sea level; false
    // without one.
    virtual bool vehicle_location(Location &loc) = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // One FOLL record: the position and velocity (north, east, down, m/s)
    // received and the target projected to the present.
    virtual void write_log(const Location &received, const Vector3<float> &velocity_ned,
                           const Location &projected) = 0;
};

class HK_Follow {
public:
    // A position this old (ms) no longer counts.
    static constexpr uint32_t TIMEOUT_MS = 3000;

    HK_Follow();
    HK_Follow(const HK_Follow &) = delete;
    HK_Follow &operator=(const HK_Follow &) = delete;

    // Before the first message. Borrowed.
    void set_services(HK_Follow_Services *services) { _services = services; }
    // Registers this object as the one the links hand messages to.
    void register_singleton() { _singleton = this; }
    static HK_Follow *get_singleton() { return _singleton; }

    // Every received message. Ignored while disabled and from this
    // system's own id; positions from the target update it (see the
    // header paragraph) and write a FOLL record.
    void handle_msg(const mavlink_message_t &msg);

    bool enabled() const { return _enabled.get() != 0; }
    // The target's position moved forward by velocity x age to now, and
    // its velocity (north, east, down, m/s); false unless enabled with a
    // position at most TIMEOUT_MS old.
    bool get_target_location_and_velocity(Location &loc, Vector3<float> &vel_ned_m_s);
    // Degrees; false unless enabled with a heading at most TIMEOUT_MS old.
    bool get_target_heading_deg(float &heading_deg);
    // dist: north-east-down metres from the vehicle to the projected
    // target; dist_with_offset: to the target point (target + offset);
    // vel: the target's velocity. Loads the automatic offset the first
    // time (FOLL_OFS all zero). False without a vehicle position or a
    // target, beyond FOLL_DIST_MAX, or with a heading-relative offset and
    // no heading; every failure zeroes the reported distance and bearing.
    bool get_target_dist_and_vel_ned(Vector3<float> &dist, Vector3<float> &dist_with_offset,
                                     Vector3<float> &vel_ned_m_s);
    // When the offset was loaded automatically, FOLL_OFS back to zero (in
    // memory). The mode's exit.
    void clear_offsets_if_required();
    // When the target was chosen automatically, forgets it and its data:
    // the next system with a usable position is chosen. The mode's exit.
    void release_automatic_target();

    // The horizontal distance (m) and bearing (degrees, atan2 of east and
    // north) to the target point as last computed; 0 after a failure.
    float get_distance_to_target() const { return _dist_to_target_m; }
    float get_bearing_to_target() const { return _bearing_to_target_deg; }
    // FOLL_POS_P.
    float pos_p() const { return _pos_p.get(); }
    // The target's system id (0: none chosen yet).
    int16_t target_sysid() const { return _sysid.get(); }

    // The parameters, as the ground station sets them.
    HK_Int8 &enable_param() { return _enabled; }
    HK_Int16 &sysid_param() { return _sysid; }
    HK_Float &dist_max_param() { return _dist_max; }
    HK_Int8 &offset_type_param() { return _offset_type; }
    HK_Vector3f &offset_param() { return _offset; }

    static const HK_Param::GroupInfo var_info[];
    friend struct HK_FollowOffsets;

private:
    uint32_t now_ms() const;
    // A user change of FOLL_SYSID or a turn of FOLL_ENABLE ends an
    // automatic choice.
    void check_user_changes();
    // Takes a decoded position (time already on the local clock).
    void take_position(uint8_t sysid, const Location &loc, const Vector3<float> &vel,
                       uint32_t local_ms);
    // The sender's time stamp on the local clock.
    uint32_t local_time_ms(uint8_t sysid, uint32_t remote_ms);
    bool handle_global_position_int(const mavlink_message_t &msg);
    bool handle_follow_target(const mavlink_message_t &msg);
    void init_offsets_if_required(const Vector3<float> &dist_ned);
    bool get_offsets_ned(Vector3<float> &offset);
    void reset_target();
    void clear_dist_and_bearing();

    HK_Int8 _enabled;
    HK_Int16 _sysid;
    HK_Float _dist_max;
    HK_Int8 _offset_type;
    HK_Vector3f _offset;
    HK_Float _pos_p;
    HK_Int16 _options;

    HK_Follow_Services *_services = nullptr;
    bool _offsets_automatic = false;
    bool _sysid_automatic = false;
    // The id chosen automatically (to tell a user's change apart).
    int16_t _sysid_chosen = 0;
    // FOLL_ENABLE as last seen by handle_msg.
    bool _enabled_seen = false;
    uint32_t _last_location_update_ms = 0;
    Location _target_location;
    Vector3<float> _target_velocity_ned;
    uint32_t _last_heading_update_ms = 0;
    float _target_heading_deg = 0.0f;
    float _dist_to_target_m = 0.0f;
    float _bearing_to_target_deg = 0.0f;
    // Built again for each new sender: another clock has its own offset.
    JitterCorrection _jitter{TIMEOUT_MS, 100};
    // The system whose clock _jitter has learnt (0: none).
    uint8_t _jitter_sysid = 0;

    static HK_Follow *_singleton;
};
