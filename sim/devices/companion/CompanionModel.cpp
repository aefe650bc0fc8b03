/*
 * Turns the simulated truth into a companion's MAVLink vision messages and feeds them to a USART.
 * start() gives each stream its own chain of kernel events; each event updates the faults, builds
 * a frame with frame_at() and delivers it, garbled if the line rate does not match. The streams
 * share one origin, heading, reset counter, sequence number and noise generator, so a frame of one
 * stream can affect the next frame of another. Streams must be added before start(), which
 * schedules only those it finds.
 */
#include "sim/devices/companion/CompanionModel.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/mavlink/FollowTargetPeer.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;
constexpr float POS_VARIANCE_M2 = 0.01f;
constexpr float ANG_VARIANCE_RAD2 = 0.001f;
constexpr float CONFIDENCE_PCT = 100.0f;
// Upper-triangle indices of the 6x6 pose covariance's diagonal.
constexpr int COV_DIAGONAL[6] = {0, 6, 11, 15, 18, 20};

// The rotation taking attitude a to attitude b, in a's body axes, as a
// rotation vector (axis times angle, rad).
Vec3 rotation_between(const Quat &a, const Quat &b)
{
    // conj(a) * b
    const double w = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
    const double x = a.w * b.x - a.x * b.w - a.y * b.z + a.z * b.y;
    const double y = a.w * b.y + a.x * b.z - a.y * b.w - a.z * b.x;
    const double z = a.w * b.z - a.x * b.y + a.y * b.x - a.z * b.w;
    const double s = std::sqrt(x * x + y * y + z * z);
    // With almost no rotation the axis is undefined, and dividing by s would blow up.
    if (s < 1e-12) {
        return {};
    }
    double angle = 2.0 * std::atan2(s, w);
    // A quaternion and its negative are the same rotation, so the angle may come out the long way
    // round. Taking off a full turn gives the short way: 2π - 0.1 becomes -0.1 about the opposite
    // axis.
    if (angle > 3.14159265358979323846) {
        angle -= 2.0 * 3.14159265358979323846;
    }
    return Vec3(x, y, z) * (angle / s);
}

} // namespace

CompanionModel::CompanionModel(bool heading_given, double heading_deg,
                               const VirtualClockPort &clock, const TruthHistory &truth,
                               uint64_t run_seed)
    : SensorModel("companion", SimSensor::COUNT, clock, truth, run_seed),
      _heading_given(heading_given), _heading_rad(heading_deg * DEG_TO_RAD)
{
}

// Returns false for another device's fault, so a caller can offer it elsewhere. For kinds not kept
// here the result is that of add_fault().
bool CompanionModel::add_companion_fault(const DeviceFault &fault)
{
    if (fault.device != device_name()) {
        return false;
    }
    if (fault.kind == DeviceFault::Kind::RESET || fault.kind == DeviceFault::Kind::QUALITY) {
        _companion_faults.push_back({fault, false});
        return true;
    }
    return add_fault(fault);
}

void CompanionModel::apply_resets(uint64_t t_us, const GroundTruth &t)
{
    // Resets are applied lazily, by the first frame of any stream at or after their start time.
    // Each one fires once, and several due together each step the counter, which wraps from 255 to
    // 0.
    for (CompanionFault &f : _companion_faults) {
        if (f.fault.kind != DeviceFault::Kind::RESET || f.done || t_us < f.fault.start_us) {
            continue;
        }
        f.done = true;
        _origin_ned_m = t.position_ned_m;
        if (!_heading_given) {
            _heading_rad = t.yaw_rad;
        }
        _reset_counter++;
        // The next increment must not span the restart; it goes out with a zero time step and only
        // sets a new base.
        _have_last_delta = false;
    }
}

int8_t CompanionModel::quality_at(uint64_t t_us) const
{
    int8_t q = QUALITY_PCT;
    // Where quality faults overlap, the one added last wins.
    for (const CompanionFault &f : _companion_faults) {
        if (f.fault.kind == DeviceFault::Kind::QUALITY && f.fault.active_at(t_us)) {
            q = int8_t(f.fault.factor);
        }
    }
    return q;
}

void CompanionModel::add_stream(Stream s, double rate_hz)
{
    // The period is rounded to whole microseconds: 30 Hz becomes 33333.
    _streams.push_back({s, uint64_t(std::llround(1e6 / rate_hz))});
}

