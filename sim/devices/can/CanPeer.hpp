// A simulated device on the board's CAN bus (an ESC, a servo, a sensor
// node): a behaving node of the VirtualCanBus that the --can option
// creates through its kind's entry (CanPeerKinds).
//
// A peer is built before the kernel runs and attached to the bus by its
// constructor; start() runs in kernel context when the run begins and
// sets its first timers. Everything after that is kernel context.
#pragma once

#include "sim/SimOptions.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "sim/devices/DeviceFault.hpp"
#include "sim/devices/can/CanPeerOption.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class CanActuators;
struct RcScript;
class TruthHistory;
class World;

// What a peer may use of the simulated board and world.
struct CanPeerContext {
    VirtualCanBus &bus;
    // Outputs a peer drives in place of the board's pins (ESCs, servos).
    CanActuators &actuators;
    // The world's truth, for sensor peers; null in bench tests.
    const World *world = nullptr;
    const TruthHistory *truth = nullptr;
    // Each peer draws its noise from its own stream of this seed.
    uint64_t seed = 1;
    // The parameter defaults the board boots with ("NAME VALUE" lines,
    // the frame's and --defaults'), e.g. to find the output of a motor.
    std::string param_defaults;
    // The frame, for the physics' own wiring of outputs no default names.
    Frame frame = Frame::ROVER;
    // The --rc script's transmitter, for an RC receiver peer; null without.
    const RcScript *rc_script = nullptr;
};

class CanPeer : public VirtualCanBus::CanNode {
public:
    ~CanPeer() override = default;
    // Starts the peer's timers at simulated time now_us (kernel context).
    virtual void start(uint64_t now_us) = 0;
    // A fault of --can-fault aimed at this peer's address.
    virtual void add_fault(const CanPeerFault &fault) = 0;
};

} // namespace sim
