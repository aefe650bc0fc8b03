/*
 * Splits outgoing transfers into CAN frames and joins incoming frames back into transfers, with
 * queued frames, reassembly states and payload pieces all stored in blocks of one pool.
 * broadcast() and request_or_respond() build the frame id and pass it to enqueue(), which keeps
 * the send list sorted by id. handle_rx_frame() finds or creates a state by key, collects payload
 * and calls the reception callback once a transfer is complete. init() must come first, and
 * cleanup() must run regularly to return expired blocks. Only the pool locks itself, so calls that
 * touch the same list must not overlap.
 */
#include "platform/dronecan/CanardCore.hpp"

#include <string.h>

namespace Canard {

namespace {

// Tail byte.
constexpr uint8_t TAIL_START = 0x80;
// Start and end set together mark a transfer that fits in one frame.
constexpr uint8_t TAIL_END = 0x40;
// Alternates from frame to frame, starting at 0, so a repeated frame can be told from the next
// one.
constexpr uint8_t TAIL_TOGGLE = 0x20;
// Transfer ids are 5 bits, 0 to 31, and wrap.
constexpr uint8_t TAIL_TID = 0x1F;

// Reassembly state of one (data type, kind, source, destination), one block.
struct RxState {
    // Index of the next state in the list at _rx_head, or NONE.
    uint16_t next;
    uint16_t buffer; // first payload block
    uint32_t key;
    uint64_t started_us;
    uint32_t last_frame_after_us; // of the latest frame, from started_us
    // CRC carried by the start frame, compared with crc_running at the end frame.
    uint16_t crc_expected;
    uint16_t crc_running;
    uint16_t length;
    uint8_t transfer_id;
    uint8_t toggle; // expected in the next frame
    // 0 while the state waits in the list for the next transfer of its key.
    uint8_t in_progress;
    uint8_t iface;
};
// The fields add up to 30 bytes, so there is almost no spare room. A second 64-bit time in place
// of last_frame_after_us would not fit.
static_assert(sizeof(RxState) <= BlockPool::BLOCK_SIZE, "reassembly state fits a block");
static_assert(sizeof(TxItem) <= BlockPool::BLOCK_SIZE, "queued frame fits a block");

// Payload bytes of one reassembly block.
constexpr uint8_t RX_BUFFER_BYTES = BlockPool::BLOCK_SIZE - 2;
// One link of a payload chain: the index of the next block, then 30 bytes of data.
struct RxBuffer {
    uint16_t next;
    uint8_t data[RX_BUFFER_BYTES];
};
static_assert(sizeof(RxBuffer) == BlockPool::BLOCK_SIZE, "payload block fills a block");

// Packs 16 bits of type, 2 of kind and 7 each of source and destination into exactly 32 bits, so
// different transfers cannot share a key. The kind must stay below 4, or it would run into the
// type.
uint32_t make_key(uint16_t data_type_id, TransferKind kind, uint8_t source, uint8_t destination)
{
    return (uint32_t(data_type_id) << 16) | (uint32_t(kind) << 14) |
           (uint32_t(source & 0x7FU) << 7) | uint32_t(destination & 0x7FU);
}

} // namespace

// CRC-16 with polynomial 0x1021, highest bit first. The caller passes the start value, so a CRC
// can be continued piece by piece. Starting from 0xFFFF, the ASCII text 123456789 gives 0x29B1.
uint16_t Core::crc16_add(uint16_t crc, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        crc = uint16_t(crc ^ (uint16_t(data[i]) << 8));
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 0x8000U) != 0 ? uint16_t((crc << 1) ^ 0x1021U) : uint16_t(crc << 1);
        }
    }
    return crc;
}

// The signature goes in first, lowest byte first, then the payload. Sender and receiver therefore
// get a mismatch when their signatures for a type differ, even if the payload arrived intact.
// handle_rx_frame() does the same sum one frame at a time.
uint16_t Core::transfer_crc(uint64_t signature, const uint8_t *payload, uint16_t length)
{
    uint8_t sig[8];
    for (uint8_t i = 0; i < 8; i++) {
        sig[i] = uint8_t(signature >> (8U * i));
    }
    return crc16_add(crc16_add(0xFFFFU, sig, sizeof(sig)), payload, length);
}

