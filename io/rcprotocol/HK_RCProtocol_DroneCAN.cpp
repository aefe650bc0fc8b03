/*
 * Hands RC messages from the CAN thread to the rcin thread. handle_rcinput() stores the newest
 * message between two steps of _seq, and update() copies it out and reports it with add_input() if
 * _seq did not move meanwhile. Messages that arrive between two ticks overwrite each other, so
 * just the last is reported.
 */
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"

#include "io/rcprotocol/HK_RCProtocol.hpp"

#include <cstring>

void HK_RCProtocol_DroneCAN::handle_rcinput(const void *node, uint8_t source_node_id,
                                            const RCInputMsg &msg)
{
    if (!_registered) {
        _node = node;
        _node_id = source_node_id;
        _registered = true;
    } else if (_node != node || _node_id != source_node_id) {
        return;
    }
    const uint32_t seq = _seq.load(std::memory_order_relaxed);
    // The odd value marks a write in progress; the fence keeps the field writes below from
    // appearing before it.
    _seq.store(seq + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    _status = msg.status;
    _quality = msg.quality;
    const uint8_t n = msg.rcin.len < MAX_RCIN ? msg.rcin.len : MAX_RCIN;
    _count = n < MAX_RCIN_CHANNELS ? n : MAX_RCIN_CHANNELS;
    memcpy(_values, msg.rcin.data, _count * sizeof(_values[0]));
    _last_receive_ms = services().millis();
    _messages++;
    _seq.store(seq + 2, std::memory_order_release);
}

void HK_RCProtocol_DroneCAN::update()
{
    const uint32_t seq = _seq.load(std::memory_order_acquire);
    if ((seq & 1U) != 0 || _messages == _reported) {
        return;
    }
    const uint16_t status = _status;
    const uint8_t quality = _quality;
    const uint8_t count = _count;
    uint16_t values[MAX_RCIN_CHANNELS];
    memcpy(values, _values, sizeof(values));
    const uint32_t messages = _messages;
    // Keeps the copies above ahead of the second read of _seq, which otherwise could not vouch for
    // them.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (_seq.load(std::memory_order_relaxed) != seq) {
        return; // a write came in meanwhile: take it next tick
    }
    _reported = messages;
    const int16_t rssi = (status & STATUS_QUALITY_VALID) != 0 ? int16_t(quality) : int16_t(0);
    add_input(count, values, (status & STATUS_FAILSAFE) != 0, rssi, 0);
}
