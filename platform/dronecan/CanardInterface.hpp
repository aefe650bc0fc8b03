// What the publisher, subscriber, client and server wrappers send through:
// the node's transport (CanardInterface in can/ on the board, a loop-back
// in tests). A Transfer is one encoded payload with its data type and the
// counter its transfer id comes from.
#pragma once

#include <stdint.h>

#include "platform/dronecan/CanardCore.hpp"

namespace Canard {

struct Transfer {
    TransferKind kind;
    uint64_t signature;
    uint16_t data_type_id;
    uint8_t *transfer_id; // a broadcast or request increments it when queued
    uint8_t priority;
    const uint8_t *payload;
    uint16_t length;
    uint32_t timeout_ms; // the frames' send deadline from now
};

class Interface {
public:
    virtual ~Interface() = default;
    // Queue a transfer; true when at least one frame was queued.
    virtual bool broadcast(const Transfer &transfer) = 0;
    virtual bool request(uint8_t destination_node_id, const Transfer &transfer) = 0;
    virtual bool respond(uint8_t destination_node_id, const Transfer &transfer) = 0;
    virtual uint8_t get_node_id() const = 0;
};

} // namespace Canard
