/*
 * Gives the Piccolo device models their bus attachment, fault lookup, and frame sending and
 * filtering. Outgoing packets pass through send_packet(), which applies the active faults to the
 * frame, and incoming ones through addressed(), which a model calls before it acts on a frame.
 */
#include "sim/devices/can/PiccoloPeer.hpp"

#include "platform/piccolo/PiccoloPackets.hpp"
#include "sim/devices/SensorModel.hpp"

#include <cstring>

namespace sim {

// The random stream is seeded from the name, so _name must stay declared before _random; kind and
// address together give each device its own noise.
PiccoloPeer::PiccoloPeer(const CanPeerContext &context, uint8_t address, uint8_t type,
                         const char *kind)
    : _bus(context.bus), _actuators(context.actuators), _address(address), _type(type),
      _name(std::string(kind) + std::to_string(address)),
      _random(device_stream_seed(context.seed, _name.c_str()))
{
    _node = _bus.attach_node(*this, _name.c_str());
}

bool PiccoloPeer::fault_active(const char *fault, uint64_t now_us) const
{
    for (const CanPeerFault &f : _faults) {
        if (f.fault == fault && f.active(now_us)) {
            return true;
        }
    }
    return false;
}

void PiccoloPeer::send_packet(uint8_t packet, const uint8_t *payload, uint8_t len, bool status_a)
{
    const uint64_t now = VirtualCanBus::now_us();
    if (fault_active("silent", now)) {
        return;
    }
    VirtualCanBus::Frame f;
    f.ext = true;
    f.id = Piccolo::frame_id(packet, _type, fault_active("wrongaddress", now) ? 0 : _address);
    f.dlc = len > 8 ? 8 : len;
    memcpy(f.data, payload, f.dlc);
    if (status_a && fault_active("nostatusbit", now)) {
        f.data[0] &= 0x7Fu;
    }
    // Shortening comes after the payload is copied: an 8-byte packet leaves with 7 and its last
    // byte cleared.
    if (fault_active("short", now) && f.dlc > 0) {
        f.dlc--;
        f.data[f.dlc] = 0;
    }
    _bus.node_send(_node, f);
}

// Use packet and broadcast only when this returns true, as packet may be overwritten for a
// rejected frame too.
bool PiccoloPeer::addressed(const VirtualCanBus::Frame &f, uint8_t &packet, bool &broadcast) const
{
    uint8_t type = 0, address = 0;
    if (!f.ext || f.rtr || !Piccolo::parse_id(f.id, packet, type, address) || type != _type) {
        return false;
    }
    broadcast = address == Piccolo::ADDRESS_BROADCAST;
    return broadcast || address == _address;
}

} // namespace sim
