// The simulated DroneCAN RC receiver node (--can rc@N, or @dna for a
// dynamic id): the transmitter of the --rc script (its "at T ch ...",
// "failsafe" and "silence" lines; the others concern serial receivers)
// sent as dronecan.sensors.rc.RCInput at 50 Hz: 16 channels in µs (every
// channel 1500 until the script sets it), receiver id 0, quality 255 as
// RSSI with its valid bit, the failsafe bit while the script marks
// failsafe, nothing while it is silent. Without a script the channels
// stay centred.
//
// The base's faults (silent, unhealthy, restart, corrupt, latefollowup)
// hold as for every peer; RC input has no float fields, so nan and inf
// change nothing.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"
#include "sim/devices/rc/RcScript.hpp"

namespace sim {

class DroneCANRcPeer final : public DroneCANPeer {
public:
    static constexpr uint64_t PERIOD_US = 20000;
    static constexpr uint8_t NUM_CHANNELS = RcScript::Sticks::NUM_CHANNELS;
    static constexpr uint8_t QUALITY = 255;

    DroneCANRcPeer(const CanPeerContext &context, uint8_t address);

protected:
    void on_running(uint64_t now_us) override;

private:
    void send_channels();
    void apply_steps(double now_s);

    const RcScript *_script;
    size_t _next_step = 0;
    RcScript::Sticks _sticks;
};

std::unique_ptr<CanPeer> make_dronecan_rc(const CanPeerContext &context, uint8_t address);

} // namespace sim
