// The kinds of peer --can can put on the bus, one entry each. A new kind
// adds its entry here (keep them sorted by name).
#include "sim/devices/can/CanPeer.hpp"
#include "sim/devices/can/CanPeerOption.hpp"

namespace sim {

namespace {

const char *const PICCOLO_FAULTS[] = {"silent",       "hwinhibit",   "noenable", "short",
                                      "wrongaddress", "nostatusbit", nullptr};

const CanPeerKind KINDS[] = {
    {"piccolo-esc", 1, 16, "1-4", PICCOLO_FAULTS, "a Piccolo ESC driving the output of motor N",
     nullptr},
    {"piccolo-servo", 1, 16, "1-4", PICCOLO_FAULTS, "a Piccolo servo driving output N", nullptr},
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

const CanPeerKind *can_peer_kinds()
{
    return KINDS;
}

} // namespace sim
