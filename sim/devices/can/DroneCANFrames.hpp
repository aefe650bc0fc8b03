// The simulated DroneCAN peers' own frame layer, host only: CAN
// identifiers of messages, services and anonymous messages, the tail byte,
// the transfer CRC of multi-frame transfers, cutting a payload into frames
// and putting received frames back together. It is written apart from the
// firmware's transport so that a fault there cannot hide in a peer that
// shares it; the peers encode and decode payloads with the generated
// records.
//
// Identifier layouts (29 bits): message = priority 24-28, type 8-23, bit 7
// clear, source 0-6; anonymous message = priority, discriminator 10-23,
// low two type bits 8-9, source 0; service = priority, type 16-23, request
// bit 15, destination 8-14, bit 7 set, source. Tail byte: start 7, end 6,
// toggle 5 (clear in the first frame), transfer id 0-4. A multi-frame
// transfer begins with the CRC-16-CCITT-FALSE of the type's signature
// (8 bytes, little-endian) and the payload, low byte first.
#pragma once

#include "sim/board/VirtualCanBus.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace sim {
namespace dronecan {

enum class Kind : uint8_t { Message, Request, Response };

uint32_t message_id(uint8_t priority, uint16_t type, uint8_t source);
uint32_t anonymous_id(uint8_t priority, uint16_t discriminator, uint16_t type);
uint32_t service_id(uint8_t priority, uint8_t type, bool request, uint8_t destination,
                    uint8_t source);

// CRC-16-CCITT-FALSE (polynomial 0x1021) continued from crc.
uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF);
// The transfer CRC: the signature's bytes, then the payload.
uint16_t transfer_crc(uint64_t signature, const std::vector<uint8_t> &payload);

// The frames of one transfer (extended, in order).
std::vector<VirtualCanBus::Frame> frames_of(uint32_t id, uint8_t transfer_id, uint64_t signature,
                                            const std::vector<uint8_t> &payload);

// One received transfer.
struct Transfer {
    Kind kind = Kind::Message;
    uint16_t type = 0;
    uint8_t source = 0; // 0: anonymous
    uint8_t destination = 0;
    uint8_t transfer_id = 0;
    uint8_t priority = 0;
    std::vector<uint8_t> payload;
};

// Puts frames back together per (identifier without priority): a start
// frame begins a transfer, toggles must alternate, a multi-frame transfer
// must carry its CRC over the type's signature.
class Reassembler {
public:
    // Feeds one frame of a type whose signature is given; true and the
    // transfer in out when it completed one.
    bool feed(const VirtualCanBus::Frame &f, uint64_t signature, Transfer &out);
    // Frames dropped (bad toggle, CRC, missing start).
    uint32_t errors() const { return _errors; }

private:
    struct Partial {
        Transfer t;
        bool toggle = false;
    };
    std::map<uint32_t, Partial> _partials;
    uint32_t _errors = 0;
};

// Splits an identifier into its transfer's header fields; false for a
// standard or remote frame, or one without a tail byte.
bool parse_header(const VirtualCanBus::Frame &f, Transfer &t);

} // namespace dronecan
} // namespace sim
