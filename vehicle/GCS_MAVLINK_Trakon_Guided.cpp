// GCS_MAVLINK_Trakon: the ground station's guided control (position,
// velocity and attitude targets, DO_REPOSITION, yaw and speed), the
// navigation commands (return, mission start, speed, reverse) and the
// vehicle's own telemetry (NAV_CONTROLLER_OUTPUT,
// POSITION_TARGET_GLOBAL_INT, RC_CHANNELS_SCALED, WIND, MISSION_CURRENT's
// progress, VFR_HUD's throttle, home and origin) and the wind vane's
// calibrations.
#include "vehicle/GCS_MAVLINK_Trakon.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "vehicle/GuidedTarget.hpp"
#include "vehicle/Trakon.hpp"
#include "vehicle/fence/QV_FenceMavlink.hpp"

#include <cmath>

namespace {

// A number below this counts as zero (single-precision epsilon).
constexpr float SMALL = 1.1920929e-7f;
// A deprecation warning for the same name is not repeated, and no two
// come closer than this, ms.
constexpr uint32_t DEPRECATION_WARNING_MS = 30000;

// True when either horizontal axis is masked out, so a message that ignores just one of X and Y is
// not taken as a position and goes on to the velocity and yaw handling. The Z bit plays no part.
bool position_ignored(uint16_t type_mask)
{
    return (type_mask & (POSITION_TARGET_TYPEMASK_X_IGNORE | POSITION_TARGET_TYPEMASK_Y_IGNORE)) !=
           0;
}

// Hands a decoded target to guided mode, with heading in centidegrees, turn rate in centidegrees
// per second and speed in m/s. NONE calls nothing, so a rejected message leaves the target already
// being followed in place.
void apply(ModeGuided &guided, const GuidedTarget &t)
{
    switch (t.kind) {
    case GuidedTarget::Kind::HEADING_AND_SPEED:
        guided.set_desired_heading_and_speed(t.heading_cd, t.speed_m_s);
        break;
    case GuidedTarget::Kind::TURN_RATE_AND_SPEED:
        guided.set_desired_turn_rate_and_speed(t.turn_rate_cds, t.speed_m_s);
        break;
    case GuidedTarget::Kind::NONE:
        break;
    }
}

} // namespace

