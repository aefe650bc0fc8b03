// The DroneCAN transport: turns transfers into 29-bit CAN frames and back.
//
// Sending: a transfer becomes one frame (payload up to 7 bytes) or several
// (the first carrying the transfer CRC, every one but the last 7 data bytes),
// each ending in the tail byte (start, end, toggle, transfer id). Frames wait
// in one queue ordered by CAN id (the bus's own priority order; equal ids
// keep their order), each with a deadline and a mask of the interfaces it
// still has to go out on; the caller's transmit loop walks the queue and
// clean-up removes what is done or late.
//
// Receiving: frames are reassembled per (data type, transfer kind, source,
// destination). A start frame (re)starts its transfer; a later frame must
// carry the same transfer id and the alternate toggle; a multi-frame
// transfer must match its CRC. A transfer whose frames stop for more than
// 2 s is dropped by the clean-up. An anonymous message (source 0) is a
// single frame whose id carries a discriminator and the low 2 bits of its
// data type id.
//
// Memory: everything lives in blocks of the BlockPool given to init; an
// exhausted pool fails the send (OUT_OF_MEMORY) or the reception
// (RxResult::OUT_OF_MEMORY), never anything else.
//
// Threads: not locked itself, apart from the pool. Sending and walking the
// queue must hold one lock, receiving another; the clean-up needs both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/dronecan/CanardBlockPool.hpp"

namespace Canard {

enum class TransferKind : uint8_t { Response = 0, Request = 1, Broadcast = 2 };

// CAN id flags of Frame::id (the id proper is in the low 29 bits).
static constexpr uint32_t FRAME_EFF = 1UL << 31; // 29-bit (extended) id
static constexpr uint32_t FRAME_RTR = 1UL << 30;
static constexpr uint32_t FRAME_ERR = 1UL << 29;
static constexpr uint32_t FRAME_ID_MASK = 0x1FFFFFFFUL;

struct Frame {
    uint32_t id; // with the FRAME_ flags
    uint8_t data[8];
    uint8_t len;   // 0..8
    uint8_t iface; // interface it came in on
};

// A transfer to send (the record the node fills for each send).
struct TxRequest {
    TransferKind kind;
    uint64_t signature; // of the data type, for the transfer CRC
    uint16_t data_type_id;
    uint8_t *transfer_id; // counter: used as is; a broadcast or request increments it
    uint8_t priority;     // 0 (highest) .. 31
    const uint8_t *payload;
    uint16_t length;
    uint64_t deadline_us;
    uint8_t iface_mask; // bit i: send on interface i
};

// A complete transfer handed to the reception callback; payload is valid
// only during the call.
struct RxTransfer {
    uint64_t timestamp_us; // of the first frame
    const uint8_t *payload;
    uint16_t length;
    uint16_t data_type_id;
    TransferKind kind;
    uint8_t transfer_id;
    uint8_t priority;
    uint8_t source_node_id; // 0: anonymous
    uint8_t iface;
};

enum class RxResult : uint8_t {
    OK = 0,
    OUT_OF_MEMORY,
    INCOMPATIBLE,  // not a DroneCAN frame (11-bit, remote, error, no tail byte)
    WRONG_ADDRESS, // a service transfer for another node
    NOT_WANTED,    // no handler takes this data type
    MISSED_START,  // a continuation without its start
    WRONG_TOGGLE,
    UNEXPECTED_TID, // a continuation of another transfer, or a repeated one
    SHORT_FRAME,    // a multi-frame start without room for the CRC
    BAD_CRC,
    TOO_LONG, // more payload than MAX_PAYLOAD
};

// Send errors (negative results of broadcast/request/respond).
static constexpr int16_t ERR_INVALID_ARGUMENT = -2;
static constexpr int16_t ERR_OUT_OF_MEMORY = -3;
static constexpr int16_t ERR_NODE_ID_NOT_SET = -4;

// One queued frame, in one pool block.
struct TxItem {
    uint16_t next;
    uint8_t len;
    uint8_t iface_mask;
    uint32_t id; // 29-bit id, no flags
    uint64_t deadline_us;
    uint8_t data[8];
};

class Core {
public:
    // Largest reassembled payload: the largest record the node speaks.
    static constexpr uint16_t MAX_PAYLOAD = 544;
    // A transfer whose frames stop for this long is dropped.
    static constexpr uint64_t TRANSFER_TIMEOUT_US = 2000000;
    static constexpr uint8_t BROADCAST_NODE_ID = 0;

    // Asked before a transfer is reassembled: whether it is wanted and, if
    // so, the data type's signature (for the CRC).
    typedef bool (*ShouldAccept)(void *user, uint64_t *signature, uint16_t data_type_id,
                                 TransferKind kind, uint8_t source_node_id);
    typedef void (*OnReception)(void *user, const RxTransfer &transfer);

    void init(void *memory, size_t size, Lock *pool_lock, ShouldAccept should_accept,
              OnReception on_reception, void *user);

    // 1..127; 0 leaves the node anonymous (it may then only broadcast
    // single-frame messages of data type ids 0..3).
    void set_node_id(uint8_t node_id) { _node_id = node_id <= 127 ? node_id : 0; }
    uint8_t node_id() const { return _node_id; }

    // Queue a transfer; the number of frames queued (> 0), or a negative
    // ERR_ code (nothing queued then). A request or response goes to
    // destination (1..127). A response uses the request's transfer id as
    // the counter holds it and leaves the counter alone.
    int16_t broadcast(const TxRequest &request);
    int16_t request_or_respond(uint8_t destination, const TxRequest &request);

    // The queue, highest priority first.
    TxItem *tx_first() const
    {
        return _tx_head == BlockPool::NONE ? nullptr : _pool.as<TxItem>(_tx_head);
    }
    TxItem *tx_next(const TxItem *item) const
    {
        return item->next == BlockPool::NONE ? nullptr : _pool.as<TxItem>(item->next);
    }
    bool tx_empty() const { return _tx_head == BlockPool::NONE; }

    // One received frame at the given time.
    RxResult handle_rx_frame(const Frame &frame, uint64_t timestamp_us);

    // Drops queued frames that are sent everywhere (mask 0) or late, and
    // transfers whose last frame is more than TRANSFER_TIMEOUT_US old.
    void cleanup(uint64_t now_us);

    BlockPool::Stats pool_stats() const { return _pool.stats(); }

    // The transfer CRC of a payload (CRC-16-CCITT-FALSE over the signature's
    // eight bytes, least significant first, then the payload).
    static uint16_t transfer_crc(uint64_t signature, const uint8_t *payload, uint16_t length);
    static uint16_t crc16_add(uint16_t crc, const uint8_t *data, size_t length);

private:
    int16_t enqueue(uint32_t id_base, uint8_t transfer_id, const TxRequest &request);
    void tx_insert(uint16_t index);
    uint16_t find_rx_state(uint32_t key, uint16_t *prev) const;
    void release_rx_buffers(uint16_t state_index);
    void drop_rx_state(uint16_t state_index, uint16_t prev);
    bool append_payload(uint16_t state_index, const uint8_t *data, uint8_t length);

    BlockPool _pool;
    ShouldAccept _should_accept = nullptr;
    OnReception _on_reception = nullptr;
    void *_user = nullptr;
    uint8_t _node_id = 0;
    uint16_t _tx_head = BlockPool::NONE;
    uint16_t _rx_head = BlockPool::NONE;
    uint8_t _scratch[MAX_PAYLOAD];
};

} // namespace Canard
