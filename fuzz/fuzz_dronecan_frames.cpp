// Random frame sequences into the DroneCAN transport: each input is a run
// of frames (4 id bytes, a length byte, up to 8 data bytes, a time step)
// for a node that takes a few types, single- and multi-frame, messages and
// services. Delivered payloads are decoded by their records; the pool must
// never leak (checked after a clean-up past every time-out) and nothing may
// read or write outside its buffers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dronecan/uavcan/equipment/gnss/Fix2.hpp"
#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"
#include "platform/dronecan/CanardCore.hpp"

namespace {

alignas(8) uint8_t pool_memory[2048];
Canard::Core core;

bool accept(void *, uint64_t *signature, uint16_t dtid, Canard::TransferKind kind, uint8_t)
{
    const bool message = kind == Canard::TransferKind::Broadcast;
    if (message && dtid == 1063) {
        *signature = HK_DSDL::uavcan::equipment::gnss::Fix2::SIGNATURE;
    } else if (message && dtid == 341) {
        *signature = HK_DSDL::uavcan::protocol::NodeStatus::SIGNATURE;
    } else if (message && dtid == 1) {
        *signature = HK_DSDL::uavcan::protocol::dynamic_node_id::Allocation::SIGNATURE;
    } else if (!message && dtid == 1) {
        *signature = HK_DSDL::uavcan::protocol::GetNodeInfo::SIGNATURE;
    } else {
        return false;
    }
    return true;
}

void receive(void *, const Canard::RxTransfer &t)
{
    if (t.length > Canard::Core::MAX_PAYLOAD) {
        abort();
    }
    if (t.kind == Canard::TransferKind::Broadcast && t.data_type_id == 1063) {
        static HK_DSDL::uavcan::equipment::gnss::Fix2 fix;
        (void)fix.decode(t.payload, t.length);
    } else if (t.kind == Canard::TransferKind::Broadcast && t.data_type_id == 1) {
        HK_DSDL::uavcan::protocol::dynamic_node_id::Allocation a;
        (void)a.decode(t.payload, t.length);
    } else if (t.kind != Canard::TransferKind::Broadcast) {
        static HK_DSDL::uavcan::protocol::GetNodeInfo::Response info;
        (void)info.decode(t.payload, t.length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core.init(pool_memory, sizeof(pool_memory), nullptr, accept, receive, nullptr);
    core.set_node_id(10);
    uint64_t now_us = 0;
    size_t at = 0;
    while (at + 6 <= size) {
        Canard::Frame frame{};
        uint32_t id;
        memcpy(&id, data + at, 4);
        frame.id = id;
        frame.len = data[at + 4];
        const uint8_t step = data[at + 5];
        at += 6;
        const size_t n = frame.len < 8 ? frame.len : 8;
        for (size_t i = 0; i < n && at < size; i++) {
            frame.data[i] = data[at++];
        }
        now_us += uint64_t(step) * 20000U; // up to 5.1 s per frame
        (void)core.handle_rx_frame(frame, now_us);
        if ((step & 0x0F) == 0) {
            core.cleanup(now_us);
        }
    }
    core.cleanup(now_us + Canard::Core::TRANSFER_TIMEOUT_US + 1U);
    if (core.pool_stats().used != 0) {
        abort(); // a reassembly block was lost
    }
    return 0;
}
