// The simulated DroneCAN button node (--can button@N, or @dna): a safety
// button with a status light, as sits on an external GNSS mast.
//
// Once running it announces itself with a LogMessage (level info, source
// "button", text "button node up"), asks the board (node 10) for its
// GetNodeInfo once, 2 s in, and keeps the answer; while its "press" event
// holds (--can-fault button:N:press@T+D) it sends halvark.indication.Button
// (the safety button, press_time in tenths of a second since the press
// began, at 10 Hz, up to 255). It counts the message types the board
// broadcasts (by their first frames), to show what the board sends.
//
// Faults: the base's (silent, unhealthy, restart, corrupt, latefollowup);
// nan and inf have no float field to act on.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"

#include "dronecan/uavcan/protocol/GetNodeInfo.hpp"

#include <map>

namespace sim {

class DroneCANButtonPeer final : public DroneCANPeer {
public:
    static constexpr uint8_t BOARD_NODE = 10;
    static constexpr uint64_t NODE_INFO_AFTER_US = 2000000;
    static constexpr uint64_t PRESS_PERIOD_US = 100000;

    DroneCANButtonPeer(const CanPeerContext &context, uint8_t address);

    void on_frame(const VirtualCanBus::Frame &f, uint64_t time_us) override;

    // The board's answer to GetNodeInfo, once it came.
    bool have_board_info() const { return _have_board_info; }
    const HK_DSDL::uavcan::protocol::GetNodeInfo::Response &board_info() const
    {
        return _board_info;
    }
    // First frames of each message type from the board.
    const std::map<uint16_t, unsigned> &board_messages() const { return _board_messages; }
    uint32_t presses_sent() const { return _presses_sent; }

protected:
    void on_running(uint64_t now_us) override;
    bool wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const override;
    void on_transfer(const dronecan::Transfer &t, uint64_t now_us) override;

private:
    void announce();
    void ask_board();
    void press_tick();

    HK_DSDL::uavcan::protocol::GetNodeInfo::Response _board_info{};
    bool _have_board_info = false;
    uint8_t _request_tid = 0;
    bool _asked = false;
    std::map<uint16_t, unsigned> _board_messages;
    uint64_t _press_start_us = 0;
    bool _pressed = false;
    uint32_t _presses_sent = 0;
};

std::unique_ptr<CanPeer> make_dronecan_button(const CanPeerContext &context, uint8_t address);

} // namespace sim
