/*
 * Replays the transmitter script as periodic channel messages. Each tick first brings the stick
 * state up to the bus time, then sends that state unless the script is in a silence.
 */
#include "sim/devices/can/DroneCANRcPeer.hpp"

#include "sim/devices/rc/RcScript.hpp"

#include "dronecan/dronecan/sensors/rc/RCInput.hpp"

namespace sim {

namespace {

using RCInput = HK_DSDL::dronecan::sensors::rc::RCInput;

} // namespace

DroneCANRcPeer::DroneCANRcPeer(const CanPeerContext &context, uint8_t address)
    : DroneCANPeer(context, "rc", address), _script(context.rc_script)
{
}

void DroneCANRcPeer::on_running(uint64_t now_us)
{
    every(now_us, PERIOD_US, PERIOD_US,
          [](DroneCANPeer &p) { static_cast<DroneCANRcPeer &>(p).send_channels(); });
}

// Applies each due step once and stops at the first later one, so the steps must be sorted by
// time. A peer that gets its id late catches up on the whole backlog in its first tick.
void DroneCANRcPeer::apply_steps(double now_s)
{
    while (_script != nullptr && _next_step < _script->steps.size() &&
           _script->steps[_next_step].at_s <= now_s) {
        // Only the sticks: the other steps are serial lines' faults.
        (void)_sticks.apply(_script->steps[_next_step++]);
    }
}

void DroneCANRcPeer::send_channels()
{
    const double now_s = double(VirtualCanBus::now_us()) * 1e-6;
    // Done before the silence test, so steps that fall within a silence still take effect and show
    // in the first message after it.
    apply_steps(now_s);
    if (now_s < _sticks.silent_until_s) {
        return;
    }
    RCInput m{};
    m.status =
        uint16_t(RCInput::STATUS_QUALITY_VALID | (_sticks.failsafe ? RCInput::STATUS_FAILSAFE : 0));
    m.quality = QUALITY;
    m.id = 0;
    m.rcin.len = NUM_CHANNELS;
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        m.rcin.data[i] = _sticks.us[i];
    }
    broadcast(m);
}

std::unique_ptr<CanPeer> make_dronecan_rc(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new DroneCANRcPeer(context, address));
}

} // namespace sim