// The result says whether the message id was one of the three guided ones, not whether the target
// was used: a target dropped for a bad frame, a bad coordinate or a missing position still returns
// true. A position wins over velocity and yaw in the same message; these are looked at when X or Y
// is masked out.
bool GCS_MAVLINK_Trakon::handle_guided_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_SET_ATTITUDE_TARGET:
    case MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED:
    case MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT:
        break;
    default:
        return false;
    }
    Trakon *v = Trakon::get_singleton();
    if (v == nullptr || !v->current_mode().in_guided_mode()) {
        return true; // guided targets are ignored outside guided control
    }
    ModeGuided &guided = v->mode_guided;
    // Serves both as the full scale for thrust in an attitude target and as the cap on the speed
    // worked out from a velocity target.
    const float speed_max = v->current_mode().get_speed_default();
    if (msg.msgid == MAVLINK_MSG_ID_SET_ATTITUDE_TARGET) {
        mavlink_set_attitude_target_t p;
        mavlink_msg_set_attitude_target_decode(&msg, &p);
        apply(guided,
              GuidedTarget::from_attitude(p.type_mask, p.q, p.body_yaw_rate, p.thrust, speed_max));
        return true;
    }
    Location current;
    // Fetched once for both position messages. The flag must be checked before current is used,
    // because without a position estimate there is no altitude or offset base to start from.
    const bool have_current = v->ahrs.get_location(current);
    if (msg.msgid == MAVLINK_MSG_ID_SET_POSITION_TARGET_GLOBAL_INT) {
        mavlink_set_position_target_global_int_t p;
        mavlink_msg_set_position_target_global_int_decode(&msg, &p);
        Location::AltFrame frame;
        // The frame is decoded just to turn away messages that are not global; the altitude in the
        // message is not used for the target.
        if (!alt_frame_from_mav_frame(p.coordinate_frame, frame)) {
            return true; // not a global frame
        }
        if (!position_ignored(p.type_mask)) {
            if (!have_current || !check_latlng(p.lat_int, p.lon_int)) {
                return true;
            }
            Location target = current; // keeps the current altitude
            target.lat = p.lat_int;
            target.lng = p.lon_int;
            (void)guided.set_desired_location(target);
            return true;
        }
        apply(guided, GuidedTarget::from_velocity_and_yaw(p.type_mask, p.vx, p.vy, p.yaw,
                                                          p.yaw_rate, speed_max));
        return true;
    }
    mavlink_set_position_target_local_ned_t p;
    mavlink_msg_set_position_target_local_ned_decode(&msg, &p);
    Location origin;
    // The origin is needed before any local message is acted on, including body-frame and
    // velocity-only ones, so all of them are dropped until it is known.
    if (!v->ahrs.get_origin(origin)) {
        return true;
    }
    // Both body frames are treated alike: positions are offsets from the vehicle, and velocity and
    // yaw are relative to its heading.
    const bool body =
        p.coordinate_frame == MAV_FRAME_BODY_NED || p.coordinate_frame == MAV_FRAME_BODY_OFFSET_NED;
    if (!body && p.coordinate_frame != MAV_FRAME_LOCAL_NED &&
        p.coordinate_frame != MAV_FRAME_LOCAL_OFFSET_NED) {
        return true;
    }
    if (!position_ignored(p.type_mask)) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return true;
        }
        Location target;
        // LOCAL_NED counts metres north and east from the origin, so it works without a current
        // position; the altitude then stays that of the origin. The other three frames count from
        // the vehicle and need its position.
        if (p.coordinate_frame == MAV_FRAME_LOCAL_NED) {
            target = origin;
            if (have_current) {
                target.alt = current.alt;
            }
            target.offset(p.x, p.y);
        } else {
            if (!have_current) {
                return true;
            }
            target = current;
            float north = p.x;
            float east = p.y;
            if (body) {
                // Body x forward, y right, turned by the current yaw.
                const float c = cosf(v->ahrs.yaw);
                const float s = sinf(v->ahrs.yaw);
                // With the yaw at 90 degrees c is 0 and s is 1, so 10 m forward becomes 0 north
                // and 10 east, and 5 m right becomes 5 m south.
                north = p.x * c - p.y * s;
                east = p.x * s + p.y * c;
            }
            target.offset(north, east);
        }
        (void)guided.set_desired_location(target);
        return true;
    }
    // The body flag and the current yaw go along so that headings are turned to north here as the
    // position offsets are above. The yaw is passed in centidegrees, the unit the target is built
    // in.
    apply(guided, GuidedTarget::from_velocity_and_yaw(p.type_mask, p.vx, p.vy, p.yaw, p.yaw_rate,
                                                      speed_max, body, float(v->ahrs.yaw_cd)));
    return true;
}

// A warning that is held back changes neither the stored name nor the time, so a different name
// dropped inside the 30 s window gets its chance at the next command. Only the last name sent is
// remembered.
void GCS_MAVLINK_Trakon::send_deprecation_warning(const char *name)
{
    const uint32_t now_ms = HK_HAL::millis();
    // A stored time of 0 means nothing has been sent yet, which lets the first warning out even in
    // the first 30 s after boot. The unsigned difference stays right when the millisecond counter
    // wraps.
    if (_deprecation_name == name ||
        (_deprecation_ms != 0 && now_ms - _deprecation_ms < DEPRECATION_WARNING_MS)) {
        return;
    }
    _deprecation_name = name;
    _deprecation_ms = now_ms;
    send_text(MAV_SEVERITY_INFO, "Received message (%s) is deprecated", name);
}

