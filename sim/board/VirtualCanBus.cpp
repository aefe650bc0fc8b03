/*
 * Simulates a CAN bus shared by a register-level STM32 CAN controller and a set of simulated
 * nodes. Mailbox requests and node sends wait in place and call kick(), which schedules
 * arbitrate(); that picks the frame with the lowest priority key, marks the bus busy for the
 * frame's duration and schedules finish(). finish() settles the result, passes the frame to the
 * receivers and kicks again, so waiting frames follow one another. Received frames pass the
 * filters into one of two FIFOs, which the driver reads and releases through registers. Interrupts
 * go through raise_soon(), whose event checks the register state again before raising.
 */
#include "sim/board/VirtualCanBus.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

using namespace stm32;

namespace {

constexpr uint8_t LEC_ACK = 3;
// The error counter field holds 8 bits, so bus-off begins at the first value beyond 255.
constexpr uint32_t BUS_OFF_TEC = 256;
// Recovery takes 128 sequences of 11 recessive bits, 1408 bit times: 2816 us at 2 us per bit.
constexpr uint32_t RECOVERY_BITS = 128 * 11;

uint32_t tme_all()
{
    return CAN_TSR_TME(0) | CAN_TSR_TME(1) | CAN_TSR_TME(2);
}

} // namespace

VirtualCanBus::VirtualCanBus()
{
    // The registers get their reset values before the driver can reach them through the attached
    // hardware.
    reset();
    attach_can_hardware(this);
}

VirtualCanBus::~VirtualCanBus()
{
    attach_can_hardware(nullptr);
    close_trace_file();
}

// Puts the controller to sleep with empty mailboxes and FIFOs and the filters in initialisation
// mode. It also serves the reset bit in MCR, so it leaves the nodes, their queues, the hold, the
// injected errors and the statistics alone.
void VirtualCanBus::reset()
{
    _mcr = CAN_MCR_SLEEP;
    _msr = CAN_MSR_SLAK;
    _tsr = tme_all();
    _ier = 0;
    _esr = 0;
    _btr = 0x01230000;
    _rfr_flags[0] = _rfr_flags[1] = 0;
    _fifo[0].clear();
    _fifo[1].clear();
    for (Mailbox &m : _mb) {
        m = Mailbox{};
    }
    _fmr = CAN_FMR_FINIT;
    _fm1r = _fs1r = _ffa1r = _fa1r = 0;
    _tec = 0;
    _bus_off = false;
}

uint8_t VirtualCanBus::add_node(bool acks)
{
    // With no behaviour object, the node collects what it hears for node_received(). The returned
    // index stays valid, because entries are not removed from _nodes.
    _nodes.push_back(Node{acks, {}, {}, nullptr, nullptr, false});
    return uint8_t(_nodes.size() - 1);
}

uint8_t VirtualCanBus::attach_node(CanNode &node, const char *name, bool acks)
{
    // Both the node and its name are kept as pointers. The node must live until detach_node() or
    // the end of the bus, the name as long as frames from it may be traced.
    _nodes.push_back(Node{acks, {}, {}, &node, name, false});
    return uint8_t(_nodes.size() - 1);
}

void VirtualCanBus::detach_node(uint8_t node)
{
    // The entry stays, so that the other nodes keep their indices. If the node's frame is on the
    // wire, finish() finds the queue empty and drops it.
    if (node < _nodes.size()) {
        _nodes[node].detached = true;
        _nodes[node].acks = false;
        _nodes[node].queue.clear();
        _nodes[node].behaviour = nullptr;
    }
}

void VirtualCanBus::node_send_at(uint8_t node, uint64_t at_us, const Frame &f)
{
    if (node >= _nodes.size() || _nodes[node].detached) {
        return;
    }
    // A time already reached sends at once. Otherwise the event holds its own copy of the frame,
    // and node_send() checks again whether the node was detached meanwhile.
    if (at_us <= HK_HostKernel::now_us()) {
        node_send(node, f);
        return;
    }
    HK_HostKernel::schedule_event(at_us, "can node send", [this, node, f] { node_send(node, f); });
}

