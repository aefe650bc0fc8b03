/*
 * Keeps track of one other vehicle from its MAVLink position reports and works out where it is now
 * relative to this one. Messages enter through handle_msg, which filters by sender; the two
 * handlers check and convert the fields, and take_position stores the result stamped in local
 * time. The getters work on that stored state: position is projected forward by its age, and both
 * position and heading are refused once older than TIMEOUT_MS. get_target_dist_and_vel_ned joins
 * the projection with the vehicle's own location and the follow offset. A zero update time marks
 * position or heading as absent, so resetting the times is enough to drop a target.
 */
#include "vehicle/follow/HK_Follow.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>

namespace {

// A number below this counts as zero (single-precision epsilon).
constexpr float SMALL = 1.1920929e-7f;
constexpr float DEG_PER_RAD = 57.29578f;
constexpr float RAD_PER_DEG = 0.017453292f;

// The FOLLOW_TARGET est_capabilities bits.
constexpr uint8_t CAP_POSITION = 1U << 0;
constexpr uint8_t CAP_VELOCITY = 1U << 1;
constexpr uint8_t CAP_ATTITUDE = 1U << 3;

// The largest altitude change (cm) a projection applies: with the
// altitudes taken (within 32 bits of cm, checked on receipt, and far
// below 1e9 cm in practice) the result stays within an int32.
constexpr float ALT_STEP_MAX_CM = 1.0e9f;

// GLOBAL_POSITION_INT's hdg: above this the heading is unknown.
constexpr uint16_t HDG_MAX_CDEG = 36000;

bool finite3(const float v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// A position a sender may have mangled: both zero means none; latitude or
// longitude out of range is not on the earth.
bool latlon_usable(int32_t lat, int32_t lon)
{
    if (lat == 0 && lon == 0) {
        return false;
    }
    // Units are 1e-7 degree, so 900000000 is 90 degrees and 1800000000 is 180.
    return lat >= -900000000 && lat <= 900000000 && lon >= -1800000000 && lon <= 1800000000;
}

} // namespace

HK_Follow *HK_Follow::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct HK_FollowOffsets {
    static constexpr size_t enabled = offsetof(HK_Follow, _enabled);
    static constexpr size_t sysid = offsetof(HK_Follow, _sysid);
    static constexpr size_t dist_max = offsetof(HK_Follow, _dist_max);
    static constexpr size_t offset_type = offsetof(HK_Follow, _offset_type);
    static constexpr size_t offset = offsetof(HK_Follow, _offset);
    static constexpr size_t pos_p = offsetof(HK_Follow, _pos_p);
    static constexpr size_t options = offsetof(HK_Follow, _options);
};

// Each row's type has to match the member its offset points at. The row with the empty name and
// HK_PARAM_NONE closes the table. _SYSID 0 means the first accepted sender becomes the target, and
// a _DIST_MAX of 0 switches the distance limit off.
const HK_Param::GroupInfo HK_Follow::var_info[] = {
    {"_ENABLE", HK_FollowOffsets::enabled, {0.0f}, 0, 1, HK_PARAM_INT8},
    {"_SYSID", HK_FollowOffsets::sysid, {0.0f}, 0, 2, HK_PARAM_INT16},
    {"_DIST_MAX", HK_FollowOffsets::dist_max, {100.0f}, 0, 4, HK_PARAM_FLOAT},
    {"_OFS_TYPE", HK_FollowOffsets::offset_type, {0.0f}, 0, 5, HK_PARAM_INT8},
    {"_OFS", HK_FollowOffsets::offset, {0.0f}, 0, 6, HK_PARAM_VECTOR3F},
    {"_POS_P", HK_FollowOffsets::pos_p, {0.1f}, 0, 8, HK_PARAM_FLOAT},
    {"_OPTIONS", HK_FollowOffsets::options, {0.0f}, 0, 11, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_Follow::HK_Follow()
{
    HK_Param::setup_object_defaults(this, var_info);
}

uint32_t HK_Follow::now_ms() const
{
    return _services != nullptr ? _services->millis() : 0;
}

// Tells a user's edit of the target parameter from the value take_position wrote there, by
// comparing it with _sysid_chosen. It also looks for the step from disabled to enabled, so it has
// to run while follow is disabled too, or that step goes unnoticed.
void HK_Follow::check_user_changes()
{
    const bool enabled_now = enabled();
    if (_sysid_automatic) {
        if (_sysid.get() != _sysid_chosen) {
            // The user named a target (or 0: choose again): it is theirs now.
            _sysid_automatic = false;
            if (_sysid.get() != 0) {
                reset_target();
            }
        } else if (enabled_now && !_enabled_seen) {
            // Follow turned off and on again: choose afresh.
            release_automatic_target();
        }
    }
    _enabled_seen = enabled_now;
}

void HK_Follow::handle_msg(const mavlink_message_t &msg)
{
    // Runs before the enabled test, so that the disabled state is recorded in _enabled_seen.
    check_user_changes();
    if (!enabled() || _services == nullptr || msg.sysid == _services->own_sysid()) {
        return;
    }
    const int16_t wanted = _sysid.get();
    if (wanted != 0 && wanted != int16_t(msg.sysid)) {
        return;
    }
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_GLOBAL_POSITION_INT:
        (void)handle_global_position_int(msg);
        break;
    case MAVLINK_MSG_ID_FOLLOW_TARGET:
        (void)handle_follow_target(msg);
        break;
    default:
        break;
    }
}

bool HK_Follow::handle_global_position_int(const mavlink_message_t &msg)
{
    mavlink_global_position_int_t packet;
    mavlink_msg_global_position_int_decode(&msg, &packet);
    if (!latlon_usable(packet.lat, packet.lon)) {
        return false;
    }
    // Altitude absolute: alt is in mm above mean sea level.
    const Location loc(packet.lat, packet.lon, packet.alt / 10, Location::AltFrame::ABSOLUTE);
    // From cm/s to m/s: a vx of 250 becomes 2.5.
    const Vector3<float> vel(float(packet.vx) * 0.01f, float(packet.vy) * 0.01f,
                             float(packet.vz) * 0.01f);
    const uint32_t local_ms = local_time_ms(msg.sysid, packet.time_boot_ms);
    // An unknown heading leaves the previous one in place, which then ages out by its own
    // timestamp while the position stays fresh.
    if (packet.hdg <= HDG_MAX_CDEG) {
        _target_heading_deg = float(packet.hdg) * 0.01f;
        _last_heading_update_ms = local_ms;
    }
    take_position(msg.sysid, loc, vel, local_ms);
    return true;
}

// Every check that can refuse the message comes before the first change of state, so a refused
// message leaves target, heading and clock correction as they were. Velocity and attitude are
// checked only when the sender claims them; invalid numbers in unclaimed fields do no harm.
bool HK_Follow::handle_follow_target(const mavlink_message_t &msg)
{
    mavlink_follow_target_t packet;
    mavlink_msg_follow_target_decode(&msg, &packet);
    if ((packet.est_capabilities & CAP_POSITION) == 0 || !latlon_usable(packet.lat, packet.lon) ||
        !std::isfinite(packet.alt)) {
        return false;
    }
    const bool use_velocity = (packet.est_capabilities & CAP_VELOCITY) != 0;
    const bool use_attitude = (packet.est_capabilities & CAP_ATTITUDE) != 0;
    if (use_velocity && !finite3(packet.vel)) {
        return false;
    }
    const float *q = packet.attitude_q;
    if (use_attitude && !(finite3(q) && std::isfinite(q[3]))) {
        return false;
    }
    // The altitude in m above mean sea level, as cm; one beyond what 32
    // bits of cm hold is no altitude.
    const float alt_cm = packet.alt * 100.0f;
    // A finite altitude can still overflow to infinity when multiplied by 100. The limit lies
    // below INT32_MAX (about 2.147e9), which keeps the integer conversion below defined; 25000 km
    // gives 2.5e9 and is refused.
    if (!(std::fabs(alt_cm) < 2.0e9f)) {
        return false;
    }
    const Location loc(packet.lat, packet.lon, int32_t(alt_cm), Location::AltFrame::ABSOLUTE);
    Vector3<float> vel;
    if (use_velocity) {
        vel = Vector3<float>(packet.vel[0], packet.vel[1], packet.vel[2]);
    }
    // Only the low 32 bits of the sender's timestamp are used, the same width as time_boot_ms in
    // the other message.
    const uint32_t local_ms = local_time_ms(msg.sysid, uint32_t(packet.timestamp));
    if (use_attitude) {
        // Yaw of the attitude quaternion (w, x, y, z).
        const float yaw = std::atan2(2.0f * (q[0] * q[3] + q[1] * q[2]),
                                     1.0f - 2.0f * (q[2] * q[2] + q[3] * q[3]));
        // Finite but huge quaternion parts can overflow in the products. The heading is then
        // skipped and the position is still taken.
        if (std::isfinite(yaw)) {
            // This heading runs from -180 to 180, while GLOBAL_POSITION_INT gives 0 to 360. Both
            // serve here because the offsets use only its sine and cosine. For example, q =
            // (0.7071, 0, 0, 0.7071) gives atan2(1, 0), which is 90 degrees.
            _target_heading_deg = yaw * DEG_PER_RAD;
            _last_heading_update_ms = local_ms;
        }
    }
    take_position(msg.sysid, loc, vel, local_ms);
    return true;
}

uint32_t HK_Follow::local_time_ms(uint8_t sysid, uint32_t remote_ms)
{
    // Another sender's clock has its own offset: learnt afresh.
    if (sysid != _jitter_sysid) {
        // Placement new restarts the corrector in its own storage without using the heap. Keeping
        // the old state would apply the previous sender's clock offset to this one.
        new (&_jitter) JitterCorrection(TIMEOUT_MS, 100);
        _jitter_sysid = sysid;
    }
    return _jitter.correct_offboard_timestamp_msec(remote_ms, now_ms());
}

void HK_Follow::take_position(uint8_t sysid, const Location &loc, const Vector3<float> &vel,
                              uint32_t local_ms)
{
    _target_location = loc;
    _target_velocity_ned = vel;
    // 0 means "no position": a sender's clock mapped onto local time 0
    // still counts as a position.
    _last_location_update_ms = local_ms != 0 ? local_ms : 1;
    // With no target named, the first sender whose position passes the checks is adopted.
    // Remembering the chosen number lets check_user_changes recognise a later edit by the user.
    if (_sysid.get() == 0) {
        _sysid.set(int16_t(sysid));
        _sysid_chosen = int16_t(sysid);
        _sysid_automatic = true;
        char text[40];
        (void)snprintf(text, sizeof(text), "Follow: following system %u", unsigned(sysid));
        _services->send_text(6, text);
    }
    Location projected;
    Vector3<float> projected_vel;
    // The log always gets a position: the received one stands in when the projection is refused.
    if (!get_target_location_and_velocity(projected, projected_vel)) {
        projected = loc;
    }
    _services->write_log(loc, vel, projected);
}

bool HK_Follow::get_target_location_and_velocity(Location &loc, Vector3<float> &vel_ned_m_s)
{
    if (!enabled() || _last_location_update_ms == 0) {
        return false;
    }
    // Unsigned subtraction keeps the age right when the millisecond counter wraps. An update time
    // ahead of now gives a huge age and counts as timed out.
    const uint32_t age_ms = now_ms() - _last_location_update_ms;
    if (age_ms > TIMEOUT_MS) {
        return false;
    }
    const float dt = float(age_ms) * 0.001f;
    loc = _target_location;
    loc.offset(_target_velocity_ned.x * dt, _target_velocity_ned.y * dt);
    // A sender's climb rate may be any finite float and its altitude any
    // 32-bit value: the projected altitude stays within what 32 bits of cm
    // can take.
    float climb_cm = _target_velocity_ned.z * dt * 100.0f;
    climb_cm = climb_cm > ALT_STEP_MAX_CM ? ALT_STEP_MAX_CM : climb_cm;
    climb_cm = climb_cm < -ALT_STEP_MAX_CM ? -ALT_STEP_MAX_CM : climb_cm;
    // Velocity is positive downwards, so it is subtracted: z = -2 m/s over 0.5 s gives climb_cm =
    // -100, and the altitude rises by 100 cm. The sum is done in 64 bits so that it cannot
    // overflow before it is limited.
    int64_t alt_cm = int64_t(loc.alt) - int64_t(climb_cm);
    alt_cm = alt_cm > INT32_MAX ? INT32_MAX : alt_cm < INT32_MIN ? INT32_MIN : alt_cm;
    loc.alt = int32_t(alt_cm);
    vel_ned_m_s = _target_velocity_ned;
    return true;
}

bool HK_Follow::get_target_heading_deg(float &heading_deg)
{
    if (!enabled() || _last_heading_update_ms == 0 ||
        now_ms() - _last_heading_update_ms > TIMEOUT_MS) {
        return false;
    }
    heading_deg = _target_heading_deg;
    return true;
}

void HK_Follow::clear_dist_and_bearing()
{
    _dist_to_target_m = 0.0f;
    _bearing_to_target_deg = 0.0f;
}

// On failure the three outputs are left untouched and the stored distance and bearing become zero.
// It can also write parameters, since the first successful range check may capture the offset.
bool HK_Follow::get_target_dist_and_vel_ned(Vector3<float> &dist, Vector3<float> &dist_with_offset,
                                            Vector3<float> &vel_ned_m_s)
{
    check_user_changes();
    Location current;
    Location target;
    Vector3<float> vel;
    if (_services == nullptr || !_services->vehicle_location(current) ||
        !get_target_location_and_velocity(target, vel)) {
        clear_dist_and_bearing();
        return false;
    }
    const Vector3<float> d = current.get_distance_NED(target);
    const float max = _dist_max.get();
    if (max >= SMALL && d.length() > max) {
        clear_dist_and_bearing();
        return false;
    }
    // Comes after the range check, so a target beyond the limit never fixes the offset.
    init_offsets_if_required(d);
    Vector3<float> offset;
    if (!get_offsets_ned(offset)) {
        clear_dist_and_bearing();
        return false;
    }
    dist = d;
    dist_with_offset = d + offset;
    vel_ned_m_s = vel;
    // The stored distance and bearing are horizontal and lead to the offset point, not to the
    // target itself. With n = 0 and e = 10 the bearing is 90 degrees.
    const float n = dist_with_offset.x;
    const float e = dist_with_offset.y;
    _dist_to_target_m = std::sqrt(n * n + e * e);
    _bearing_to_target_deg =
        (std::fabs(n) < SMALL && std::fabs(e) < SMALL) ? 0.0f : std::atan2(e, n) * DEG_PER_RAD;
    return true;
}

// With no offset set, the present separation is taken as the offset, so dist_with_offset starts at
// zero and the vehicle keeps its place. With the target 10 m north, dist is (10, 0, 0) and the
// offset (-10, 0, 0). If the target heads east (90 degrees) and the type is 1, this is stored as
// (0, 10, 0), 10 m to its right.
void HK_Follow::init_offsets_if_required(const Vector3<float> &dist_ned)
{
    if (!_offset.get().is_zero()) {
        return;
    }
    _offsets_automatic = true;
    float heading_deg = 0.0f;
    const Vector3<float> keep = -dist_ned;
    if (_offset_type.get() == 1 && get_target_heading_deg(heading_deg)) {
        // Into the target's frame: rotated by minus its heading.
        const float h = -heading_deg * RAD_PER_DEG;
        const float c = std::cos(h);
        const float s = std::sin(h);
        _offset.set(Vector3<float>(keep.x * c - keep.y * s, keep.y * c + keep.x * s, keep.z));
        _services->send_text(6, "Relative follow offset loaded");
    } else {
        _offset.set(keep);
        // The offset was stored unrotated, so the type must say so; otherwise get_offsets_ned
        // would rotate it once a heading arrived.
        _offset_type.set(0);
        _services->send_text(6, "N-E-D follow offset loaded");
    }
}

bool HK_Follow::get_offsets_ned(Vector3<float> &offset)
{
    const Vector3<float> &ofs = _offset.get();
    // A zero offset is the same in both frames, so it succeeds even without a heading.
    if (_offset_type.get() == 0 || ofs.is_zero()) {
        offset = ofs;
        return true;
    }
    float heading_deg = 0.0f;
    if (!get_target_heading_deg(heading_deg)) {
        return false;
    }
    const float h = heading_deg * RAD_PER_DEG;
    const float c = std::cos(h);
    const float s = std::sin(h);
    // The inverse of the rotation in init_offsets_if_required: (0, 10, 0) at heading 90 comes back
    // as (-10, 0, 0).
    offset = Vector3<float>(ofs.x * c - ofs.y * s, ofs.y * c + ofs.x * s, ofs.z);
    return true;
}

// Acts only when init_offsets_if_required has captured an offset; the next distance request can
// then capture a new one.
void HK_Follow::clear_offsets_if_required()
{
    if (_offsets_automatic) {
        _offset.set(Vector3<float>());
    }
    _offsets_automatic = false;
}

// Leaves _target_heading_deg as it is, because its zeroed update time already keeps it from being
// read.
void HK_Follow::reset_target()
{
    _last_location_update_ms = 0;
    _last_heading_update_ms = 0;
    _target_location.zero();
    _target_velocity_ned = Vector3<float>();
}

// A target named by the user is kept. Otherwise the parameter returns to 0, which lets
// take_position adopt the next accepted sender.
void HK_Follow::release_automatic_target()
{
    if (!_sysid_automatic) {
        return;
    }
    _sysid_automatic = false;
    _sysid.set(0);
    _sysid_chosen = 0;
    reset_target();
}