void CompanionModel::companion_pose(const GroundTruth &t, Vec3 &pos_m, Vec3 &vel_m_s,
                                    double &yaw_rad) const
{
    // The companion's x axis points along _heading_rad from north.
    const double c = std::cos(_heading_rad), s = std::sin(_heading_rad);
    // Rotates north and east into the companion's axes; down is unchanged. With a heading of 90
    // degrees, a point 5 m east of the origin becomes x = 5, y = 0.
    const Vec3 d = t.position_ned_m - _origin_ned_m;
    pos_m = Vec3(c * d.x + s * d.y, -s * d.x + c * d.y, d.z);
    const Vec3 &v = t.velocity_ned_m_s;
    vel_m_s = Vec3(c * v.x + s * v.y, -s * v.x + c * v.y, v.z);
    // Wraps the difference into -π to π: a yaw of 10 degrees with a heading of 350 gives 20, not
    // -340.
    yaw_rad = std::remainder(t.yaw_rad - _heading_rad, 2.0 * 3.14159265358979323846);
}

std::vector<uint8_t> CompanionModel::frame_at(Stream s, uint64_t t_us)
{
    const GroundTruth &t = truth_at(t_us);
    if (!_have_origin) {
        // A camera's frame starts where it is and, unless told, as it faces.
        _origin_ned_m = t.position_ned_m;
        if (!_heading_given) {
            _heading_rad = t.yaw_rad;
        }
        _have_origin = true;
    }
    // This must come before companion_pose(), so that the frame that triggers a reset already
    // carries the new origin and counter.
    apply_resets(t_us, t);
    const uint64_t stamp_us = t_us + CLOCK_AHEAD_US;
    const double sd = POS_NOISE_SD_M * noise_factor();
    Vec3 pos, vel;
    double yaw;
    companion_pose(t, pos, vel, yaw);
    switch (s) {
    case Stream::POSE: {
        mavlink_vision_position_estimate_t m = {};
        m.usec = stamp_us;
        // The draws come from the generator all streams share, so adding or reordering one changes
        // the later noise of a seeded run.
        m.x = float(pos.x + rng().normal() * sd);
        m.y = float(pos.y + rng().normal() * sd);
        m.z = float(pos.z + rng().normal() * sd);
        m.roll = float(t.roll_rad);
        m.pitch = float(t.pitch_rad);
        m.yaw = float(yaw);
        // The rows of the upper triangle hold 6, 5, 4, 3, 2 and 1 values, which puts the diagonal
        // at 0, 6, 11 and so on. Elements off the diagonal stay zero.
        for (int i = 0; i < 6; i++) {
            m.covariance[COV_DIAGONAL[i]] = i < 3 ? POS_VARIANCE_M2 : ANG_VARIANCE_RAD2;
        }
        m.reset_counter = _reset_counter;
        uint8_t payload[MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE_LEN] = {};
        mavlink_msg_vision_position_estimate_pack_payload(payload, &m);
        // One sequence number runs across the streams, as MAVLink counts per sending component; it
        // wraps at 255.
        return FollowTargetPeer::frame(MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, payload,
                                       sizeof(payload), SYSID, COMPID, _seq++);
    }
    case Stream::SPEED: {
        mavlink_vision_speed_estimate_t m = {};
        m.usec = stamp_us;
        m.x = float(vel.x);
        m.y = float(vel.y);
        m.z = float(vel.z);
        // In MAVLink a NaN first element marks the covariance as unknown, so the zeros after it
        // are not read as perfect certainty.
        m.covariance[0] = NAN;
        m.reset_counter = _reset_counter;
        uint8_t payload[MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE_LEN] = {};
        mavlink_msg_vision_speed_estimate_pack_payload(payload, &m);
        return FollowTargetPeer::frame(MAVLINK_MSG_ID_VISION_SPEED_ESTIMATE, payload,
                                       sizeof(payload), SYSID, COMPID, _seq++);
    }
    case Stream::ODOMETRY: {
        mavlink_odometry_t m = {};
        m.time_usec = stamp_us;
        m.x = float(pos.x + rng().normal() * sd);
        m.y = float(pos.y + rng().normal() * sd);
        m.z = float(pos.z + rng().normal() * sd);
        // Uses the yaw relative to the companion's frame, because vel is in that frame too. The
        // truth's own attitude would turn it into the wrong body axes.
        const Quat q = Quat::from_euler(t.roll_rad, t.pitch_rad, yaw);
        m.q[0] = float(q.w);
        m.q[1] = float(q.x);
        m.q[2] = float(q.y);
        m.q[3] = float(q.z);
        // The velocity in the body's axes, which the attitude turns back.
        const Vec3 v_body = q.rotate_inverse(vel);
        m.vx = float(v_body.x);
        m.vy = float(v_body.y);
        m.vz = float(v_body.z);
        m.rollspeed = float(t.gyro_rad_s.x);
        m.pitchspeed = float(t.gyro_rad_s.y);
        m.yawspeed = float(t.gyro_rad_s.z);
        for (int i = 0; i < 6; i++) {
            m.pose_covariance[COV_DIAGONAL[i]] = i < 3 ? POS_VARIANCE_M2 : ANG_VARIANCE_RAD2;
        }
        m.velocity_covariance[0] = NAN;
        m.frame_id = MAV_FRAME_LOCAL_FRD;
        m.child_frame_id = MAV_FRAME_BODY_FRD;
        m.reset_counter = _reset_counter;
        m.estimator_type = MAV_ESTIMATOR_TYPE_VIO;
        m.quality = quality_at(t_us);
        uint8_t payload[MAVLINK_MSG_ID_ODOMETRY_LEN] = {};
        mavlink_msg_odometry_pack_payload(payload, &m);
        return FollowTargetPeer::frame(MAVLINK_MSG_ID_ODOMETRY, payload, sizeof(payload), SYSID,
                                       COMPID, _seq++);
    }
    case Stream::DELTA:
    default: {
        mavlink_vision_position_delta_t m = {};
        m.time_usec = stamp_us;
        // The first increment, and the first after a reset, has no base, so its step and deltas
        // stay zero.
        if (_have_last_delta) {
            m.time_delta_usec = t_us - _last_delta_us;
            const Vec3 dp =
                _last_delta.attitude.rotate_inverse(t.position_ned_m - _last_delta.position_ned_m);
            const Vec3 da = rotation_between(_last_delta.attitude, t.attitude);
            m.position_delta[0] = float(dp.x + rng().normal() * sd);
            m.position_delta[1] = float(dp.y + rng().normal() * sd);
            m.position_delta[2] = float(dp.z);
            m.angle_delta[0] = float(da.x);
            m.angle_delta[1] = float(da.y);
            m.angle_delta[2] = float(da.z);
        }
        m.confidence = CONFIDENCE_PCT;
        // The base moves on only after the differences are taken. It is the true state without
        // noise, so the noise of one increment does not carry into the next.
        _last_delta = t;
        _last_delta_us = t_us;
        _have_last_delta = true;
        uint8_t payload[MAVLINK_MSG_ID_VISION_POSITION_DELTA_LEN] = {};
        mavlink_msg_vision_position_delta_pack_payload(payload, &m);
        return FollowTargetPeer::frame(MAVLINK_MSG_ID_VISION_POSITION_DELTA, payload,
                                       sizeof(payload), SYSID, COMPID, _seq++);
    }
    }
}

