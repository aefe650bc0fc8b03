/*
 * Plays a button node that announces itself, queries the board and sends button records while its
 * press event holds; on_running() sets up these three jobs. The board's answer comes back through
 * wants() and on_transfer(), which checks it against the transfer id that ask_board() stored.
 * Apart from that path, on_frame() reads the header of each raw frame to count the board's
 * broadcasts, then hands the frame to the base class.
 */
#include "sim/devices/can/DroneCANButtonPeer.hpp"

#include "dronecan/halvark/indication/Button.hpp"
#include "dronecan/uavcan/protocol/debug/LogMessage.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

namespace ds = HK_DSDL::uavcan::protocol;
using Button = HK_DSDL::halvark::indication::Button;

void copy_text(const char *text, uint8_t *data, uint8_t &len, size_t room)
{
    // Longer text is cut to the room. The length is stored apart, so no terminating null is
    // written; room must not exceed 255, or the length would not fit its byte.
    const size_t n = std::min(strlen(text), room);
    memcpy(data, text, n);
    len = uint8_t(n);
}

} // namespace

DroneCANButtonPeer::DroneCANButtonPeer(const CanPeerContext &context, uint8_t address)
    : DroneCANPeer(context, "button", address)
{
}

void DroneCANButtonPeer::on_running(uint64_t now_us)
{
    schedule(now_us, [](DroneCANPeer &p) { static_cast<DroneCANButtonPeer &>(p).announce(); });
    schedule(now_us + NODE_INFO_AFTER_US,
             [](DroneCANPeer &p) { static_cast<DroneCANButtonPeer &>(p).ask_board(); });
    every(now_us, PRESS_PERIOD_US, PRESS_PERIOD_US,
          [](DroneCANPeer &p) { static_cast<DroneCANButtonPeer &>(p).press_tick(); });
}

void DroneCANButtonPeer::announce()
{
    ds::debug::LogMessage m{};
    m.level.value = ds::debug::LogLevel::INFO;
    copy_text("button", m.source.data, m.source.len, sizeof(m.source.data));
    copy_text("button node up", m.text.data, m.text.len, sizeof(m.text.data));
    broadcast(m);
}

void DroneCANButtonPeer::ask_board()
{
    _asked = true;
    _request_tid = tid_for(ds::GetNodeInfo::ID);
    // The request is empty.
    send(dronecan::service_id(PRIORITY_LOW, uint8_t(ds::GetNodeInfo::ID), true, BOARD_NODE,
                              node_id()),
         _request_tid, ds::GetNodeInfo::SIGNATURE, std::vector<uint8_t>());
}

void DroneCANButtonPeer::press_tick()
{
    const uint64_t now = VirtualCanBus::now_us();
    // Clearing the state here makes the next press count its time from zero again.
    if (!fault("press")) {
        _pressed = false;
        return;
    }
    if (!_pressed) {
        _pressed = true;
        _press_start_us = now;
    }
    Button b{};
    b.button = Button::BUTTON_SAFETY;
    // Whole tenths since the first tick of the press: 1.25 s gives 12. The clamp holds the value
    // at 255 after 25.5 s, where the byte would otherwise wrap.
    b.press_time = uint8_t(std::min<uint64_t>(255, (now - _press_start_us) / 100000U));
    broadcast(b);
    _presses_sent++;
}

bool DroneCANButtonPeer::wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const
{
    if (kind == dronecan::Kind::Response && type == ds::GetNodeInfo::ID) {
        signature = ds::GetNodeInfo::SIGNATURE;
        return true;
    }
    return false;
}

// A frame carries only five bits of the transfer id, hence the mask on the stored one: 37 is
// compared as 5. _asked turns away a response that comes while the stored id is still its initial
// 0.
void DroneCANButtonPeer::on_transfer(const dronecan::Transfer &t, uint64_t now_us)
{
    (void)now_us;
    // Only the board's answer to our own request counts.
    if (t.kind != dronecan::Kind::Response || t.source != BOARD_NODE || !_asked ||
        t.transfer_id != (_request_tid & 0x1F)) {
        return;
    }
    ds::GetNodeInfo::Response r{};
    // Decoding into a local keeps an earlier answer whole when this one is malformed.
    if (r.decode(t.payload.data(), uint32_t(t.payload.size()))) {
        _board_info = r;
        _have_board_info = true;
    }
}

void DroneCANButtonPeer::on_frame(const VirtualCanBus::Frame &f, uint64_t time_us)
{
    dronecan::Transfer head;
    // Bit 7 of the tail byte marks a transfer's first frame, so a long transfer counts once.
    if (dronecan::parse_header(f, head) && head.kind == dronecan::Kind::Message &&
        head.source == BOARD_NODE && f.dlc > 0 && (f.data[f.dlc - 1] & 0x80) != 0) {
        _board_messages[head.type]++;
    }
    DroneCANPeer::on_frame(f, time_us);
}

std::unique_ptr<CanPeer> make_dronecan_button(const CanPeerContext &context, uint8_t address)
{
    return std::unique_ptr<CanPeer>(new DroneCANButtonPeer(context, address));
}

} // namespace sim