uint64_t VirtualCanBus::call_at(uint64_t at_us, std::function<void()> fn)
{
    return HK_HostKernel::schedule_event(at_us, "can node timer", std::move(fn));
}

uint64_t VirtualCanBus::now_us()
{
    return HK_HostKernel::now_us();
}

// Formats one line of trace text: 1234567 us from "fc", standard identifier 0x123 with two data
// bytes, gives "1.234567 fc 123 std 2 01 02".
std::string VirtualCanBus::trace_line(uint64_t time_us, const char *sender, const Frame &f)
{
    char buf[128];
    int n = snprintf(buf, sizeof(buf), "%llu.%06llu %s ", (unsigned long long)(time_us / 1000000u),
                     (unsigned long long)(time_us % 1000000u), sender);
    n += snprintf(buf + n, sizeof(buf) - size_t(n), f.ext ? "%08X %s %u" : "%03X %s %u",
                  unsigned(f.id), f.rtr ? "rtr" : (f.ext ? "ext" : "std"), unsigned(f.dlc));
    // A remote frame shows its length code but no bytes, and a code above 8 still means 8 bytes.
    const uint8_t len = f.rtr ? 0 : (f.dlc > 8 ? 8 : f.dlc);
    for (uint8_t i = 0; i < len; i++) {
        n += snprintf(buf + n, sizeof(buf) - size_t(n), " %02X", unsigned(f.data[i]));
    }
    return std::string(buf, size_t(n));
}

bool VirtualCanBus::open_trace_file(const std::string &path, std::string &error)
{
    close_trace_file();
    _trace_file = fopen(path.c_str(), "w");
    if (_trace_file == nullptr) {
        error = "cannot write the CAN trace " + path;
        return false;
    }
    return true;
}

void VirtualCanBus::close_trace_file()
{
    if (_trace_file != nullptr) {
        fclose(_trace_file);
        _trace_file = nullptr;
    }
}

void VirtualCanBus::trace(int sender, const Frame &f)
{
    if (!_trace && _trace_file == nullptr) {
        return;
    }
    // Declared out here because name may point into it until the end of the function.
    char plain[16];
    const char *name = "fc";
    if (sender >= 0) {
        name = _nodes[size_t(sender)].name;
        if (name == nullptr) {
            snprintf(plain, sizeof(plain), "node%d", sender);
            name = plain;
        }
    }
    const uint64_t now = HK_HostKernel::now_us();
    if (_trace) {
        _trace(now, sender, name, f);
    }
    if (_trace_file != nullptr) {
        const std::string line = trace_line(now, name, f);
        fprintf(_trace_file, "%s\n", line.c_str());
    }
}

void VirtualCanBus::deliver_to_nodes(const Frame &f, int sender)
{
    // Traced before delivery, so the frame is recorded ahead of anything the nodes do in reaction
    // to it.
    trace(sender, f);
    const uint64_t now = HK_HostKernel::now_us();
    // By index: a node's reaction may add nodes.
    for (size_t i = 0; i < _nodes.size(); i++) {
        if (int(i) == sender || _nodes[i].detached) {
            continue;
        }
        if (_nodes[i].behaviour != nullptr) {
            _nodes[i].behaviour->on_frame(f, now);
        } else {
            _nodes[i].received.push_back(f);
        }
    }
}

void VirtualCanBus::node_send(uint8_t node, const Frame &f)
{
    if (node < _nodes.size() && !_nodes[node].detached) {
        _nodes[node].queue.push_back(f);
        kick();
    }
}

const std::vector<VirtualCanBus::Frame> &VirtualCanBus::node_received(uint8_t node) const
{
    // Gives an unknown index an empty list that outlives the call, since the result is a
    // reference.
    static const std::vector<Frame> none;
    return node < _nodes.size() ? _nodes[node].received : none;
}

// Makes the next count transmissions of the controller fail with this error code; finish() counts
// them down. A new call replaces what is left of the old count, and frames from nodes are not
// affected.
void VirtualCanBus::inject_errors(uint8_t lec, uint32_t count)
{
    _inject_lec = lec & 7u;
    _inject_count = count;
}

