// The DroneCAN node of the fuzz targets and the world it runs in (defined
// in node_world.cpp): a virtual clock, the node table's bytes, the board
// and vehicle state the node reads, and a way to hand the node's handlers
// a transfer as the transport would after reassembly (through the handler
// list of driver 0, where the node, its allocation server and its clients
// registered).
#pragma once

#include "can/HK_DroneCAN.hpp"
#include "platform/dronecan/CanardHandlerList.hpp"
#include "storage/StorageManager.hpp"

#include <stdint.h>
#include <string.h>

namespace node_world {

extern uint64_t now_us;
extern uint8_t table[StorageManager::STORAGE_SIZE];
// Every storage access fails while set.
extern bool table_fails;
// Updates the node made to the ESC telemetry store.
extern uint32_t esc_updates;

// The node on a board with a safety switch, 12 id bytes and no outputs.
class FuzzNode : public HK_DroneCAN {
public:
    FuzzNode() : HK_DroneCAN(0) {}
    uint8_t safety = 1;
    bool armed = false;
    uint32_t presses = 0;
    // One pass of the node thread: the 1 ms transport cycle, then the pass.
    void pass()
    {
        run_transport(1);
        loop_once();
    }

protected:
    uint8_t safety_state() const override { return safety; }
    bool system_armed() const override { return armed; }
    bool board_safety_mask(uint32_t &mask) const override
    {
        mask = 0;
        return true;
    }
    bool board_unique_id(uint8_t id[UNIQUE_ID_LEN], uint8_t &len) const override
    {
        static const uint8_t chip[12] = {0x31, 0x00, 0x42, 0x00, 0x07, 0x51,
                                         0x39, 0x35, 0x38, 0x31, 0x33, 0x20};
        memcpy(id, chip, sizeof(chip));
        len = sizeof(chip);
        return true;
    }
    bool channel_pulse(uint8_t, uint16_t &) const override { return false; }
    float vehicle_yaw_deg() const override { return 90.0f; }
    void safety_button_pressed(uint8_t) override { presses++; }
    bool next_hardpoint(uint8_t &, uint8_t &, uint16_t &) const override { return false; }
    bool start_thread(const char *) override { return true; }
};

// One step of a fuzz input: four bytes (a selector, a source node, a
// transfer id, the payload's length), the payload (cut at the input's
// end), then one byte of clock advance when any is left.
struct Step {
    uint8_t selector = 0;
    uint8_t source = 0;
    uint8_t tid = 0;
    const uint8_t *payload = nullptr;
    uint16_t len = 0;
    uint8_t clock = 0; // 0 when the input ended
};

// The step at `at`, which moves past it; false when fewer than four bytes
// are left.
inline bool next_step(const uint8_t *data, size_t size, size_t &at, Step &s)
{
    if (at + 4 > size) {
        return false;
    }
    s.selector = data[at];
    s.source = data[at + 1];
    s.tid = data[at + 2];
    size_t len = data[at + 3];
    at += 4;
    if (len > size - at) {
        len = size - at;
    }
    s.payload = data + at;
    s.len = uint16_t(len);
    at += len;
    s.clock = 0;
    if (at < size) {
        s.clock = data[at];
        at++;
    }
    return true;
}

// A started node on an empty node table (the table is cleared first).
inline FuzzNode *start_node()
{
    memset(table, 0, sizeof(table));
    table_fails = false;
    now_us = 1000000;
    FuzzNode *node = new FuzzNode();
    node->init(0, false);
    if (!node->initialized()) {
        __builtin_trap();
    }
    return node;
}

// Hands the node's handlers one reassembled transfer; false when none
// takes its type and kind.
inline bool deliver(uint16_t type, Canard::TransferKind kind, uint8_t source, uint8_t transfer_id,
                    const uint8_t *payload, uint16_t length)
{
    Canard::RxTransfer t{};
    t.timestamp_us = now_us;
    t.payload = payload;
    t.length = length;
    t.data_type_id = type;
    t.kind = kind;
    t.transfer_id = uint8_t(transfer_id & 31U);
    t.priority = 24;
    t.source_node_id = source;
    return Canard::HandlerList::of(0)->dispatch(t);
}

// The arming check's text must end inside its buffer.
inline void check_prearm(const FuzzNode &node)
{
    char text[64];
    memset(text, 0x55, sizeof(text));
    if (!node.prearm_check(text, sizeof(text)) && memchr(text, 0, sizeof(text)) == nullptr) {
        __builtin_trap();
    }
}

} // namespace node_world