// Sets handled to false just for commands not listed here, so the caller can tell a command that
// is not dealt with from one that was tried and refused. In the first case the returned
// UNSUPPORTED is a placeholder for the caller to replace or pass on.
MAV_RESULT GCS_MAVLINK_Trakon::handle_navigation_command(Trakon &v,
                                                         const mavlink_command_int_t &packet,
                                                         bool &handled)
{
    handled = true;
    Mode &mode = v.current_mode();
    switch (packet.command) {
    case MAV_CMD_NAV_RETURN_TO_LAUNCH:
        return v.set_mode(Mode::Number::RTL, ModeReason::GCS_COMMAND) ? MAV_RESULT_ACCEPTED
                                                                      : MAV_RESULT_FAILED;
    case MAV_CMD_MISSION_START:
        return v.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND) ? MAV_RESULT_ACCEPTED
                                                                       : MAV_RESULT_FAILED;
    case MAV_CMD_DO_CHANGE_SPEED:
        // The finite check comes first so that a NaN or infinite speed never reaches the mode. The
        // mode itself may still refuse a finite one.
        return std::isfinite(packet.param2) && mode.set_desired_speed(packet.param2)
                   ? MAV_RESULT_ACCEPTED
                   : MAV_RESULT_FAILED;
    case MAV_CMD_DO_SET_REVERSE:
        // Exactly 1 selects reverse; every other value, NaN included, selects forward. The command
        // therefore has no failing input.
        mode.set_reversed(packet.param1 == 1.0f);
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_NAV_SET_YAW_SPEED:
        send_deprecation_warning("MAV_CMD_NAV_SET_YAW_SPEED");
        if (!mode.in_guided_mode()) {
            return MAV_RESULT_FAILED;
        }
        if (!std::isfinite(packet.param1) || !std::isfinite(packet.param2)) {
            return MAV_RESULT_FAILED;
        }
        // A positive param3 makes param1 a change from the present heading, anything else an
        // absolute heading. Param1 is in degrees and the mode takes centidegrees: 45 becomes 4500.
        // Param2 is the speed in either case.
        if (packet.param3 > 0.0f) {
            v.mode_guided.set_desired_heading_delta_and_speed(packet.param1 * 100.0f,
                                                              packet.param2);
        } else {
            v.mode_guided.set_desired_heading_and_speed(packet.param1 * 100.0f, packet.param2);
        }
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_DO_REPOSITION:
        return handle_command_do_reposition(v, packet);
    default:
        handled = false;
        return MAV_RESULT_UNSUPPORTED;
    }
}

