// libFuzzer target: the DroneCAN node's allocation server and node table
// under the three kinds of transfer they take (allocation requests, node
// status, GetNodeInfo answers), on a fine clock so follow-ups fall inside
// and outside the 500 ms window, with verification passes and a store that
// may fail.
//
// Input: a run of records: a selector byte (0 allocation, 1 node status,
// 2 GetNodeInfo answer, 3 a node-thread pass after 5 s, 4 the store fails
// from now on), a source node byte, a transfer-id byte, a length byte,
// that many payload bytes and a time step byte (x 4 ms). Each input gets
// a fresh node on an empty table. After every record: the arming text
// ends inside its buffer, no unique id is recorded under two node ids,
// node 0 holds nothing, and the vehicle's own record stays its own.
//
// 32-bit like the firmware; the world around the node is
// dronecan_support/node_world.cpp.
#include "dronecan_support/node_world.hpp"

#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"

#include <memory>

namespace {

namespace ds = HK_DSDL::uavcan::protocol;
using Server = HK_DroneCAN_DNA_Server;

void check_table(node_world::FuzzNode &node, const Server::NodeData &own)
{
    Server &server = node.dna_server();
    if (server.is_valid_node_data_available(0)) {
        __builtin_trap();
    }
    Server::NodeData data[Server::MAX_NODE_ID + 1];
    bool valid[Server::MAX_NODE_ID + 1];
    for (uint8_t id = 1; id <= Server::MAX_NODE_ID; id++) {
        valid[id] = server.is_valid_node_data_available(id) && server.read_node_data(data[id], id);
        for (uint8_t other = 1; valid[id] && other < id; other++) {
            if (valid[other] &&
                memcmp(data[id].hwid_hash, data[other].hwid_hash, Server::HASH_LEN) == 0) {
                __builtin_trap();
            }
        }
    }
    const uint8_t self = node.get_canard_iface().get_node_id();
    if (!valid[self] || memcmp(data[self].hwid_hash, own.hwid_hash, Server::HASH_LEN) != 0) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<node_world::FuzzNode> node(node_world::start_node());
    Server::NodeData own{};
    Server::get_hash(own, node->unique_id(), Server::UNIQUE_ID_LEN);
    size_t at = 0;
    node_world::Step s;
    while (node_world::next_step(data, size, at, s)) {
        switch (s.selector % 5) {
        case 0:
            (void)node_world::deliver(ds::dynamic_node_id::Allocation::ID,
                                      Canard::TransferKind::Broadcast, uint8_t(s.source & 1U) * 7U,
                                      s.tid, s.payload, s.len);
            break;
        case 1:
            (void)node_world::deliver(ds::NodeStatus::ID, Canard::TransferKind::Broadcast, s.source,
                                      s.tid, s.payload, s.len);
            break;
        case 2:
            (void)node_world::deliver(ds::GetNodeInfo::ID, Canard::TransferKind::Response, s.source,
                                      s.tid, s.payload, s.len);
            break;
        case 3:
            node_world::now_us += Server::VERIFY_PERIOD_MS * 1000U;
            node->pass();
            break;
        default:
            node_world::table_fails = true;
            break;
        }
        node_world::now_us += uint64_t(s.clock) * 4000U;
        node_world::check_prearm(*node);
        if (!node_world::table_fails) {
            check_table(*node, own);
        }
    }
    return 0;
}
