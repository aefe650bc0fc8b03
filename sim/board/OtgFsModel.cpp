/*
 * Models a USB device controller as a register map, a queue of received words and one transmit
 * byte buffer per endpoint. The host-side calls queue packets or set interrupt flags, which the
 * device then finds through read() and answers through write(). An OUT endpoint's flag is raised
 * only when the device pops the status word that closes the packet. For IN, the device fills a
 * buffer and enables the endpoint, and in() takes the packet and completes the transfer.
 */
#include "sim/board/OtgFsModel.hpp"

#include "platform/usb/HK_OtgFsRegisters.hpp"

using namespace otgfs;

namespace sim {

namespace {

constexpr uint32_t PKTSTS_OUT_DONE = 3;
constexpr uint32_t PKTSTS_SETUP_DONE = 4;
constexpr uint32_t EPINT_RW1C_MASK = 0xFF;

uint32_t rx_status(uint8_t ep, size_t bcnt, uint32_t pktsts)
{
    // The endpoint sits in the low bits, the byte count from bit 4 and the packet status from bit
    // 17: endpoint 2, 0 bytes and status 3 give 0x60002.
    return uint32_t(ep) | (uint32_t(bcnt) << 4) | (pktsts << 17);
}

bool is_in_int(uint32_t offset)
{
    // The interrupt registers lie 0x20 apart, so the remainder test rejects the other endpoint
    // registers between them.
    return offset >= DIEPINT(0) && offset <= DIEPINT(3) && (offset - DIEPINT(0)) % 0x20 == 0;
}

bool is_out_int(uint32_t offset)
{
    return offset >= DOEPINT(0) && offset <= DOEPINT(3) && (offset - DOEPINT(0)) % 0x20 == 0;
}

} // namespace

uint32_t OtgFsModel::reg(uint32_t offset) const
{
    const auto it = _regs.find(offset);
    return it == _regs.end() ? 0 : it->second;
}

uint32_t OtgFsModel::daint() const
{
    // Worked out afresh from the endpoint flags on each call: IN endpoints in bits 0 to 3, OUT
    // endpoints in bits 16 to 19.
    uint32_t v = 0;
    for (uint8_t ep = 0; ep < 4; ep++) {
        if (reg(DIEPINT(ep)) != 0) {
            v |= 1u << ep;
        }
        if (reg(DOEPINT(ep)) != 0) {
            v |= 1u << (16 + ep);
        }
    }
    return v;
}

uint32_t OtgFsModel::read(uint32_t offset)
{
    if (!present) {
        return 0;
    }
    if (offset == GRSTCTL) {
        return GRSTCTL_AHBIDL; // resets and flushes are done at once
    }
    if (offset == GINTSTS) {
        // These three bits follow the receive queue and the unmasked endpoint flags, so they are
        // rebuilt on each read. Writing 1 to them has no lasting effect; they drop when their
        // source is emptied or cleared.
        uint32_t v = reg(GINTSTS) & ~(GINT_RXFLVL | GINT_IEPINT | GINT_OEPINT);
        const uint32_t d = daint() & reg(DAINTMSK);
        if (!_rx.empty()) {
            v |= GINT_RXFLVL;
        }
        if ((d & 0xFFFFu) != 0) {
            v |= GINT_IEPINT;
        }
        if ((d >> 16) != 0) {
            v |= GINT_OEPINT;
        }
        return v;
    }
    if (offset == DAINT) {
        return daint();
    }
    if (offset == GRXSTSP || offset == FIFO(0)) {
        if (_rx.empty()) {
            return 0;
        }
        const uint32_t w = _rx.front();
        _rx.pop_front();
        if (offset == GRXSTSP) {
            const uint32_t sts = GRXSTSP_PKTSTS(w);
            if ((sts == PKTSTS_SETUP_DONE || sts == PKTSTS_OUT_DONE) && !_rx_events.empty()) {
                // Events are queued in step with the closing status words, so the front event
                // belongs to the word just popped.
                raise_out(_rx_events.front().first, _rx_events.front().second);
                _rx_events.pop_front();
            }
        }
        return w;
    }
    return reg(offset);
}

void OtgFsModel::write(uint32_t offset, uint32_t value)
{
    if (!present) {
        return;
    }
    if (offset == GINTSTS || is_in_int(offset) || is_out_int(offset)) {
        // Flags written as 1 are cleared and the others stay: 0x09 stored and 0x01 written leaves
        // 0x08.
        r(offset) &= ~(value & (offset == GINTSTS ? 0xFFFFFFFFu : EPINT_RW1C_MASK));
        return;
    }
    if (offset == GRSTCTL) {
        if ((value & GRSTCTL_TXFFLSH) != 0) {
            // A flush empties all four transmit buffers, whichever FIFO the write selects.
            for (std::vector<uint8_t> &t : _tx) {
                t.clear();
            }
        }
        return;
    }
    for (uint8_t ep = 0; ep < 4; ep++) {
        if (offset == FIFO(ep)) {
            for (int b = 0; b < 4; b++) {
                // Bytes go in lowest first and four at a time, so a packet's last word may bring
                // padding that in() cuts off.
                _tx[ep].push_back(uint8_t(value >> (8 * b)));
            }
            return;
        }
        if (offset == DIEPCTL(ep) || offset == DOEPCTL(ep)) {
            // CNAK, SNAK and SD0PID are commands, not state.
            r(offset) = value & ~(EPCTL_CNAK | EPCTL_SNAK | EPCTL_SD0PID);
            return;
        }
    }
    r(offset) = value;
}

bool OtgFsModel::pending()
{
    if ((reg(GAHBCFG) & GAHBCFG_GINTMSK) == 0) {
        return false;
    }
    // Goes through read() because the stored GINTSTS lacks the computed bits; this read pops
    // nothing from the receive queue.
    return (read(GINTSTS) & reg(GINTMSK)) != 0;
}

void OtgFsModel::raise_out(uint8_t ep, uint32_t flag)
{
    r(DOEPINT(ep)) |= flag;
    if (flag == EPINT_XFRC) {
        // A completed OUT transfer disables the endpoint, so out() refuses packets until the
        // device enables it again.
        r(DOEPCTL(ep)) &= ~EPCTL_EPENA;
    }
}

void OtgFsModel::bus_reset()
{
    // Words and events are dropped together to keep them paired. Endpoint registers and transmit
    // buffers keep their contents.
    _rx.clear();
    _rx_events.clear();
    r(GINTSTS) |= GINT_USBRST | GINT_ENUMDNE;
}

void OtgFsModel::start_of_frame()
{
    r(GINTSTS) |= GINT_SOF;
}

void OtgFsModel::suspend()
{
    r(GINTSTS) |= GINT_USBSUSP;
}

void OtgFsModel::setup(const uint8_t packet[8])
{
    r(DIEPCTL(0)) &= ~EPCTL_STALL;
    r(DOEPCTL(0)) &= ~EPCTL_STALL;
    _rx.push_back(rx_status(0, 8, PKTSTS_SETUP_DATA));
    for (int w = 0; w < 2; w++) {
        _rx.push_back(uint32_t(packet[4 * w]) | (uint32_t(packet[4 * w + 1]) << 8) |
                      (uint32_t(packet[4 * w + 2]) << 16) | (uint32_t(packet[4 * w + 3]) << 24));
    }
    _rx.push_back(rx_status(0, 0, PKTSTS_SETUP_DONE));
    _rx_events.emplace_back(0, DOEPINT_STUP);
}

bool OtgFsModel::out(uint8_t ep, const uint8_t *data, size_t n)
{
    const uint32_t ctl = reg(DOEPCTL(ep));
    if ((ctl & EPCTL_EPENA) == 0 || (ctl & EPCTL_STALL) != 0) {
        return false;
    }
    _rx.push_back(rx_status(ep, n, PKTSTS_OUT_DATA));
    // Packs four bytes per word and fills the last with zeros: 5 bytes make two data words, and an
    // empty packet makes none, only its two status words.
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = 0;
        for (size_t b = 0; b < 4 && i + b < n; b++) {
            w |= uint32_t(data[i + b]) << (8 * b);
        }
        _rx.push_back(w);
    }
    _rx.push_back(rx_status(ep, 0, PKTSTS_OUT_DONE));
    _rx_events.emplace_back(ep, EPINT_XFRC);
    return true;
}

bool OtgFsModel::in(uint8_t ep, std::vector<uint8_t> &packet)
{
    const uint32_t ctl = reg(DIEPCTL(ep));
    if ((ctl & EPCTL_EPENA) == 0 || (ctl & EPCTL_STALL) != 0) {
        return false;
    }
    // The low 19 bits are the transfer size. With size 5 and two words written, 5 of the 8
    // buffered bytes are returned and the padding is discarded; a buffer shorter than the size is
    // returned as it is.
    const size_t n = reg(DIEPTSIZ(ep)) & 0x7FFFF;
    packet.assign(_tx[ep].begin(), _tx[ep].begin() + long(n < _tx[ep].size() ? n : _tx[ep].size()));
    _tx[ep].clear();
    r(DIEPCTL(ep)) &= ~EPCTL_EPENA;
    r(DIEPINT(ep)) |= EPINT_XFRC;
    return true;
}

bool OtgFsModel::in_stalled(uint8_t ep) const
{
    return (reg(DIEPCTL(ep)) & EPCTL_STALL) != 0;
}

bool OtgFsModel::out_stalled(uint8_t ep) const
{
    return (reg(DOEPCTL(ep)) & EPCTL_STALL) != 0;
}

} // namespace sim
