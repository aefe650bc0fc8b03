// libFuzzer target: transfers from other nodes into the DroneCAN node's
// receive handlers (button, traffic report, actuator and ESC status, log
// messages, RC input, battery and MPPT messages, allocation requests,
// node status, GetNodeInfo requests, and the responses to its GetNodeInfo,
// GetSet, ExecuteOpcode, RestartNode and OutputEnable requests), mixed with
// passes of the node thread and the node's own requests, so responses meet
// pending requests as well as none.
//
// Input: a run of records: a selector byte, a source node byte, a
// transfer-id byte, a length byte, that many payload bytes (a GetNodeInfo
// answer's tail is cut at 255), and a time step byte (x 10 ms). Selectors
// past the transfer table are the node's own actions. Each input gets a
// fresh node on an empty node table. After every record the arming text
// must end inside its buffer; nothing may read or write out of bounds.
//
// 32-bit like the firmware; the world around the node is
// dronecan_support/node_world.cpp.
#include "dronecan_support/node_world.hpp"

#include "dronecan/dronecan/sensors/rc/RCInput.hpp"
#include "dronecan/halvark/equipment/power/BatteryInfoAux.hpp"
#include "dronecan/halvark/equipment/trafficmonitor/TrafficReport.hpp"
#include "dronecan/halvark/indication/Button.hpp"
#include "dronecan/mppt/OutputEnable.hpp"
#include "dronecan/mppt/Stream.hpp"
#include "dronecan/uavcan/equipment/actuator/Status.hpp"
#include "dronecan/uavcan/equipment/esc/Status.hpp"
#include "dronecan/uavcan/equipment/power/BatteryInfo.hpp"
#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"
#include "dronecan/uavcan/protocol/NodeStatus.hpp"
#include "dronecan/uavcan/protocol/RestartNode.hpp"
#include "dronecan/uavcan/protocol/debug/LogMessage.hpp"
#include "dronecan/uavcan/protocol/dynamic_node_id/Allocation.hpp"
#include "dronecan/uavcan/protocol/param/ExecuteOpcode.hpp"
#include "dronecan/uavcan/protocol/param/GetSet.hpp"

#include <memory>

namespace {

namespace ds = HK_DSDL;
using Canard::TransferKind;

struct Target {
    uint16_t type;
    TransferKind kind;
};

const Target TARGETS[] = {
    {ds::halvark::indication::Button::ID, TransferKind::Broadcast},
    {ds::halvark::equipment::trafficmonitor::TrafficReport::ID, TransferKind::Broadcast},
    {ds::uavcan::equipment::actuator::Status::ID, TransferKind::Broadcast},
    {ds::uavcan::equipment::esc::Status::ID, TransferKind::Broadcast},
    {ds::uavcan::protocol::debug::LogMessage::ID, TransferKind::Broadcast},
    {ds::dronecan::sensors::rc::RCInput::ID, TransferKind::Broadcast},
    {ds::uavcan::equipment::power::BatteryInfo::ID, TransferKind::Broadcast},
    {ds::halvark::equipment::power::BatteryInfoAux::ID, TransferKind::Broadcast},
    {ds::mppt::Stream::ID, TransferKind::Broadcast},
    {ds::uavcan::protocol::dynamic_node_id::Allocation::ID, TransferKind::Broadcast},
    {ds::uavcan::protocol::NodeStatus::ID, TransferKind::Broadcast},
    {ds::uavcan::protocol::GetNodeInfo::ID, TransferKind::Request},
    {ds::uavcan::protocol::GetNodeInfo::ID, TransferKind::Response},
    {ds::uavcan::protocol::param::GetSet::ID, TransferKind::Response},
    {ds::uavcan::protocol::param::ExecuteOpcode::ID, TransferKind::Response},
    {ds::uavcan::protocol::RestartNode::ID, TransferKind::Response},
    {ds::mppt::OutputEnable::ID, TransferKind::Response},
};
constexpr size_t NUM_TARGETS = sizeof(TARGETS) / sizeof(TARGETS[0]);

bool int_reply(void *, HK_DroneCANNodeIface *, uint8_t, const char *name, int32_t &value)
{
    if (name == nullptr || memchr(name, 0, HK_DroneCAN::MAX_PARAM_NAME + 1) == nullptr) {
        __builtin_trap();
    }
    return (value & 1) != 0;
}

void save_reply(void *, HK_DroneCANNodeIface *, uint8_t, bool) {}

// The node's own actions, chosen by selectors past the table.
void act(node_world::FuzzNode &node, uint8_t action, uint8_t node_id, uint8_t arg)
{
    switch (action % 6) {
    case 0:
        node.pass();
        break;
    case 1:
        (void)node.request_param_int(node_id, "GPS_TYPE", &int_reply, nullptr);
        break;
    case 2:
        (void)node.request_param_save(node_id, &save_reply, nullptr);
        break;
    case 3:
        (void)node.send_reboot_request(node_id);
        break;
    case 4:
        (void)node.send_output_enable(node_id, (arg & 1) != 0, (arg & 2) != 0);
        break;
    default:
        node.armed = (arg & 1) != 0;
        node.safety = uint8_t(arg % 3);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<node_world::FuzzNode> node(node_world::start_node());
    size_t at = 0;
    node_world::Step s;
    while (node_world::next_step(data, size, at, s)) {
        if (s.selector < NUM_TARGETS) {
            const Target &t = TARGETS[s.selector];
            (void)node_world::deliver(t.type, t.kind, s.source, s.tid, s.payload, s.len);
        } else {
            act(*node, uint8_t(s.selector - NUM_TARGETS), s.source, s.tid);
        }
        node_world::now_us += uint64_t(s.clock) * 10000U;
        node_world::check_prearm(*node);
    }
    return 0;
}