bool CompanionModel::line_matches() const
{
    // Compares whole microseconds per byte of 10 bits, rounded up: 921600 baud gives 11. Rates
    // whose byte time comes to the same value count as matching.
    return _usart != nullptr && _usart->byte_time_us() != 0 &&
           _usart->byte_time_us() == (10U * 1000000U + BAUD - 1) / BAUD;
}

void CompanionModel::start(uint64_t at_us)
{
    for (size_t i = 0; i < _streams.size(); i++) {
        // Spread over the first period so the streams do not all collide.
        schedule(i, at_us + _streams[i].period_us * (i + 1) / (_streams.size() + 1));
    }
}

void CompanionModel::schedule(size_t i, uint64_t due_us)
{
    HK_HostKernel::schedule_event(due_us, device_name(), [this, i, due_us] {
        // Faults must be brought up to due_us before stopped() and the noise factor are read.
        update_faults(due_us);
        if (!stopped() && _usart != nullptr) {
            std::vector<uint8_t> out = frame_at(_streams[i].stream, due_us);
            // A mismatch replaces the bytes but keeps their number, and the frame is still built,
            // so sequence and increments move on as usual.
            if (!line_matches()) {
                for (uint8_t &c : out) {
                    c = uint8_t(rng().uniform() * 256.0);
                }
            }
            _usart->receive(out.data(), out.size());
        }
        // Rescheduling happens even while stopped, so the stream resumes by itself. Counting from
        // due_us keeps the period free of drift.
        schedule(i, due_us + _streams[i].period_us);
    });
}

} // namespace sim
