// What the simulated Piccolo ESC and servo share: their address on the
// bus, their periodic status packets and the faults --can-fault gives
// them (from T for D seconds):
//   silent        sends nothing
//   hwinhibit     reports (and is) hardware inhibited: never runs
//   noenable      ignores its enable packet
//   short         every packet one byte short
//   wrongaddress  sends from address 0 instead of its own
//   nostatusbit   status A with its valid bit (byte 0 bit 7) clear
#pragma once

#include "sim/SimRandom.hpp"
#include "sim/devices/can/CanPeer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class PiccoloPeer : public CanPeer {
public:
    // type: 0x20 ESC, 0x00 servo; kind names it in traces (kind and
    // address, "piccolo-esc2").
    PiccoloPeer(const CanPeerContext &context, uint8_t address, uint8_t type, const char *kind);
    ~PiccoloPeer() override = default;

    void add_fault(const CanPeerFault &fault) override { _faults.push_back(fault); }
    uint8_t address() const { return _address; }
    bool fault_active(const char *fault, uint64_t now_us) const;

protected:
    // Sends packet with payload, applying the faults in force.
    void send_packet(uint8_t packet, const uint8_t *payload, uint8_t len, bool status_a);
    // Splits a frame addressed to this device (or to all): true with its
    // packet id when it is one.
    bool addressed(const VirtualCanBus::Frame &f, uint8_t &packet, bool &broadcast) const;

    VirtualCanBus &_bus;
    CanActuators &_actuators;
    const uint8_t _address;
    const uint8_t _type;
    const std::string _name;
    SimRandom _random;
    uint8_t _node = 0;

private:
    std::vector<CanPeerFault> _faults;
};

} // namespace sim
