// A CAN bus for the simulated board: the firmware's bxCAN controller
// (CAN1, as a register model behind stm32::CanHardware) and any number of
// other nodes, which send frames and acknowledge what they see.
//
// The bus works frame by frame. When it is idle and something is pending,
// arbitration picks the frame with the highest priority (lowest
// identifier, standard before extended on equal base identifiers, data
// before remote) among the controller's requested mailboxes and the nodes'
// queues; the frame occupies the bus for its bit count at the controller's
// bit rate (from BTR), then:
//   - a frame of the controller succeeds when a node acknowledges it
//     (TXOK, transmit error counter down by one), or fails with an
//     acknowledge error (LEC 3) or an injected error (inject_errors), which
//     raises the transmit error counter by 8; with automatic retransmission
//     the mailbox tries again at the next arbitration, without it the
//     mailbox completes with TERR. At a counter above 255 the controller
//     goes bus-off (BOFF) and sends nothing until it recovers (automatic
//     bus-off management: 128 x 11 bit times later);
//   - a node's frame is offered to the controller's acceptance filters and
//     lands in the receive FIFO they name, 3 deep: a fourth frame sets the
//     overrun flag (and replaces the newest unless FIFO locking is on).
// Every node receives every other node's frames.
//
// Interrupts (transmit, FIFO 0, FIFO 1) are raised as kernel events when
// their condition holds and their IER bit is set. All calls are kernel
// context; construction attaches the bus as the board's CAN1, destruction
// detaches it.
#pragma once

#include "platform/stm32/host/CanHardware.hpp"

#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

class VirtualCanBus : public stm32::CanHardware {
public:
    struct Frame {
        uint32_t id = 0; // 11 or 29 bits
        bool ext = false;
        bool rtr = false;
        uint8_t dlc = 0;
        uint8_t data[8] = {};
    };
    struct Stats {
        uint32_t tx_ok = 0;       // controller frames acknowledged
        uint32_t tx_errors = 0;   // controller frames that failed
        uint32_t rx_overruns = 0; // node frames lost to a full FIFO
        uint32_t bus_offs = 0;
    };
    static constexpr uint8_t FIFO_DEPTH = 3;

    VirtualCanBus();
    ~VirtualCanBus();
    VirtualCanBus(const VirtualCanBus &) = delete;
    VirtualCanBus &operator=(const VirtualCanBus &) = delete;

    // Adds a node; returns its number. acks: whether it acknowledges frames.
    uint8_t add_node(bool acks = true);
    // Queues f for node to send; it goes out at the next arbitration it wins.
    void node_send(uint8_t node, const Frame &f);
    const std::vector<Frame> &node_received(uint8_t node) const;
    // The next count transmissions of the controller fail with code lec
    // (1 stuff, 2 form, 3 acknowledge, 4 bit recessive, 5 bit dominant, 6 CRC).
    void inject_errors(uint8_t lec, uint32_t count);
    // Stops the bus from starting frames (to hold mailboxes pending).
    void hold(bool held);
    uint32_t transmit_error_counter() const { return _tec; }
    bool bus_off() const { return _bus_off; }
    const Stats &stats() const { return _stats; }
    // Bit time from the controller's BTR, ns.
    uint32_t bit_time_ns() const;

    // CanHardware
    uint32_t reg_read(uint16_t offset) override;
    void reg_write(uint16_t offset, uint32_t value) override;
    void reset() override;

private:
    struct Node {
        bool acks;
        std::deque<Frame> queue;
        std::vector<Frame> received;
    };
    struct Mailbox {
        uint32_t tir, tdtr, tdlr, tdhr;
        bool pending;
    };

    static uint64_t priority_key(const Frame &f);
    static uint32_t frame_bits(const Frame &f);
    Frame mailbox_frame(uint8_t n) const;
    bool controller_active() const;
    void kick();
    void arbitrate();
    void finish(int mailbox, int node);
    void controller_tx_done(uint8_t n, bool ok, uint8_t lec);
    void deliver_to_controller(const Frame &f);
    int filter_fifo(const Frame &f) const;
    void raise_soon(stm32::CanIrq irq);

    std::vector<Node> _nodes;
    uint32_t _mcr = 0, _msr = 0, _tsr = 0, _ier = 0, _esr = 0, _btr = 0;
    uint32_t _rfr_flags[2] = {};
    uint32_t _fmr = 0, _fm1r = 0, _fs1r = 0, _ffa1r = 0, _fa1r = 0;
    uint32_t _fr[14][2] = {};
    Mailbox _mb[3] = {};
    std::deque<Frame> _fifo[2];
    uint32_t _tec = 0;
    bool _bus_off = false;
    bool _busy = false;
    bool _held = false;
    bool _kick_pending = false;
    uint8_t _inject_lec = 0;
    uint32_t _inject_count = 0;
    Stats _stats;
};

} // namespace sim
