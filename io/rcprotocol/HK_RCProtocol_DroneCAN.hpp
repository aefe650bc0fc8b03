#pragma once
// HK_RCProtocol_DroneCAN: RC input from DroneCAN messages
// (dronecan.sensors.rc.RCInput, data type id 1140). The first node that
// ever sends RC input is kept; messages from any other node are ignored
// for good. The CAN thread stores each message; update() on the rcin
// thread reports it: failsafe = status bit 1, RSSI = quality when status
// bit 0 is set (else 0), link quality 0.
//
// The stored message is shared between the two threads through a
// sequence count: the writer makes it odd while writing, and the reader
// skips a tick when it catches a write in progress, so neither waits.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

#include "dronecan/dronecan/sensors/rc/RCInput.hpp"

#include <atomic>

class HK_RCProtocol_DroneCAN : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_RCIN = 32;
    static constexpr uint16_t STATUS_QUALITY_VALID = 1;
    static constexpr uint16_t STATUS_FAILSAFE = 2;

    // A decoded dronecan.sensors.rc.RCInput message: status bits,
    // quality, id (4 bits) and up to 32 channels of 12 bits, µs.
    typedef HK_DSDL::dronecan::sensors::rc::RCInput RCInputMsg;

    explicit HK_RCProtocol_DroneCAN(HK_RCProtocol &frontend) : HK_RCProtocol_Backend(frontend) {}

    // CAN thread: one message from node (the sender's node object, an
    // opaque pointer) with source node id. Copies the message.
    void handle_rcinput(const void *node, uint8_t source_node_id, const RCInputMsg &msg);
    void update() override;

private:
    const void *_node = nullptr;
    uint8_t _node_id = 0;
    bool _registered = false;
    std::atomic<uint32_t> _seq{0};
    uint16_t _status = 0;
    uint8_t _quality = 0;
    uint8_t _count = 0;
    uint16_t _values[MAX_RCIN_CHANNELS] = {};
    uint32_t _last_receive_ms = 0;
    uint32_t _messages = 0;
    uint32_t _reported = 0;
};