// Stops new arbitration only; a frame already on the wire still finishes. The kick on release
// picks up whatever was queued meanwhile.
void VirtualCanBus::hold(bool held)
{
    _held = held;
    if (!held) {
        kick();
    }
}

// Each field stores its value less one, and the extra 1 is the synchronisation quantum. Fields 5,
// 11 and 2 give 6 * (1 + 12 + 3) = 96 clock cycles per bit. The product is taken in 64 bits
// because the factor 1000000000 would overflow 32.
uint32_t VirtualCanBus::bit_time_ns() const
{
    const uint32_t brp = (_btr & 0x3FFu) + 1;
    const uint32_t ts1 = ((_btr >> CAN_BTR_TS1_SHIFT) & 0xFu) + 1;
    const uint32_t ts2 = ((_btr >> CAN_BTR_TS2_SHIFT) & 0x7u) + 1;
    return uint32_t(uint64_t(brp) * (1 + ts1 + ts2) * 1000000000u / CAN_CLOCK_HZ);
}

uint64_t VirtualCanBus::priority_key(const Frame &f)
{
    // The arbitration field as the bus compares it, dominant (0) first:
    // base identifier, then RTR (standard) or SRR (extended, recessive),
    // IDE, the extension and the extended RTR.
    const uint32_t base = f.ext ? (f.id >> 18) & 0x7FFu : f.id & 0x7FFu;
    // The lowest key wins. For the same base identifier a standard data frame (0, 0 in bits 21 and
    // 20) beats a standard remote frame (1, 0), which beats an extended frame (1, 1).
    uint64_t key = uint64_t(base) << 22;
    key |= uint64_t(f.ext ? 1u : (f.rtr ? 1u : 0u)) << 21;
    key |= uint64_t(f.ext ? 1u : 0u) << 20;
    if (f.ext) {
        key |= uint64_t(f.id & 0x3FFFFu) << 1;
        key |= f.rtr ? 1u : 0u;
    }
    return key;
}

uint32_t VirtualCanBus::frame_bits(const Frame &f)
{
    // Header, CRC, acknowledge and end of frame, plus the data and a
    // typical share of stuff bits; 3 bits of intermission.
    const uint32_t data_bits = f.rtr ? 0u : 8u * (f.dlc > 8 ? 8u : f.dlc);
    // A standard frame with 8 data bytes counts 44 + 64 = 108 bits, plus 10 for stuffing and 3 of
    // intermission: 121.
    const uint32_t bits = (f.ext ? 64u : 44u) + data_bits;
    return bits + bits / 10 + 3;
}

// Rebuilds the frame from the registers on every call; no copy is latched when transmission is
// requested. Data byte 0 is the low byte of TDLR, byte 4 the low byte of TDHR.
VirtualCanBus::Frame VirtualCanBus::mailbox_frame(uint8_t n) const
{
    Frame f;
    const Mailbox &m = _mb[n];
    f.ext = (m.tir & CAN_IR_IDE) != 0;
    f.rtr = (m.tir & CAN_IR_RTR) != 0;
    f.id = f.ext ? (m.tir >> CAN_IR_EXID_SHIFT) : (m.tir >> CAN_IR_STID_SHIFT);
    f.dlc = uint8_t(m.tdtr & 0xFu);
    for (uint8_t i = 0; i < 4; i++) {
        f.data[i] = uint8_t(m.tdlr >> (8 * i));
        f.data[4 + i] = uint8_t(m.tdhr >> (8 * i));
    }
    return f;
}

// Sleep or initialisation mode takes the controller off the bus. That is its state after reset(),
// until MCR is written with both requests clear.
bool VirtualCanBus::controller_active() const
{
    return (_msr & (CAN_MSR_INAK | CAN_MSR_SLAK)) == 0;
}

void VirtualCanBus::kick()
{
    // A kick dropped here is not lost: finish() kicks after a busy bus, hold(false) after a hold,
    // and a pending event serves everyone who asked before it ran.
    if (_busy || _held || _kick_pending) {
        return;
    }
    _kick_pending = true;
    // The delay of 1 us lets frames queued at the same instant compete by priority instead of the
    // first one simply winning.
    HK_HostKernel::schedule_event(HK_HostKernel::now_us() + 1, "can arbitration", [this] {
        _kick_pending = false;
        arbitrate();
    });
}

