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
// Nodes come in two forms. A plain node (add_node) is a passive queue: a
// test queues its frames and reads what it received. A behaving node
// (attach_node, a CanNode: a simulated peer such as an ESC) is told of
// every frame another sender completes on the bus, with the simulated
// time at its end, and sends at simulated times of its choosing
// (node_send_at; call_at for its own timers). A trace (set_trace) sees
// every frame that completes, whoever sent it.
//
// Interrupts (transmit, FIFO 0, FIFO 1) are raised as kernel events when
// their condition holds and their IER bit is set. All calls are kernel
// context; construction attaches the bus as the board's CAN1, destruction
// detaches it.
#pragma once

#include "platform/stm32/host/CanHardware.hpp"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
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
    // The sender number the firmware's controller has in traces; nodes are
    // numbered from 0 in the order they were added.
    static constexpr int CONTROLLER = -1;

    // A node with behaviour of its own. Its calls run in kernel (interrupt)
    // context; it must not block.
    class CanNode {
    public:
        virtual ~CanNode() = default;
        // A frame another sender (the controller or another node) completed
        // on the bus; time_us is the simulated time at its end.
        virtual void on_frame(const Frame &f, uint64_t time_us) = 0;
    };
    // One line of a trace: the simulated time at the frame's end, the
    // sender (CONTROLLER or a node number), its name and the frame.
    using TraceFn =
        std::function<void(uint64_t time_us, int sender, const char *name, const Frame &f)>;

    VirtualCanBus();
    ~VirtualCanBus();
    VirtualCanBus(const VirtualCanBus &) = delete;
    VirtualCanBus &operator=(const VirtualCanBus &) = delete;

    // Adds a node; returns its number. acks: whether it acknowledges frames.
    uint8_t add_node(bool acks = true);
    // Queues f for node to send; it goes out at the next arbitration it wins.
    void node_send(uint8_t node, const Frame &f);
    const std::vector<Frame> &node_received(uint8_t node) const;
    // Adds a behaving node named name (kept, not copied; shown in traces);
    // returns its number. It receives through on_frame() and keeps no
    // received list. node must outlive the bus or be detached.
    uint8_t attach_node(CanNode &node, const char *name, bool acks = true);
    // Stops a behaving node from receiving and drops what it has queued.
    void detach_node(uint8_t node);
    // Queues f for node to send at simulated time at_us (now when it has
    // passed); from then on it competes in arbitration like any frame.
    void node_send_at(uint8_t node, uint64_t at_us, const Frame &f);
    // Runs fn in kernel context at simulated time at_us: a node's timer.
    // Returns the event id (HK_HostKernel::cancel_event).
    static uint64_t call_at(uint64_t at_us, std::function<void()> fn);
    // Simulated time now, µs.
    static uint64_t now_us();
    // Every completed frame goes to fn (empty: none).
    void set_trace(TraceFn fn) { _trace = std::move(fn); }
    // Writes every completed frame to the file at path, one line each:
    //   SECONDS SENDER ID KIND DLC DATA...
    // (seconds with 6 decimals; sender "fc" or the node's name; the id in
    // hex, 8 digits extended, 3 standard; kind "ext" or "std", "rtr" for a
    // remote frame; data bytes in hex). False with the reason in error.
    bool open_trace_file(const std::string &path, std::string &error);
    // One trace line as open_trace_file() writes it, without the newline.
    static std::string trace_line(uint64_t time_us, const char *sender, const Frame &f);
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
        CanNode *behaviour; // null for a plain node
        const char *name;   // null for a plain node ("nodeN")
        bool detached;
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
    void deliver_to_nodes(const Frame &f, int sender);
    void trace(int sender, const Frame &f);
    void close_trace_file();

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
    TraceFn _trace;
    FILE *_trace_file = nullptr;
};

} // namespace sim
