/*
 * Plays a beacon-tracking camera in up to two forms: a companion computer whose MAVLink frames go
 * to a sink, and an IR-LOCK chip model that is handed sightings. start() sets off one event chain
 * per enabled output, and each event does its work for its due time and then schedules its
 * successor. Both cameras share the options, clock and truth, but take their faults separately.
 */
#include "sim/devices/irlock/LandingTargetRig.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/mavlink/FollowTargetPeer.hpp"

#include <cmath>

namespace sim {

LandingTargetRig::LandingTargetRig(const LandingTargetOption &opt, const VirtualClockPort &clock,
                                   const TruthHistory &truth, uint64_t run_seed)
    : _opt(opt), _camera("landing-target", _opt, clock, truth, run_seed),
      _irlock_camera("irlock", _opt, clock, truth, run_seed)
{
    // The pointer doubles as the switch for the IR-LOCK side: add_fault() and start() test it,
    // while irlock_frame_at() uses it untested and so needs a bus to have been given.
    if (_opt.irlock_bus >= 0) {
        _irlock.reset(new IrLockCameraModel(device_stream_seed(run_seed, "irlock-chip")));
    }
}

bool LandingTargetRig::add_fault(const DeviceFault &fault)
{
    // A fault the first camera accepts is not offered to the second, and one that only the second
    // would take is refused when there is no chip.
    return _camera.add_fault(fault) || (_irlock && _irlock_camera.add_fault(fault));
}

void LandingTargetRig::start(uint64_t at_us)
{
    if (_opt.port >= 0) {
        HK_HostKernel::schedule_event(at_us, "landing-target", [this, at_us] { send(at_us); });
    }
    if (_irlock) {
        HK_HostKernel::schedule_event(at_us, "irlock", [this, at_us] { feed(at_us); });
    }
}

mavlink_landing_target_t LandingTargetRig::message_for(const LandingTargetOption &opt,
                                                       const Vec3 &image_m, uint64_t t_us)
{
    const Vec3 s = LandingTargetCamera::to_sensor(image_m);
    mavlink_landing_target_t m = {};
    m.time_usec = t_us;
    m.distance = float(image_m.length());
    m.frame = opt.frame;
    m.q[0] = 1.0f;
    if (opt.form == LandingTargetOption::Form::POSITION) {
        m.x = float(s.x);
        m.y = float(s.y);
        m.z = float(s.z);
        m.position_valid = 1;
    } else {
        // A beacon at image (1, 0, 10) gives angle_x 0 and angle_y atan(0.1), about 0.0997 rad;
        // position_valid keeps its zero from the initialiser.
        m.angle_x = float(std::atan2(image_m.y, image_m.z));
        m.angle_y = float(std::atan2(image_m.x, image_m.z));
    }
    return m;
}

std::vector<uint8_t> LandingTargetRig::frame_at(uint64_t t_us)
{
    Vec3 v;
    // Leaving before _seq is used means an unseen beacon makes no gap in the sequence numbers.
    if (!_camera.measure(t_us, true, v)) {
        return {};
    }
    const mavlink_landing_target_t m = message_for(_opt, v, t_us);
    uint8_t payload[MAVLINK_MSG_ID_LANDING_TARGET_LEN] = {};
    mavlink_msg_landing_target_pack_payload(payload, &m);
    return FollowTargetPeer::frame(MAVLINK_MSG_ID_LANDING_TARGET, payload, sizeof(payload), SYSID,
                                   COMPID, _seq++);
}

void LandingTargetRig::irlock_frame_at(uint64_t t_us)
{
    const bool stopped = _irlock_camera.stopped_now(t_us);
    _irlock->set_stopped(stopped);
    _irlock->set_noise_factor(_irlock_camera.noise_factor_now());
    Vec3 v;
    if (!stopped && _irlock_camera.measure(t_us, false, v)) {
        _irlock->set_beacon(v.x, v.y, v.z, t_us);
    } else {
        _irlock->clear_beacon(t_us);
    }
}

void LandingTargetRig::send(uint64_t due_us)
{
    const std::vector<uint8_t> f = frame_at(due_us);
    if (!f.empty() && _sink) {
        _sink(f.data(), f.size());
    }
    // Counted from the due time, 50000 us at 20 Hz, so the period does not drift.
    const uint64_t next = due_us + uint64_t(std::llround(1e6 / RATE_HZ));
    HK_HostKernel::schedule_event(next, "landing-target", [this, next] { send(next); });
}

void LandingTargetRig::feed(uint64_t due_us)
{
    irlock_frame_at(due_us);
    const uint64_t next = due_us + IrLockCameraModel::FRAME_US;
    HK_HostKernel::schedule_event(next, "irlock", [this, next] { feed(next); });
}

} // namespace sim