void VirtualCanBus::arbitrate()
{
    // Checked again, since hold() may have been called after the event was scheduled.
    if (_busy || _held) {
        return;
    }
    int best_mb = -1, best_node = -1;
    uint64_t best = UINT64_MAX;
    if (controller_active() && !_bus_off) {
        for (uint8_t n = 0; n < 3; n++) {
            if (_mb[n].pending) {
                const uint64_t k = priority_key(mailbox_frame(n));
                // Strictly less, so on equal keys the lower mailbox wins, then the mailbox over a
                // node, then the lower node index.
                if (k < best) {
                    best = k;
                    best_mb = n;
                }
            }
        }
    }
    for (size_t i = 0; i < _nodes.size(); i++) {
        if (!_nodes[i].queue.empty()) {
            // Only the front of each queue competes, so a node's own frames leave in the order
            // they were queued, whatever their priority.
            const uint64_t k = priority_key(_nodes[i].queue.front());
            if (k < best) {
                best = k;
                // At most one of the two indices may name the winner, and finish() looks at the
                // mailbox first.
                best_mb = -1;
                best_node = int(i);
            }
        }
    }
    if (best_mb < 0 && best_node < 0) {
        return;
    }
    const Frame f =
        best_mb >= 0 ? mailbox_frame(uint8_t(best_mb)) : _nodes[size_t(best_node)].queue.front();
    _busy = true;
    // Rounded up to whole microseconds: 121 bits of 2000 ns take 242 us. The frame stays in its
    // mailbox or queue meanwhile, and only its place is passed on to finish().
    const uint64_t us = (uint64_t(frame_bits(f)) * bit_time_ns() + 999) / 1000;
    HK_HostKernel::schedule_event(HK_HostKernel::now_us() + (us ? us : 1), "can frame",
                                  [this, best_mb, best_node] { finish(best_mb, best_node); });
}

void VirtualCanBus::finish(int mailbox, int node)
{
    _busy = false;
    if (mailbox >= 0) {
        const uint8_t n = uint8_t(mailbox);
        const Frame f = mailbox_frame(n);
        bool acked = false;
        // One acknowledging node is enough for the whole bus.
        for (const Node &nd : _nodes) {
            acked = acked || nd.acks;
        }
        // An abort or a reset may have emptied the mailbox during the frame; then there is no
        // result to report and nothing is delivered.
        if (_mb[n].pending) {
            // An injected error comes before the acknowledge check. A failed frame reaches no
            // node, and unless NART is set its mailbox stays pending, so the kick at the end leads
            // to a retry.
            if (_inject_count > 0) {
                _inject_count--;
                controller_tx_done(n, false, _inject_lec);
            } else if (!acked) {
                controller_tx_done(n, false, LEC_ACK);
            } else {
                controller_tx_done(n, true, 0);
                deliver_to_nodes(f, CONTROLLER);
            }
        }
    } else if (node >= 0 && size_t(node) < _nodes.size() && !_nodes[size_t(node)].queue.empty()) {
        // Copied and removed before delivery, because a node's reaction may queue more frames or
        // add nodes.
        const Frame f = _nodes[size_t(node)].queue.front();
        _nodes[size_t(node)].queue.pop_front();
        if (controller_active()) {
            deliver_to_controller(f);
        }
        deliver_to_nodes(f, node);
    }
    // Needed even when nothing was sent, since kicks made while the bus was busy were ignored.
    kick();
}