// Both lists are simply emptied, because the pool is rebuilt and every old index is void. With
// should_accept null no transfer is accepted; with on_reception null completed transfers are
// dropped.
void Core::init(void *memory, size_t size, Lock *pool_lock, ShouldAccept should_accept,
                OnReception on_reception, void *user)
{
    _pool.init(memory, size, pool_lock);
    _should_accept = should_accept;
    _on_reception = on_reception;
    _user = user;
    _tx_head = BlockPool::NONE;
    _rx_head = BlockPool::NONE;
}

// --------------------------------------------------------------- sending

int16_t Core::broadcast(const TxRequest &request)
{
    // A null payload is allowed only with length 0.
    if (request.transfer_id == nullptr || request.priority > 31 ||
        (request.payload == nullptr && request.length > 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    uint32_t id;
    if (_node_id == 0) {
        // Anonymous: one frame, and only the low 2 bits of the type fit.
        if (request.length > 7) {
            // A longer transfer needs several frames, and the receiver can only join frames that
            // carry a source id.
            return ERR_NODE_ID_NOT_SET;
        }
        if (request.data_type_id > 3) {
            return ERR_INVALID_ARGUMENT;
        }
        // 14 bits of payload CRC go into the id, so nodes without an id that send different
        // payloads at once will usually differ in arbitration.
        const uint32_t discriminator =
            crc16_add(0xFFFFU, request.payload, request.length) & 0x3FFFU;
        id = (uint32_t(request.priority) << 24) | (discriminator << 10) |
             (uint32_t(request.data_type_id) << 8);
    } else {
        // Bit 7 stays 0 for a broadcast. Priority 16, type 341 and node 10 give 0x1001550A.
        id = (uint32_t(request.priority) << 24) | (uint32_t(request.data_type_id) << 8) | _node_id;
    }
    const int16_t result = enqueue(id, *request.transfer_id, request);
    // A failed call does not use up the transfer id; after 31 comes 0.
    if (result > 0) {
        *request.transfer_id = uint8_t((*request.transfer_id + 1U) & TAIL_TID);
    }
    return result;
}

int16_t Core::request_or_respond(uint8_t destination, const TxRequest &request)
{
    if (request.transfer_id == nullptr || request.priority > 31 || request.data_type_id > 255 ||
        (request.payload == nullptr && request.length > 0) || destination == 0 ||
        destination > 127 || request.kind == TransferKind::Broadcast) {
        return ERR_INVALID_ARGUMENT;
    }
    if (_node_id == 0) {
        return ERR_NODE_ID_NOT_SET;
    }
    // Bit 7 marks a service frame and bit 15 a request. Priority 16, type 1, a request to node 42
    // from node 10 gives 0x1001AA8A.
    const uint32_t id = (uint32_t(request.priority) << 24) |
                        (uint32_t(request.data_type_id) << 16) |
                        (request.kind == TransferKind::Request ? (1UL << 15) : 0UL) |
                        (uint32_t(destination) << 8) | 0x80U | _node_id;
    const int16_t result = enqueue(id, *request.transfer_id, request);
    // A response carries the id of the request it answers, so the caller's value is left alone.
    if (result > 0 && request.kind == TransferKind::Request) {
        *request.transfer_id = uint8_t((*request.transfer_id + 1U) & TAIL_TID);
    }
    return result;
}

// Returns the number of frames queued, or a negative error with the queue unchanged.
int16_t Core::enqueue(uint32_t id, uint8_t transfer_id, const TxRequest &request)
{
    const uint8_t tid = transfer_id & TAIL_TID;
    if (request.length <= 7) {
        const uint16_t index = _pool.allocate();
        if (index == BlockPool::NONE) {
            return ERR_OUT_OF_MEMORY;
        }
        TxItem *item = _pool.as<TxItem>(index);
        item->id = id;
        item->deadline_us = request.deadline_us;
        item->iface_mask = request.iface_mask;
        // The payload may be null when the length is 0.
        if (request.length > 0) {
            memcpy(item->data, request.payload, request.length);
        }
        // The tail byte follows the payload directly, so 7 bytes of payload fill an 8-byte frame.
        item->data[request.length] = uint8_t(TAIL_START | TAIL_END | tid);
        item->len = uint8_t(request.length + 1U);
        tx_insert(index);
        return 1;
    }
    // Multi-frame: build the whole chain first, so a full pool leaves
    // nothing half-queued.
    const uint16_t crc = transfer_crc(request.signature, request.payload, request.length);
    // The CRC takes the first 2 bytes of the stream. A 12-byte payload makes 14 bytes and 2 full
    // frames; 8 bytes make 10, sent as 7 and 3.
    const uint32_t total = uint32_t(request.length) + 2U;
    const uint16_t frames = uint16_t((total + 6U) / 7U);
    uint16_t first = BlockPool::NONE;
    uint16_t last = BlockPool::NONE;
    uint32_t offset = 0; // into CRC + payload
    uint8_t toggle = 0;
    for (uint16_t f = 0; f < frames; f++) {
        const uint16_t index = _pool.allocate();
        if (index == BlockPool::NONE) {
            // Gives back the frames built so far; none of them is in the queue yet.
            while (first != BlockPool::NONE) {
                const uint16_t next = _pool.as<TxItem>(first)->next;
                _pool.release(first);
                first = next;
            }
            return ERR_OUT_OF_MEMORY;
        }
        TxItem *item = _pool.as<TxItem>(index);
        item->next = BlockPool::NONE;
        item->id = id;
        item->deadline_us = request.deadline_us;
        item->iface_mask = request.iface_mask;
        uint8_t n = 0;
        while (n < 7 && offset < total) {
            // The CRC goes low byte first, then the payload shifted by 2.
            item->data[n++] = offset == 0   ? uint8_t(crc & 0xFFU)
                              : offset == 1 ? uint8_t(crc >> 8)
                                            : request.payload[offset - 2U];
            offset++;
        }
        // For transfer id 5 in three frames the tail bytes are 0x85, 0x25 and 0x45.
        uint8_t tail = uint8_t(tid | (toggle ? TAIL_TOGGLE : 0));
        if (f == 0) {
            tail |= TAIL_START;
        }
        if (f + 1U == frames) {
            tail |= TAIL_END;
        }
        item->data[n] = tail;
        item->len = uint8_t(n + 1U);
        toggle ^= 1U;
        if (last == BlockPool::NONE) {
            first = index;
        } else {
            _pool.as<TxItem>(last)->next = index;
        }
        last = index;
    }
    // Insert the chain after the last queued frame of the same or a higher
    // priority (a lower or equal id).
    uint16_t prev = BlockPool::NONE;
    uint16_t cur = _tx_head;
    // Passing equal ids too keeps transfers with the same id in the order they were queued, and
    // their frames unmixed. The receiver needs this, since it accepts frames only in sequence.
    while (cur != BlockPool::NONE && _pool.as<TxItem>(cur)->id <= id) {
        prev = cur;
        cur = _pool.as<TxItem>(cur)->next;
    }
    _pool.as<TxItem>(last)->next = cur;
    if (prev == BlockPool::NONE) {
        _tx_head = first;
    } else {
        _pool.as<TxItem>(prev)->next = first;
    }
    return int16_t(frames);
}

void Core::tx_insert(uint16_t index)
{
    TxItem *item = _pool.as<TxItem>(index);
    uint16_t prev = BlockPool::NONE;
    uint16_t cur = _tx_head;
    // Equal ids are passed as well, so a new frame goes behind those already waiting.
    while (cur != BlockPool::NONE && _pool.as<TxItem>(cur)->id <= item->id) {
        prev = cur;
        cur = _pool.as<TxItem>(cur)->next;
    }
    item->next = cur;
    if (prev == BlockPool::NONE) {
        _tx_head = index;
    } else {
        _pool.as<TxItem>(prev)->next = index;
    }
}

// -------------------------------------------------------------- receiving

uint16_t Core::find_rx_state(uint32_t key, uint16_t *prev) const
{
    // Trails one step behind i, so the caller can unlink the state found. NONE means it is the
    // head; prev is not written when nothing matches.
    uint16_t p = BlockPool::NONE;
    for (uint16_t i = _rx_head; i != BlockPool::NONE; i = _pool.as<RxState>(i)->next) {
        if (_pool.as<RxState>(i)->key == key) {
            if (prev != nullptr) {
                *prev = p;
            }
            return i;
        }
        p = i;
    }
    return BlockPool::NONE;
}

// Frees the payload but leaves the state linked, ready for the next transfer of its key.
void Core::release_rx_buffers(uint16_t state_index)
{
    RxState *state = _pool.as<RxState>(state_index);
    uint16_t b = state->buffer;
    while (b != BlockPool::NONE) {
        const uint16_t next = _pool.as<RxBuffer>(b)->next;
        _pool.release(b);
        b = next;
    }
    state->buffer = BlockPool::NONE;
    state->length = 0;
    state->in_progress = 0;
}

// prev must be the state just before this one in the list, or NONE for the head. The link is read
// before the block is released, since release() overwrites its first bytes.
void Core::drop_rx_state(uint16_t state_index, uint16_t prev)
{
    release_rx_buffers(state_index);
    const uint16_t next = _pool.as<RxState>(state_index)->next;
    if (prev == BlockPool::NONE) {
        _rx_head = next;
    } else {
        _pool.as<RxState>(prev)->next = next;
    }
    _pool.release(state_index);
}

// On false some bytes may already have been added, so the caller must discard the whole transfer
// with release_rx_buffers().
bool Core::append_payload(uint16_t state_index, const uint8_t *data, uint8_t length)
{
    RxState *state = _pool.as<RxState>(state_index);
    if (uint32_t(state->length) + length > MAX_PAYLOAD) {
        return false;
    }
    // Find the last block (at most MAX_PAYLOAD / 30 of them).
    uint16_t tail = state->buffer;
    while (tail != BlockPool::NONE && _pool.as<RxBuffer>(tail)->next != BlockPool::NONE) {
        tail = _pool.as<RxBuffer>(tail)->next;
    }
    for (uint8_t i = 0; i < length; i++) {
        // A position of 0 means there is no block yet or the last one is full. With 26 bytes held,
        // 7 more fill positions 26 to 29 and then 0 to 2 of a new block.
        const uint8_t pos = uint8_t(state->length % RX_BUFFER_BYTES);
        if (pos == 0) {
            const uint16_t fresh = _pool.allocate();
            if (fresh == BlockPool::NONE) {
                return false;
            }
            _pool.as<RxBuffer>(fresh)->next = BlockPool::NONE;
            if (tail == BlockPool::NONE) {
                state->buffer = fresh;
            } else {
                _pool.as<RxBuffer>(tail)->next = fresh;
            }
            tail = fresh;
        }
        _pool.as<RxBuffer>(tail)->data[pos] = data[i];
        state->length++;
    }
    return true;
}

RxResult Core::handle_rx_frame(const Frame &frame, uint64_t timestamp_us)
{
    // Only extended data frames are taken, and at least one byte is needed for the tail.
    if ((frame.id & FRAME_EFF) == 0 || (frame.id & (FRAME_RTR | FRAME_ERR)) != 0 || frame.len < 1 ||
        frame.len > 8) {
        return RxResult::INCOMPATIBLE;
    }
    const uint32_t id = frame.id & FRAME_ID_MASK;
    const uint8_t tail = frame.data[frame.len - 1U];
    const bool start = (tail & TAIL_START) != 0;
    const bool end = (tail & TAIL_END) != 0;
    const bool toggle = (tail & TAIL_TOGGLE) != 0;
    const uint8_t tid = tail & TAIL_TID;
    const uint8_t priority = uint8_t((id >> 24) & 0x1FU);
    const uint8_t source = uint8_t(id & 0x7FU);
    const bool service = (id & 0x80U) != 0;
    TransferKind kind;
    uint16_t data_type_id;
    uint8_t destination;
    if (service) {
        kind = (id & (1UL << 15)) != 0 ? TransferKind::Request : TransferKind::Response;
        data_type_id = uint16_t((id >> 16) & 0xFFU);
        destination = uint8_t((id >> 8) & 0x7FU);
        // A service needs a source to answer to or to match with, so an anonymous one is refused.
        if (source == 0) {
            return RxResult::INCOMPATIBLE;
        }
        // Without a node id of its own, this node takes no service transfers.
        if (destination != _node_id || _node_id == 0) {
            return RxResult::WRONG_ADDRESS;
        }
    } else {
        kind = TransferKind::Broadcast;
        destination = BROADCAST_NODE_ID;
        // An anonymous frame has only 2 type bits; the discriminator above them must be masked
        // off.
        data_type_id = source == 0 ? uint16_t((id >> 8) & 0x3U) : uint16_t((id >> 8) & 0xFFFFU);
    }

    if (start && end) {
        // A single frame needs no state and no CRC.
        if (toggle) {
            return RxResult::WRONG_TOGGLE;
        }
        uint64_t signature = 0;
        if (_should_accept == nullptr ||
            !_should_accept(_user, &signature, data_type_id, kind, source)) {
            return RxResult::NOT_WANTED;
        }
        // A new transfer of this key replaces one half reassembled.
        uint16_t prev = BlockPool::NONE;
        const uint16_t stale =
            find_rx_state(make_key(data_type_id, kind, source, destination), &prev);
        if (stale != BlockPool::NONE) {
            release_rx_buffers(stale);
        }
        // The tail byte is left out, so a one-byte frame delivers an empty payload.
        memcpy(_scratch, frame.data, frame.len - 1U);
        RxTransfer transfer{timestamp_us, _scratch, uint16_t(frame.len - 1U),
                            data_type_id, kind,     tid,
                            priority,     source,   frame.iface};
        if (_on_reception != nullptr) {
            _on_reception(_user, transfer);
        }
        return RxResult::OK;
    }
    if (source == 0) {
        return RxResult::INCOMPATIBLE; // anonymous transfers are single frames
    }

    const uint32_t key = make_key(data_type_id, kind, source, destination);
    uint16_t index = find_rx_state(key, nullptr);
    if (start) {
        if (toggle) {
            return RxResult::WRONG_TOGGLE;
        }
        if (frame.len < 4) {
            return RxResult::SHORT_FRAME; // CRC, at least one byte, tail
        }
        uint64_t signature = 0;
        // The filter is asked only at the start of a transfer. It also supplies the signature that
        // seeds the CRC; later frames just need a state in progress.
        if (_should_accept == nullptr ||
            !_should_accept(_user, &signature, data_type_id, kind, source)) {
            return RxResult::NOT_WANTED;
        }
        if (index == BlockPool::NONE) {
            index = _pool.allocate();
            if (index == BlockPool::NONE) {
                return RxResult::OUT_OF_MEMORY;
            }
            RxState *fresh = _pool.as<RxState>(index);
            // The block arrives zeroed, so only fields with other start values need setting before
            // it is linked.
            fresh->key = key;
            fresh->buffer = BlockPool::NONE;
            fresh->next = _rx_head;
            _rx_head = index;
        } else {
            // A start frame always begins afresh; anything collected under this key is dropped.
            release_rx_buffers(index);
        }
        RxState *state = _pool.as<RxState>(index);
        state->started_us = timestamp_us;
        state->last_frame_after_us = 0;
        state->transfer_id = tid;
        // The start frame had toggle 0, so the next must have 1.
        state->toggle = 1;
        state->in_progress = 1;
        state->iface = frame.iface;
        state->crc_expected = uint16_t(frame.data[0] | (uint16_t(frame.data[1]) << 8));
        uint8_t sig[8];
        for (uint8_t i = 0; i < 8; i++) {
            sig[i] = uint8_t(signature >> (8U * i));
        }
        state->crc_running = crc16_add(0xFFFFU, sig, sizeof(sig));
        // Leaves out 2 CRC bytes and the tail: at most 5 payload bytes in a start frame.
        const uint8_t n = uint8_t(frame.len - 3U);
        state->crc_running = crc16_add(state->crc_running, frame.data + 2, n);
        if (!append_payload(index, frame.data + 2, n)) {
            release_rx_buffers(index);
            return RxResult::OUT_OF_MEMORY; // a start frame never exceeds MAX_PAYLOAD
        }
        return RxResult::OK;
    }

    if (index == BlockPool::NONE || _pool.as<RxState>(index)->in_progress == 0) {
        return RxResult::MISSED_START;
    }
    RxState *state = _pool.as<RxState>(index);
    // A frame with another transfer id or the wrong toggle is refused without touching the state,
    // so a repeated frame does not spoil the transfer under way.
    if (tid != state->transfer_id) {
        return RxResult::UNEXPECTED_TID;
    }
    if (uint8_t(toggle ? 1 : 0) != state->toggle) {
        return RxResult::WRONG_TOGGLE;
    }
    // An equal or earlier timestamp leaves the last time as it was, which keeps the subtraction
    // from wrapping. Longer gaps are held at the 32-bit maximum.
    if (timestamp_us > state->started_us) {
        const uint64_t after = timestamp_us - state->started_us;
        state->last_frame_after_us = after > 0xFFFFFFFFULL ? 0xFFFFFFFFU : uint32_t(after);
    }
    const uint8_t n = uint8_t(frame.len - 1U);
    state->crc_running = crc16_add(state->crc_running, frame.data, n);
    // Must be worked out before the append, because a failed append and the release both change
    // the length.
    const bool too_long = uint32_t(state->length) + n > MAX_PAYLOAD;
    if (!append_payload(index, frame.data, n)) {
        release_rx_buffers(index);
        return too_long ? RxResult::TOO_LONG : RxResult::OUT_OF_MEMORY;
    }
    state->toggle ^= 1U;
    if (!end) {
        return RxResult::OK;
    }
    const bool crc_ok = state->crc_running == state->crc_expected;
    // Linearise, free the blocks, then hand over (the callback may send).
    uint16_t length = 0;
    for (uint16_t b = state->buffer; b != BlockPool::NONE; b = _pool.as<RxBuffer>(b)->next) {
        // The last block may be partly filled: 33 bytes are copied as 30 and then 3.
        const uint16_t chunk = uint16_t(state->length - length) < RX_BUFFER_BYTES
                                   ? uint16_t(state->length - length)
                                   : RX_BUFFER_BYTES;
        memcpy(_scratch + length, _pool.as<RxBuffer>(b)->data, chunk);
        length = uint16_t(length + chunk);
    }
    const uint64_t started = state->started_us;
    // The state itself stays in the list until cleanup() finds it idle for too long.
    release_rx_buffers(index);
    if (!crc_ok) {
        return RxResult::BAD_CRC;
    }
    // The time is that of the first frame, the interface that of the last. The payload points into
    // _scratch, which the next transfer overwrites, so the callback must copy what it wants to
    // keep.
    RxTransfer transfer{started, _scratch, length, data_type_id, kind,
                        tid,     priority, source, frame.iface};
    if (_on_reception != nullptr) {
        _on_reception(_user, transfer);
    }
    return RxResult::OK;
}

void Core::cleanup(uint64_t now_us)
{
    uint16_t prev = BlockPool::NONE;
    uint16_t cur = _tx_head;
    while (cur != BlockPool::NONE) {
        TxItem *item = _pool.as<TxItem>(cur);
        const uint16_t next = item->next;
        // Drops frames with no interface left to send on and frames past their deadline; one due
        // exactly now stays.
        if (item->iface_mask == 0 || item->deadline_us < now_us) {
            if (prev == BlockPool::NONE) {
                _tx_head = next;
            } else {
                _pool.as<TxItem>(prev)->next = next;
            }
            _pool.release(cur);
        } else {
            // prev moves only past items that stay, so it is still the right predecessor after a
            // removal.
            prev = cur;
        }
        cur = next;
    }
    prev = BlockPool::NONE;
    cur = _rx_head;
    while (cur != BlockPool::NONE) {
        RxState *state = _pool.as<RxState>(cur);
        const uint16_t next = state->next;
        const uint64_t last_us = state->started_us + state->last_frame_after_us;
        // The first test guards the unsigned subtraction when a frame was stamped later than
        // now_us. States without a transfer in progress expire here as well, which returns their
        // blocks to the pool.
        if (now_us > last_us && now_us - last_us > TRANSFER_TIMEOUT_US) {
            drop_rx_state(cur, prev);
        } else {
            prev = cur;
        }
        cur = next;
    }
}

} // namespace Canard