// DENIED means the request itself was not acceptable, FAILED that the vehicle would not carry it
// out. All checks on the request come before the mode change, so a denied command leaves the
// vehicle in the mode it was in.
MAV_RESULT GCS_MAVLINK_Trakon::handle_command_do_reposition(Trakon &v,
                                                            const mavlink_command_int_t &packet)
{
    const bool in_guided = v.current_mode().in_guided_mode();
    // The range is tested before the cast because converting a negative or too large float to an
    // unsigned integer is undefined. NaN fails the first comparison and so counts as no flags set.
    const bool change_mode = packet.param2 >= 0.0f && packet.param2 < 256.0f &&
                             (uint32_t(packet.param2) & MAV_DO_REPOSITION_FLAGS_CHANGE_MODE) != 0;
    if (!in_guided && !change_mode) {
        return MAV_RESULT_DENIED;
    }
    // Latitude and longitude both 0 is taken as not filled in, though it is a real place. One of
    // them being 0 is fine, as for a point on the equator.
    if ((packet.x == 0 && packet.y == 0) || !check_latlng(packet.x, packet.y)) {
        return MAV_RESULT_DENIED;
    }
    Location target;
    if (!location_from_command_t(packet, target)) {
        return MAV_RESULT_DENIED;
    }
    // Needed just when guided control is not already active; reaching this line outside it means
    // the change-mode flag was given.
    if (!in_guided && !v.set_mode(Mode::Number::GUIDED, ModeReason::GCS_COMMAND)) {
        return MAV_RESULT_FAILED;
    }
    // The mode is asked for again rather than kept from above, because the line before may have
    // changed it and the speed belongs to the new one. A param1 of zero, a negative one such as
    // -1, or NaN leaves the speed alone.
    if (packet.param1 >= SMALL && !v.current_mode().set_desired_speed(packet.param1)) {
        return MAV_RESULT_FAILED;
    }
    return v.mode_guided.set_desired_location(target) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// ---- the vehicle's telemetry

void GCS_MAVLINK_Trakon::scaled_servo_fields(bool skid, float steering, float throttle, float left,
                                             float right, int16_t &chan1, int16_t &chan3)
{
    // Maps -1..1 to -10000..10000. The limits are applied before the cast, since converting a
    // float outside the int16_t range is undefined; the first test is written as a negation so
    // that NaN is caught too.
    const auto scaled = [](float v) {
        const float x = v * 10000.0f;
        if (!(x > -32767.0f)) {
            return int16_t(x > 0.0f ? 32767 : -32767); // NaN: the low end
        }
        return x >= 32767.0f ? int16_t(32767) : int16_t(x);
    };
    // Each output is first divided by its own full scale: 1000 for a left or right throttle, 4500
    // for steering, 100 for throttle. A steering output of 2250 thus gives 0.5 and is sent as
    // 5000.
    if (skid) {
        chan1 = scaled(left / 1000.0f);
        chan3 = scaled(right / 1000.0f);
    } else {
        chan1 = scaled(steering / 4500.0f);
        chan3 = scaled(throttle / 100.0f);
    }
}

MAV_RESULT
GCS_MAVLINK_Trakon::_handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                          const mavlink_message_t &msg)
{
    Trakon *v = Trakon::get_singleton();
    // In a COMMAND_INT the y field carries param6. Values 1 and 2 start the wind vane's direction
    // or speed calibration and end the handling here; other values, or no vehicle, go to the base
    // class.
    if (v != nullptr && (packet.y == 1 || packet.y == 2)) {
        const bool started = packet.y == 1 ? v->windvane.start_direction_calibration()
                                           : v->windvane.start_speed_calibration();
        return started ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    return GCS_MAVLINK::_handle_command_preflight_calibration(packet, msg);
}

namespace {

// The obstacle database's view of one link.
class AdsbSender final : public HK_OADatabase::AdsbLink {
public:
    // Keeps a reference and owns nothing, so it must not outlive the link. It is built on the
    // stack for a single call to the database.
    explicit AdsbSender(GCS_MAVLINK &link) : _link(link) {}
    bool has_room_for_adsb() override
    {
        // Room is needed for the payload and the link's framing together. When it is short the
        // link is told as well, besides the false given to the database.
        if (_link.txspace() < unsigned(_link.packet_overhead()) + MAVLINK_MSG_ID_ADSB_VEHICLE_LEN) {
            _link.out_of_space_to_send();
            return false;
        }
        return true;
    }
    // Does no space check of its own and drops the send result, so has_room_for_adsb() has to be
    // asked before each message.
    void send_adsb(const mavlink_adsb_vehicle_t &msg) override
    {
        (void)mavlink_msg_adsb_vehicle_send_struct(_link.get_chan(), &msg);
    }

private:
    GCS_MAVLINK &_link;
};

} // namespace

void GCS_MAVLINK_Trakon::optical_flow_fields(uint64_t time_us, uint8_t quality,
                                             const Vector2<float> &flow_rate_rad_s,
                                             const Vector2<float> &body_rate_rad_s, float hagl_m,
                                             mavlink_optical_flow_t &m)
{
    // The integer fields take the rates cut to whole numbers.
    const auto whole = [](float v) -> int16_t {
        // Limits come before the cast, and NaN, which fails both comparisons, becomes 0. Cutting
        // goes towards zero: 0.8 is sent as 0 and -1.7 as -1, which is why the float rate fields
        // are filled as well.
        if (!(v > -32768.0f)) {
            return v <= -32768.0f ? int16_t(-32768) : int16_t(0);
        }
        return v >= 32767.0f ? int16_t(32767) : int16_t(v);
    };
    m = {};
    m.time_usec = time_us;
    m.sensor_id = 0;
    m.flow_x = whole(flow_rate_rad_s.x);
    m.flow_y = whole(flow_rate_rad_s.y);
    m.flow_comp_m_x = flow_rate_rad_s.x - body_rate_rad_s.x;
    m.flow_comp_m_y = flow_rate_rad_s.y - body_rate_rad_s.y;
    m.quality = quality;
    m.ground_distance = hagl_m;
    m.flow_rate_x = flow_rate_rad_s.x;
    m.flow_rate_y = flow_rate_rad_s.y;
}

// False means the link had no room and nothing was sent. True means the request is finished, also
// when there was nothing to report, such as no vehicle or a disabled sensor; returning false there
// would look like a full link.
bool GCS_MAVLINK_Trakon::try_send_message(hk_message id)
{
    Trakon *v = Trakon::get_singleton();
    switch (id) {
    case MSG_NAV_CONTROLLER_OUTPUT: {
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT_LEN) {
            return false;
        }
        if (v == nullptr || !v->current_mode().is_autopilot_mode()) {
            return true;
        }
        const Mode &mode = v->current_mode();
        mavlink_nav_controller_output_t m = {};
        m.xtrack_error = mode.crosstrack_error();
        m.nav_bearing = int16_t(mode.nav_bearing());
        m.target_bearing = int16_t(mode.wp_bearing());
        const float dist_m = mode.get_distance_to_destination();
        // The field is an unsigned 16-bit number of metres: 70000 m is sent as 65535, and a
        // negative or NaN distance as 0, so the cast only sees values that fit.
        m.wp_dist = dist_m >= 65535.0f ? 65535 : (dist_m > 0.0f ? uint16_t(dist_m) : 0);
        (void)mavlink_msg_nav_controller_output_send_struct(get_chan(), &m);
        return true;
    }
    case MSG_POSITION_TARGET_GLOBAL_INT: {
        if (txspace() <
            unsigned(packet_overhead()) + MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT_LEN) {
            return false;
        }
        Location target;
        // A mode with no destination reports none, which counts as done and not as a lack of room.
        if (v == nullptr || !v->current_mode().get_desired_location(target)) {
            return true;
        }
        mavlink_position_target_global_int_t m = {};
        m.time_boot_ms = HK_HAL::millis();
        m.coordinate_frame = MAV_FRAME_GLOBAL;
        m.type_mask = 65016; // only the position is valid
        m.lat_int = target.lat;
        m.lon_int = target.lng;
        // The location holds centimetres and the message metres: 12345 becomes 123.45.
        m.alt = float(target.alt) * 0.01f;
        (void)mavlink_msg_position_target_global_int_send_struct(get_chan(), &m);
        return true;
    }
    case MSG_SERVO_OUT: {
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_RC_CHANNELS_SCALED_LEN) {
            return false;
        }
        if (v == nullptr) {
            return true;
        }
        mavlink_rc_channels_scaled_t m = {};
        m.time_boot_ms = HK_HAL::millis();
        scaled_servo_fields(v->motors.have_skid_steering(),
                            SRV_Channels::get_output_scaled(SRV_Channel::k_steering),
                            SRV_Channels::get_output_scaled(SRV_Channel::k_throttle),
                            SRV_Channels::get_output_scaled(SRV_Channel::k_throttleLeft),
                            SRV_Channels::get_output_scaled(SRV_Channel::k_throttleRight),
                            m.chan1_scaled, m.chan3_scaled);
        m.rssi = receiver_rssi();
        (void)mavlink_msg_rc_channels_scaled_send_struct(get_chan(), &m);
        return true;
    }
    case MSG_PID_TUNING:
        if (v != nullptr) {
            send_pid_tuning(*v);
        }
        return true;
    case MSG_WIND: {
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_WIND_LEN) {
            return false;
        }
        if (v == nullptr || !v->windvane.enabled()) {
            return true;
        }
        // The direction the true wind comes from, degrees 0..360.
        (void)mavlink_msg_wind_send(
            get_chan(),
            wrap_360(v->windvane.get_true_wind_direction_rad() * (180.0f / 3.14159265f)),
            v->windvane.get_true_wind_speed(), 0.0f);
        return true;
    }
    case MSG_OPTICAL_FLOW: {
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_OPTICAL_FLOW_LEN) {
            return false;
        }
        if (v == nullptr || !v->optflow.healthy()) {
            return true;
        }
        float hagl_m = 0.0f;
        // Without a height above ground the flow is still sent, with the distance put back to 0
        // whatever the failed call left in it.
        if (!v->ahrs.get_hagl(hagl_m)) {
            hagl_m = 0.0f;
        }
        mavlink_optical_flow_t m;
        optical_flow_fields(HK_HAL::micros64(), v->optflow.quality(), v->optflow.flowRate(),
                            v->optflow.bodyRate(), hagl_m, m);
        (void)mavlink_msg_optical_flow_send_struct(get_chan(), &m);
        return true;
    }
    case MSG_ADSB_VEHICLE: {
        // The obstacle database paces itself by this link's interval for
        // the kind and checks the room before each message.
        HK_OADatabase *db = HK_OADatabase::get_singleton();
        if (v == nullptr || db == nullptr) {
            return true;
        }
        // Starts at 0 because the result of the lookup is dropped and the value is passed on
        // regardless.
        uint16_t interval_ms = 0;
        (void)get_hk_message_interval(MSG_ADSB_VEHICLE, interval_ms);
        HK_OAContext ctx;
        // The flag travels with the origin so that the database can tell a filled origin from one
        // that is not yet known.
        ctx.have_origin = v->ahrs_get_origin(ctx.ekf_origin);
        AdsbSender sender(*this);
        db->send_adsb_vehicle(sender, uint8_t(get_chan()), interval_ms, ctx);
        return true;
    }
    case MSG_FENCE_STATUS: {
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_FENCE_STATUS_LEN) {
            return false;
        }
        mavlink_fence_status_t m;
        // The message starts uninitialised and is sent only if fence_status() reports that it
        // filled it in. The vehicle is tested first, as the arguments reach into it.
        if (v != nullptr &&
            QV_FenceMavlink::fence_status(&v->fence, true, v->avoid.limits_active(), m)) {
            (void)mavlink_msg_fence_status_send_struct(get_chan(), &m);
        }
        return true;
    }
    default:
        return GCS_MAVLINK::try_send_message(id);
    }
}