void VirtualCanBus::controller_tx_done(uint8_t n, bool ok, uint8_t lec)
{
    if (ok) {
        _stats.tx_ok++;
        // Success lowers the error counter by 1 and each error raises it by 8, so 32 failures in a
        // row from zero reach bus-off.
        _tec = _tec > 0 ? _tec - 1 : 0;
        _mb[n].pending = false;
        _tsr |= CAN_TSR_RQCP(n) | CAN_TSR_TXOK(n) | CAN_TSR_TME(n);
        raise_soon(CanIrq::TX);
        return;
    }
    _stats.tx_errors++;
    // The code stays readable after later successes; it changes with the next error, a write to
    // ESR or a reset.
    _esr = (_esr & ~CAN_ESR_LEC_MASK) | (uint32_t(lec) << CAN_ESR_LEC_SHIFT);
    _tec += 8;
    if (_tec >= BUS_OFF_TEC && !_bus_off) {
        _bus_off = true;
        _stats.bus_offs++;
        _esr |= CAN_ESR_BOFF;
        // With automatic recovery the controller rejoins after the recovery time. Mailboxes still
        // pending were skipped by arbitrate() meanwhile, and the kick lets them compete again.
        if (_mcr & CAN_MCR_ABOM) {
            const uint64_t us = (uint64_t(RECOVERY_BITS) * bit_time_ns() + 999) / 1000;
            HK_HostKernel::schedule_event(HK_HostKernel::now_us() + us, "can recovery", [this] {
                _bus_off = false;
                _tec = 0;
                _esr &= ~CAN_ESR_BOFF;
                kick();
            });
        }
    }
    // Without retransmission the request ends here as failed and the mailbox is free again.
    // Otherwise it stays pending with no flag raised.
    if (_mcr & CAN_MCR_NART) {
        _mb[n].pending = false;
        _tsr |= CAN_TSR_RQCP(n) | CAN_TSR_TERR(n) | CAN_TSR_TME(n);
        _tsr &= ~CAN_TSR_TXOK(n);
        raise_soon(CanIrq::TX);
    }
}

// Returns the FIFO of the first bank that matches, in bank order, or -1 when none does. Only
// active banks in mask mode and 32-bit scale take part.
int VirtualCanBus::filter_fifo(const Frame &f) const
{
    // Mask filters in 32-bit scale: compare the frame's RIxR image.
    const uint32_t image =
        (f.ext ? (f.id << CAN_IR_EXID_SHIFT) | CAN_IR_IDE : f.id << CAN_IR_STID_SHIFT) |
        (f.rtr ? CAN_IR_RTR : 0u);
    for (uint8_t bank = 0; bank < 14; bank++) {
        if (!(_fa1r & (1u << bank)) || (_fm1r & (1u << bank)) || !(_fs1r & (1u << bank))) {
            continue;
        }
        const uint32_t id = _fr[bank][0], mask = _fr[bank][1];
        // A set mask bit means that bit must agree, so a zero mask accepts every frame. Standard
        // identifier 0x123 gives the image 0x24600000.
        if ((image & mask) == (id & mask)) {
            return (_ffa1r & (1u << bank)) ? 1 : 0;
        }
    }
    return -1;
}

void VirtualCanBus::deliver_to_controller(const Frame &f)
{
    if (_fmr & CAN_FMR_FINIT) {
        return; // filters being set up: nothing is accepted
    }
    const int fifo = filter_fifo(f);
    if (fifo < 0) {
        return;
    }
    std::deque<Frame> &q = _fifo[fifo];
    if (q.size() >= FIFO_DEPTH) {
        _rfr_flags[fifo] |= CAN_RFR_FOVR;
        _stats.rx_overruns++;
        // With a full FIFO ending in C, an arriving D takes the place of C, or is dropped itself
        // when RFLM locks the FIFO. The older frames stay either way.
        if (!(_mcr & CAN_MCR_RFLM)) {
            q.back() = f;
        }
    } else {
        q.push_back(f);
        if (q.size() == FIFO_DEPTH) {
            _rfr_flags[fifo] |= CAN_RFR_FULL;
        }
    }
    raise_soon(fifo == 0 ? CanIrq::RX0 : CanIrq::RX1);
}

// Runs as an event at the current time rather than inside the register access or delivery that
// caused it. The condition is judged when the event runs, so nothing is raised if the driver has
// meanwhile emptied the FIFO, cleared the flags or disabled the interrupt.
void VirtualCanBus::raise_soon(CanIrq irq)
{
    HK_HostKernel::schedule_event(HK_HostKernel::now_us(), "can irq", [this, irq] {
        bool raise = false;
        switch (irq) {
        case CanIrq::TX:
            raise = (_ier & CAN_IER_TMEIE) &&
                    (_tsr & (CAN_TSR_RQCP(0) | CAN_TSR_RQCP(1) | CAN_TSR_RQCP(2)));
            break;
        case CanIrq::RX0:
            raise = (_ier & CAN_IER_FMPIE0) && !_fifo[0].empty();
            break;
        case CanIrq::RX1:
            raise = (_ier & CAN_IER_FMPIE1) && !_fifo[1].empty();
            break;
        }
        if (raise) {
            can_host_raise_irq(irq);
        }
    });
}

uint32_t VirtualCanBus::reg_read(uint16_t off)
{
    switch (off) {
    case CAN_MCR:
        return _mcr;
    case CAN_MSR:
        return _msr;
    case CAN_TSR:
        return _tsr;
    case CAN_RF0R:
    case CAN_RF1R: {
        const uint8_t f = off == CAN_RF0R ? 0 : 1;
        // The fill level is taken from the queue itself and sits in the low bits, below the flags.
        return uint32_t(_fifo[f].size()) | _rfr_flags[f];
    }
    case CAN_IER:
        return _ier;
    case CAN_ESR:
        // The counter can pass 255 in bus-off, but its register field is 8 bits wide, so it is
        // capped rather than allowed to spill into the bits above.
        return _esr | (uint32_t(_tec > 255 ? 255 : _tec) << CAN_ESR_TEC_SHIFT);
    case CAN_BTR:
        return _btr;
    case CAN_FMR:
        return _fmr;
    case CAN_FM1R:
        return _fm1r;
    case CAN_FS1R:
        return _fs1r;
    case CAN_FFA1R:
        return _ffa1r;
    case CAN_FA1R:
        return _fa1r;
    default:
        break;
    }
    for (uint8_t n = 0; n < 3; n++) {
        // The request bit is made from the pending flag, so it reads as clear once the frame is
        // sent or aborted.
        if (off == CAN_TIR(n))
            return _mb[n].tir | (_mb[n].pending ? CAN_IR_TXRQ : 0u);
        if (off == CAN_TDTR(n))
            return _mb[n].tdtr;
        if (off == CAN_TDLR(n))
            return _mb[n].tdlr;
        if (off == CAN_TDHR(n))
            return _mb[n].tdhr;
    }
    for (uint8_t f = 0; f < 2; f++) {
        // The registers of an empty FIFO fall through to the final return and read as 0.
        if (_fifo[f].empty()) {
            continue;
        }
        // Only the oldest frame is visible, and reading does not remove it; the driver releases it
        // by writing RFOM.
        const Frame &fr = _fifo[f].front();
        if (off == CAN_RIR(f)) {
            return (fr.ext ? (fr.id << CAN_IR_EXID_SHIFT) | CAN_IR_IDE
                           : fr.id << CAN_IR_STID_SHIFT) |
                   (fr.rtr ? CAN_IR_RTR : 0u);
        }
        if (off == CAN_RDTR(f))
            return fr.dlc;
        if (off == CAN_RDLR(f) || off == CAN_RDHR(f)) {
            // The low register holds bytes 0 to 3, first byte lowest: 11 22 33 44 reads as
            // 0x44332211.
            const uint8_t base = off == CAN_RDLR(f) ? 0 : 4;
            return uint32_t(fr.data[base]) | uint32_t(fr.data[base + 1]) << 8 |
                   uint32_t(fr.data[base + 2]) << 16 | uint32_t(fr.data[base + 3]) << 24;
        }
    }
    for (uint8_t b = 0; b < 14; b++) {
        if (off == CAN_FR1(b))
            return _fr[b][0];
        if (off == CAN_FR2(b))
            return _fr[b][1];
    }
    return 0;
}