// The scale applies to desired and achieved alone, to turn radians into degrees where needed: a
// target of 0.5 rad/s is sent as about 28.6. The controller's terms go out unscaled.
void GCS_MAVLINK_Trakon::pid_tuning_fields(uint8_t axis, const HK_PIDInfo &info, float scale,
                                           mavlink_pid_tuning_t &m)
{
    m = {};
    m.axis = axis;
    m.desired = info.target * scale;
    m.achieved = info.actual * scale;
    m.FF = info.FF;
    m.P = info.P;
    m.I = info.I;
    m.D = info.D;
    m.SRate = info.slew_rate;
    m.PDmod = info.Dmod;
}

// The place of a row in the table is its bit number in GCS_PID_MASK, so moving or inserting rows
// changes what a stored parameter value selects. A mask of 5 has bits 0 and 2 set and sends the
// steering rate and pitch-to-throttle records.
void GCS_MAVLINK_Trakon::send_pid_tuning(Trakon &v)
{
    constexpr float RAD_TO_DEG_F = 57.29578f;
    VT_AttitudeControl &control = v.control;
    HK_WheelRateControl &wheels = v.g2().wheel_rate_control;
    // GCS_PID_MASK bit -> axis, record and scale of desired / achieved.
    const struct {
        uint8_t axis;
        const HK_PIDInfo *info;
        float scale;
    } rows[] = {
        {PID_TUNING_STEER, &control.get_steering_rate_pid_info(), RAD_TO_DEG_F},
        {PID_TUNING_ACCZ, &control.get_throttle_speed_pid_info(), 1.0f},
        {PID_TUNING_PITCH, &control.get_pitch_to_throttle_pid_info(), RAD_TO_DEG_F},
        {PID_TUNING_WHEEL_LEFT, &wheels.get_pid(0).get_pid_info(), 1.0f},
        {PID_TUNING_WHEEL_RIGHT, &wheels.get_pid(1).get_pid_info(), 1.0f},
        {PID_TUNING_SAIL_HEEL, &control.get_sailboat_heel_pid_info(), 1.0f},
    };
    const uint32_t mask = uint32_t(_front.gcs_pid_mask_param.get());
    for (uint8_t bit = 0; bit < sizeof(rows) / sizeof(rows[0]); bit++) {
        if ((mask & (1U << bit)) == 0) {
            continue;
        }
        // Checked for each message, as one call can send several and each uses up room.
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_PID_TUNING_LEN) {
            return; // the rest waits for the next round
        }
        mavlink_pid_tuning_t m;
        pid_tuning_fields(rows[bit].axis, *rows[bit].info, rows[bit].scale, m);
        (void)mavlink_msg_pid_tuning_send_struct(get_chan(), &m);
    }
}

int16_t GCS_MAVLINK_Trakon::vfr_hud_throttle() const
{
    const Trakon *v = Trakon::get_singleton();
    // The fraction is cut off by the cast, and 0 is reported when there is no vehicle.
    return v != nullptr ? int16_t(v->motors.get_throttle()) : 0;
}

// Leaves loc untouched when it returns false, so callers must look at the result before using it.
bool GCS_MAVLINK_Trakon::get_home_location(Location &loc) const
{
    const Trakon *v = Trakon::get_singleton();
    if (v == nullptr || !v->ahrs.home_is_set()) {
        return false;
    }
    loc = v->ahrs.get_home();
    return true;
}

bool GCS_MAVLINK_Trakon::get_origin_location(Location &loc) const
{
    const Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->ahrs.get_origin(loc);
}