void VirtualCanBus::reg_write(uint16_t off, uint32_t v)
{
    switch (off) {
    case CAN_MCR:
        // Reset takes precedence over all other bits of the same write.
        if (v & CAN_MCR_RESET) {
            reset();
            return;
        }
        _mcr = v;
        // Mode requests are acknowledged at once, so a driver polling MSR sees the change on its
        // next read. When both are set, initialisation wins over sleep.
        _msr = (_msr & ~(CAN_MSR_INAK | CAN_MSR_SLAK)) | ((v & CAN_MCR_INRQ) ? CAN_MSR_INAK : 0u) |
               ((v & CAN_MCR_SLEEP) && !(v & CAN_MCR_INRQ) ? CAN_MSR_SLAK : 0u);
        // Leaving sleep or initialisation may free mailboxes that were requested earlier.
        kick();
        return;
    case CAN_TSR:
        for (uint8_t n = 0; n < 3; n++) {
            // Writing 1 to RQCP clears it along with the result flags of that mailbox.
            if (v & CAN_TSR_RQCP(n)) {
                _tsr &= ~(CAN_TSR_RQCP(n) | CAN_TSR_TXOK(n) | CAN_TSR_ALST(n) | CAN_TSR_TERR(n));
            }
            // An abort takes effect at once, even for a frame on the wire, and completes the
            // request without TXOK.
            if ((v & CAN_TSR_ABRQ(n)) && _mb[n].pending) {
                _mb[n].pending = false;
                _tsr |= CAN_TSR_RQCP(n) | CAN_TSR_TME(n);
                _tsr &= ~CAN_TSR_TXOK(n);
                raise_soon(CanIrq::TX);
            }
        }
        return;
    case CAN_RF0R:
    case CAN_RF1R: {
        const uint8_t f = off == CAN_RF0R ? 0 : 1;
        _rfr_flags[f] &= ~(v & (CAN_RFR_FOVR | CAN_RFR_FULL));
        if ((v & CAN_RFR_RFOM) && !_fifo[f].empty()) {
            _fifo[f].pop_front();
            _rfr_flags[f] &= ~CAN_RFR_FULL;
            // Another event for the frames still waiting, so a handler that takes one frame per
            // interrupt is called until the FIFO is empty.
            raise_soon(f == 0 ? CanIrq::RX0 : CanIrq::RX1);
        }
        return;
    }
    case CAN_IER:
        _ier = v;
        return;
    case CAN_ESR:
        _esr = (_esr & ~CAN_ESR_LEC_MASK) | (v & CAN_ESR_LEC_MASK);
        return;
    case CAN_BTR:
        // Bit timing can change only in initialisation mode; other writes are ignored.
        if (_msr & CAN_MSR_INAK) {
            _btr = v;
        }
        return;
    case CAN_FMR:
        _fmr = v;
        return;
    case CAN_FM1R:
        _fm1r = v;
        return;
    case CAN_FS1R:
        _fs1r = v;
        return;
    case CAN_FFA1R:
        _ffa1r = v;
        return;
    case CAN_FA1R:
        _fa1r = v;
        return;
    default:
        break;
    }
    for (uint8_t n = 0; n < 3; n++) {
        if (off == CAN_TIR(n)) {
            _mb[n].tir = v & ~CAN_IR_TXRQ;
            // A request counts only for an empty mailbox. Length and data should be loaded before
            // it, since arbitrate() and finish() read the registers afterwards.
            if ((v & CAN_IR_TXRQ) && (_tsr & CAN_TSR_TME(n))) {
                _tsr &= ~(CAN_TSR_TME(n) | CAN_TSR_RQCP(n) | CAN_TSR_TXOK(n) | CAN_TSR_TERR(n));
                _mb[n].pending = true;
                kick();
            }
            return;
        }
        if (off == CAN_TDTR(n)) {
            _mb[n].tdtr = v;
            return;
        }
        if (off == CAN_TDLR(n)) {
            _mb[n].tdlr = v;
            return;
        }
        if (off == CAN_TDHR(n)) {
            _mb[n].tdhr = v;
            return;
        }
    }
    // filter_fifo() reads the bank words anew for each frame, so a change applies from the next
    // frame that arrives.
    for (uint8_t b = 0; b < 14; b++) {
        if (off == CAN_FR1(b)) {
            _fr[b][0] = v;
            return;
        }
        if (off == CAN_FR2(b)) {
            _fr[b][1] = v;
            return;
        }
    }
}

} // namespace sim
