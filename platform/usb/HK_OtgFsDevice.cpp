/*
 * Runs the USB controller in device mode, mostly from its interrupt. start() resets and configures
 * the core, and from then on serve() reads the pending causes and hands each to its handler.
 * Received packets are first popped from the shared receive FIFO into buffers, and the endpoint
 * completion that follows acts on them. Endpoint 0 steps through its stages in _ep0_stage, while
 * the bulk endpoints send and receive one packet at a time, tracked by _in_busy and _out_pending.
 * All of the register work depends on _started, which is true only while the controller is powered
 * and configured.
 */
#include "platform/usb/HK_OtgFsDevice.hpp"

#include "platform/usb/HK_OtgFsRegisters.hpp"

using namespace otgfs;

namespace {

// Polls of a reset or idle bit: far longer than the few AHB clocks the
// controller needs, and a bound where it never answers.
constexpr uint32_t POLL_LIMIT = 200000;
// Turnaround time for an AHB clock of 168 MHz (reference manual table).
constexpr uint32_t TRDT_168MHZ = 6;
// Device mode applies 25 ms after it is forced.
constexpr uint32_t FORCE_MODE_US = 25000;

} // namespace

// Touches no register, so it can run as a static constructor before the controller has a clock.
HK_OtgFsDevice::HK_OtgFsDevice(HK_OtgFsBus &bus)
    : _bus(bus), _usbp(nullptr), _started(false), _setup(), _ep0_buf(), _ep0_len(0), _ep0_pos(0),
      _ep0_zlp(false), _ep0_stage(Ep0Stage::IDLE), _in_busy(), _out_packet(), _out_n(0), _out_ep(0),
      _out_pending(false), _stalled_in(0), _stalled_out(0)
{
}

bool HK_OtgFsDevice::start(USBDriver *usbp)
{
    // _started stays false until the last step, so each early return leaves a device that ignores
    // later calls.
    _usbp = usbp;
    _started = false;
    _bus.power(true);
    // Core reset, once the AHB side is idle; no answer means no controller.
    set_bits(GUSBCFG, GUSBCFG_PHYSEL);
    // Both waits are bounded, so an absent controller costs a limited number of reads and not a
    // hang. The clock is switched off again on failure.
    if (!wait_set(GRSTCTL, GRSTCTL_AHBIDL)) {
        _bus.power(false);
        return false;
    }
    set_bits(GRSTCTL, GRSTCTL_CSRST);
    if (!wait_clear(GRSTCTL, GRSTCTL_CSRST) || !wait_set(GRSTCTL, GRSTCTL_AHBIDL)) {
        _bus.power(false);
        return false;
    }
    // Device mode on the internal full-speed transceiver, VBUS not sensed
    // (the board does not wire it).
    wr(GCCFG, GCCFG_PWRDWN | GCCFG_NOVBUSSENS);
    // Written whole: the core reset may have changed the register, so nothing is carried over from
    // before it.
    wr(GUSBCFG, GUSBCFG_PHYSEL | GUSBCFG_FDMOD | GUSBCFG_TRDT(TRDT_168MHZ));
    _bus.delay_us(FORCE_MODE_US);
    wr(PCGCCTL, 0);
    wr(DCFG, DCFG_DSPD_FULL);
    // Stays off the bus until connect(true), so the host cannot begin enumeration while the FIFOs
    // and masks are still being set up.
    set_bits(DCTL, DCTL_SDIS);
    configure_fifos();
    flush_fifos();
    wr(DIEPMSK, 0);
    wr(DOEPMSK, 0);
    wr(DAINTMSK, 0);
    // Status bits are cleared by writing ones. Causes left over from the reset are dropped before
    // the masks let any through.
    wr(GINTSTS, 0xFFFFFFFFu);
    wr(GINTMSK, GINT_USBRST | GINT_ENUMDNE | GINT_RXFLVL | GINT_IEPINT | GINT_OEPINT | GINT_SOF |
                    GINT_USBSUSP | GINT_WKUPINT);
    wr(GAHBCFG, GAHBCFG_GINTMSK);
    // Set before the interrupt line opens: serve() returns without clearing anything while this is
    // false, and a cause left pending would raise the interrupt again and again.
    _started = true;
    _bus.irq_enable(true);
    return true;
}

void HK_OtgFsDevice::stop()
{
    // The interrupt goes first, so serve() cannot run while the controller is being shut down. The
    // registers are touched only if started, because otherwise their clock may be off.
    _bus.irq_enable(false);
    if (_started) {
        wr(GAHBCFG, 0);
        set_bits(DCTL, DCTL_SDIS);
        wr(GCCFG, 0);
        _bus.power(false);
    }
    _started = false;
}

void HK_OtgFsDevice::connect(bool connected)
{
    if (!_started) {
        return;
    }
    if (connected) {
        clear_bits(DCTL, DCTL_SDIS);
    } else {
        set_bits(DCTL, DCTL_SDIS);
    }
}

void HK_OtgFsDevice::endpoint_enable(uint8_t ep, const USBEndpointConfig *epcp)
{
    // Endpoint 0 is refused here since on_reset() and on_enumeration_done() set it up.
    if (!_started || epcp == nullptr || ep == 0 || ep >= USB_MAX_ENDPOINTS) {
        return;
    }
    const uint32_t type = EPCTL_EPTYP(uint32_t(epcp->ep_mode));
    if (epcp->in_maxsize != 0) {
        // The IN side starts out answering NAK and with data toggle 0; bulk_in_kick() lifts the
        // NAK when it has a packet. The endpoint's number also selects its transmit FIFO, matching
        // configure_fifos().
        wr(DIEPCTL(ep), EPCTL_MPSIZ(epcp->in_maxsize) | type | EPCTL_TXFNUM(ep) | EPCTL_SD0PID |
                            EPCTL_USBAEP | EPCTL_SNAK);
        set_bits(DAINTMSK, 1u << ep);
        _in_busy[ep] = false;
    }
    if (epcp->out_maxsize != 0) {
        wr(DOEPCTL(ep), EPCTL_MPSIZ(epcp->out_maxsize) | type | EPCTL_SD0PID | EPCTL_USBAEP);
        // DAINTMSK keeps IN endpoints in its low half and OUT endpoints in its high half, so
        // endpoint 1 OUT is bit 17.
        set_bits(DAINTMSK, 1u << (16 + ep));
        bulk_out_arm(ep);
    }
}

// The limit counts register reads, not time. True means that the bit was seen set; false means
// that the limit ran out.
bool HK_OtgFsDevice::wait_set(uint32_t offset, uint32_t bit)
{
    for (uint32_t i = 0; i < POLL_LIMIT; i++) {
        if ((rd(offset) & bit) != 0) {
            return true;
        }
    }
    return false;
}

bool HK_OtgFsDevice::wait_clear(uint32_t offset, uint32_t bit)
{
    for (uint32_t i = 0; i < POLL_LIMIT; i++) {
        if ((rd(offset) & bit) == 0) {
            return true;
        }
    }
    return false;
}

void HK_OtgFsDevice::flush_fifos()
{
    // The flush bits clear themselves when done. Each flush is waited for before the next command
    // goes to the same register.
    wr(GRSTCTL, GRSTCTL_TXFFLSH | GRSTCTL_TXFNUM_ALL);
    (void)wait_clear(GRSTCTL, GRSTCTL_TXFFLSH);
    wr(GRSTCTL, GRSTCTL_RXFFLSH);
    (void)wait_clear(GRSTCTL, GRSTCTL_RXFFLSH);
}

void HK_OtgFsDevice::configure_fifos()
{
    // The receive FIFO comes first in the RAM and each transmit FIFO begins where the previous one
    // ends, so none overlap. Each size register holds the depth in its high half and the start in
    // its low half, both in words.
    wr(GRXFSIZ, RX_FIFO_WORDS);
    uint32_t start = RX_FIFO_WORDS;
    wr(DIEPTXF0, (TX_FIFO_WORDS[0] << 16) | start);
    start += TX_FIFO_WORDS[0];
    for (uint8_t ep = 1; ep < USB_MAX_ENDPOINTS; ep++) {
        wr(DIEPTXF(ep), (TX_FIFO_WORDS[ep] << 16) | start);
        start += TX_FIFO_WORDS[ep];
    }
}

// Pushes n bytes into IN endpoint ep's FIFO, a word at a time (the last
// word padded).
void HK_OtgFsDevice::fifo_write(uint8_t ep, const uint8_t *data, size_t n)
{
    // The first byte goes into the lowest bits: 01 02 03 04 05 is pushed as 0x04030201 and then
    // 0x00000005. With n of 0 the pointer is not read, so it may be null.
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = 0;
        for (size_t b = 0; b < 4 && i + b < n; b++) {
            w |= uint32_t(data[i + b]) << (8 * b);
        }
        wr(FIFO(ep), w);
    }
}

// Pops a packet of bcnt bytes from the receive FIFO, keeping at most cap.
void HK_OtgFsDevice::fifo_read(uint8_t *data, size_t bcnt, size_t cap)
{
    // All words of the packet are popped even when the bytes are not kept, or the remainder would
    // be taken for the next packet. With bcnt 10 and cap 8, three words are read and bytes 0 to 7
    // stored.
    for (size_t i = 0; i < bcnt; i += 4) {
        const uint32_t w = rd(FIFO(0));
        for (size_t b = 0; b < 4 && i + b < bcnt; b++) {
            if (i + b < cap) {
                data[i + b] = uint8_t(w >> (8 * b));
            }
        }
    }
}

// Endpoint 0 OUT: ready for the next SETUP and an OUT packet of up to n
// bytes (a data or status stage).
void HK_OtgFsDevice::ep0_arm_out(uint32_t n)
{
    // The size register is written before the endpoint is enabled, because the transfer runs with
    // the values found there. The setup count allows for three back-to-back SETUP packets.
    wr(DOEPTSIZ(0), DOEPTSIZ0_STUPCNT(3) | TSIZ_PKTCNT(1) | TSIZ_XFRSIZ(n));
    set_bits(DOEPCTL(0), EPCTL_EPENA | EPCTL_CNAK);
}

void HK_OtgFsDevice::ep0_stall()
{
    // The core drops endpoint 0's STALL by itself at the next SETUP packet, so arming the OUT side
    // again is enough to recover.
    set_bits(DIEPCTL(0), EPCTL_STALL);
    set_bits(DOEPCTL(0), EPCTL_STALL);
    _ep0_stage = Ep0Stage::IDLE;
    ep0_arm_out(PACKET_BYTES);
}

// The next IN packet of the data stage, or the zero-length packet that
// ends it or is the status stage.
void HK_OtgFsDevice::ep0_send(const uint8_t *data, uint32_t n)
{
    // Size first, then enable, then data: the core sends the packet once the FIFO holds the bytes
    // announced here.
    wr(DIEPTSIZ(0), TSIZ_PKTCNT(1) | TSIZ_XFRSIZ(n));
    set_bits(DIEPCTL(0), EPCTL_EPENA | EPCTL_CNAK);
    fifo_write(0, data, n);
}

void HK_OtgFsDevice::ep0_send_next()
{
    // An answer of 130 bytes leaves as 64, 64 and 2, one packet for each completion seen by
    // ep0_in_done().
    const size_t left = _ep0_len - _ep0_pos;
    const uint32_t n = uint32_t(left < PACKET_BYTES ? left : PACKET_BYTES);
    ep0_send(&_ep0_buf[_ep0_pos], n);
    _ep0_pos += n;
}

// The request is complete (with its OUT data, if any): the driver answers.
void HK_OtgFsDevice::ep0_run_request()
{
    USBDriver *usbp = _usbp;
    const bool to_host = (_setup[0] & USB_RTYPE_DIR_DEV2HOST) != 0;
    const size_t wlength = size_t(_setup[6] | (_setup[7] << 8));
    // On entry n is the room for an answer, capped at the buffer, or else the number of bytes
    // received. For a device-to-host request the driver's value of n afterwards is the answer's
    // length.
    size_t n = to_host ? (wlength < EP0_BUFFER_BYTES ? wlength : EP0_BUFFER_BYTES) : _ep0_len;
    if (!hk_usb_bus_control(usbp, _setup, _ep0_buf, &n)) {
        ep0_stall();
        return;
    }
    if (to_host) {
        _ep0_len = n;
        _ep0_pos = 0;
        // A short answer that ends on a packet boundary needs a
        // zero-length packet to end the data stage.
        _ep0_zlp = n < wlength && n % PACKET_BYTES == 0;
        _ep0_stage = Ep0Stage::DATA_IN;
        ep0_send_next();
        return;
    }
    if ((_setup[0] & USB_RTYPE_TYPE_MASK) == USB_RTYPE_TYPE_STANDARD &&
        _setup[1] == USB_REQ_SET_ADDRESS) {
        // Runs after the driver has accepted the request, because the new address is taken from
        // usbp->address. The old address field is cleared first so that the two do not mix.
        wr(DCFG, (rd(DCFG) & ~DCFG_DAD_MASK) | DCFG_DAD(usbp->address));
    }
    _ep0_stage = Ep0Stage::STATUS_IN;
    ep0_send(nullptr, 0);
}

void HK_OtgFsDevice::ep0_setup()
{
    const bool to_host = (_setup[0] & USB_RTYPE_DIR_DEV2HOST) != 0;
    // wLength arrives low byte first: bytes 0x12 0x01 give 0x0112, or 274.
    const size_t wlength = size_t(_setup[6] | (_setup[7] << 8));
    _ep0_pos = 0;
    _ep0_zlp = false;
    if (!to_host && wlength > 0) {
        // Refused before any data is accepted, so a data stage never outgrows _ep0_buf.
        if (wlength > EP0_BUFFER_BYTES) {
            ep0_stall();
            return;
        }
        _ep0_len = wlength;
        _ep0_stage = Ep0Stage::DATA_OUT;
        // A data stage of 100 bytes is armed for 64 here and for the remaining 36 by
        // ep0_out_done(), which then runs the request.
        ep0_arm_out(uint32_t(wlength < PACKET_BYTES ? wlength : PACKET_BYTES));
        return;
    }
    _ep0_len = 0;
    ep0_run_request();
}

void HK_OtgFsDevice::ep0_in_done()
{
    // A completed packet means something different in each stage: more data to send, the closing
    // zero-length packet, or a turn to the host's status packet. In the other stages it is
    // ignored.
    if (_ep0_stage == Ep0Stage::DATA_IN) {
        if (_ep0_pos < _ep0_len) {
            ep0_send_next();
        } else if (_ep0_zlp) {
            _ep0_zlp = false;
            ep0_send(nullptr, 0);
        } else {
            _ep0_stage = Ep0Stage::STATUS_OUT;
            ep0_arm_out(PACKET_BYTES);
        }
    } else if (_ep0_stage == Ep0Stage::STATUS_IN) {
        _ep0_stage = Ep0Stage::IDLE;
        ep0_arm_out(PACKET_BYTES);
    }
}

void HK_OtgFsDevice::ep0_out_done()
{
    // _ep0_pos was already advanced by on_receive() when the packet was popped, so here it tells
    // whether the data stage is complete.
    if (_ep0_stage == Ep0Stage::DATA_OUT) {
        if (_ep0_pos < _ep0_len) {
            const size_t left = _ep0_len - _ep0_pos;
            ep0_arm_out(uint32_t(left < PACKET_BYTES ? left : PACKET_BYTES));
        } else {
            ep0_run_request();
        }
    } else if (_ep0_stage == Ep0Stage::STATUS_OUT) {
        _ep0_stage = Ep0Stage::IDLE;
        ep0_arm_out(PACKET_BYTES);
    }
}

void HK_OtgFsDevice::bulk_out_arm(uint8_t ep)
{
    // Room for a single packet: the endpoint then answers NAK until it is armed again, which
    // protects _out_packet while the driver has not taken it.
    wr(DOEPTSIZ(ep), TSIZ_PKTCNT(1) | TSIZ_XFRSIZ(PACKET_BYTES));
    set_bits(DOEPCTL(ep), EPCTL_EPENA | EPCTL_CNAK);
}

// The packet in the buffer to the driver; the endpoint takes the next one
// only once it has.
void HK_OtgFsDevice::bulk_out_deliver()
{
    // Both the transfer completion and each start-of-frame come here, so finding nothing to
    // deliver is normal.
    if (!_out_pending) {
        return;
    }
    if (hk_usb_bus_bulk_out(_usbp, _out_ep, _out_packet, _out_n)) {
        _out_pending = false;
        bulk_out_arm(_out_ep);
    }
}

// The next IN packet of every idle IN endpoint with data.
void HK_OtgFsDevice::bulk_in_kick()
{
    USBDriver *usbp = _usbp;
    if (usbp->state != USB_ACTIVE) {
        return;
    }
    for (uint8_t ep = 1; ep < USB_MAX_ENDPOINTS; ep++) {
        const USBEndpointConfig *c = usbp->epc[ep];
        // A busy endpoint still has its packet in the FIFO. It is skipped before the driver is
        // asked, so no data is fetched that could not be sent.
        if (c == nullptr || c->in_maxsize == 0 || _in_busy[ep] || (_stalled_in & (1u << ep)) != 0) {
            continue;
        }
        uint8_t packet[PACKET_BYTES];
        const size_t max = c->in_maxsize < PACKET_BYTES ? c->in_maxsize : PACKET_BYTES;
        const size_t n = hk_usb_bus_bulk_in(usbp, ep, packet, max);
        if (n == 0) {
            continue;
        }
        wr(DIEPTSIZ(ep), TSIZ_PKTCNT(1) | TSIZ_XFRSIZ(uint32_t(n)));
        set_bits(DIEPCTL(ep), EPCTL_EPENA | EPCTL_CNAK);
        fifo_write(ep, packet, n);
        // Stays true until on_in_endpoints() sees the completion or a bus reset discards the
        // packet.
        _in_busy[ep] = true;
    }
}

// The host's halts (SET/CLEAR_FEATURE) onto the endpoints' STALL bits.
void HK_OtgFsDevice::sync_halts()
{
    USBDriver *usbp = _usbp;
    for (uint8_t ep = 1; ep < USB_MAX_ENDPOINTS; ep++) {
        const uint8_t bit = uint8_t(1u << ep);
        const bool in = (usbp->halted_in & bit) != 0;
        // Acts only on a change from the state last written. Clearing a halt also sets the data
        // toggle back to 0, and repeating that on every frame would upset a running transfer.
        if (in != ((_stalled_in & bit) != 0)) {
            wr(DIEPCTL(ep), in ? (rd(DIEPCTL(ep)) | EPCTL_STALL)
                               : ((rd(DIEPCTL(ep)) & ~EPCTL_STALL) | EPCTL_SD0PID));
            _stalled_in = uint8_t(in ? (_stalled_in | bit) : (_stalled_in & ~bit));
        }
        const bool out = (usbp->halted_out & bit) != 0;
        if (out != ((_stalled_out & bit) != 0)) {
            wr(DOEPCTL(ep), out ? (rd(DOEPCTL(ep)) | EPCTL_STALL)
                                : ((rd(DOEPCTL(ep)) & ~EPCTL_STALL) | EPCTL_SD0PID));
            _stalled_out = uint8_t(out ? (_stalled_out | bit) : (_stalled_out & ~bit));
        }
    }
}

void HK_OtgFsDevice::on_reset()
{
    clear_bits(DCTL, DCTL_RWUSIG);
    flush_fifos();
    // The flush has thrown away any queued packets, so their completions will not come; the busy
    // flags are cleared here or those endpoints would stay blocked.
    for (uint8_t ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        wr(DIEPINT(ep), 0xFF);
        wr(DOEPINT(ep), 0xFF);
        set_bits(DOEPCTL(ep), EPCTL_SNAK);
        _in_busy[ep] = false;
    }
    _out_pending = false;
    _stalled_in = _stalled_out = 0;
    _ep0_stage = Ep0Stage::IDLE;
    configure_fifos();
    // The bulk endpoints stay masked until endpoint_enable() adds their bits again.
    wr(DAINTMSK, (1u << 16) | 1u); // endpoint 0 OUT and IN
    wr(DOEPMSK, DOEPINT_STUP | EPINT_XFRC);
    wr(DIEPMSK, EPINT_XFRC);
    // After a bus reset the host speaks to address 0.
    clear_bits(DCFG, DCFG_DAD_MASK);
    ep0_arm_out(PACKET_BYTES);
    // Comes last, so that the driver is told only when endpoint 0 can take a SETUP packet again.
    hk_usb_bus_reset(_usbp);
}

void HK_OtgFsDevice::on_enumeration_done()
{
    // Full speed: endpoint 0 packets of 64 bytes (MPSIZ 0).
    clear_bits(DIEPCTL(0), EPCTL_MPSIZ(3));
    wr(GUSBCFG, (rd(GUSBCFG) & ~GUSBCFG_TRDT_MASK) | GUSBCFG_TRDT(TRDT_168MHZ));
    set_bits(DCTL, DCTL_CGINAK);
}

void HK_OtgFsDevice::on_receive()
{
    // Reading this register pops the entry, so it is read once and kept. One entry is handled per
    // call; if more are waiting the interrupt stays pending.
    const uint32_t status = rd(GRXSTSP);
    const uint8_t ep = uint8_t(GRXSTSP_EPNUM(status));
    const size_t bcnt = GRXSTSP_BCNT(status);
    switch (GRXSTSP_PKTSTS(status)) {
    case PKTSTS_SETUP_DATA:
        fifo_read(_setup, bcnt, sizeof(_setup));
        break;
    case PKTSTS_OUT_DATA:
        if (ep == 0) {
            // Bytes beyond the announced length are popped but dropped: with 10 bytes left and a
            // packet of 64, ten are stored and _ep0_pos moves by ten. Outside the data stage
            // nothing is stored.
            const size_t room = _ep0_len > _ep0_pos ? _ep0_len - _ep0_pos : 0;
            // _ep0_pos can equal 256 after a full data stage; index 0 then keeps the address
            // inside the buffer, and a cap of 0 means that nothing is written to it.
            fifo_read(&_ep0_buf[_ep0_pos < EP0_BUFFER_BYTES ? _ep0_pos : 0], bcnt,
                      _ep0_stage == Ep0Stage::DATA_OUT ? room : 0);
            if (_ep0_stage == Ep0Stage::DATA_OUT) {
                _ep0_pos += bcnt < room ? bcnt : room;
            }
        } else {
            fifo_read(_out_packet, bcnt, sizeof(_out_packet));
            _out_n = bcnt < PACKET_BYTES ? bcnt : PACKET_BYTES;
            _out_ep = ep;
            _out_pending = true;
        }
        break;
    default:
        // Transfer and setup completions arrive as endpoint interrupts.
        break;
    }
}

void HK_OtgFsDevice::on_out_endpoints()
{
    const uint32_t pending = (rd(DAINT) & rd(DAINTMSK)) >> 16;
    for (uint8_t ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        if ((pending & (1u << ep)) == 0) {
            continue;
        }
        const uint32_t flags = rd(DOEPINT(ep));
        // Cleared before the handlers run, since they arm the endpoint again and a completion that
        // follows must not be wiped out.
        wr(DOEPINT(ep), flags);
        if (ep == 0) {
            // The completion goes before the SETUP. It belongs to the earlier transfer, and after
            // ep0_setup() it could be taken for the new request's data stage.
            if ((flags & EPINT_XFRC) != 0) {
                ep0_out_done();
            }
            if ((flags & DOEPINT_STUP) != 0) {
                ep0_setup();
            }
        } else if ((flags & EPINT_XFRC) != 0) {
            bulk_out_deliver();
        }
    }
}

void HK_OtgFsDevice::on_in_endpoints()
{
    const uint32_t pending = rd(DAINT) & rd(DAINTMSK) & 0xFFFFu;
    for (uint8_t ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        if ((pending & (1u << ep)) == 0) {
            continue;
        }
        const uint32_t flags = rd(DIEPINT(ep));
        wr(DIEPINT(ep), flags);
        if ((flags & EPINT_XFRC) == 0) {
            continue;
        }
        if (ep == 0) {
            ep0_in_done();
        } else {
            _in_busy[ep] = false;
        }
    }
    // Runs after the loop, once every finished endpoint is marked idle, so that one pass can
    // refill them all.
    bulk_in_kick();
}

void HK_OtgFsDevice::serve()
{
    if (!_started || _usbp == nullptr) {
        return;
    }
    // Taken once and worked through in order. Receive data comes before OUT completions because
    // those handlers use the bytes that on_receive() stores. Reset, enumeration and the frame and
    // power events are cleared by writing their own bit; the receive and endpoint causes fall when
    // the FIFO is read or the endpoint flags are cleared.
    const uint32_t sts = rd(GINTSTS) & rd(GINTMSK);
    if ((sts & GINT_USBRST) != 0) {
        wr(GINTSTS, GINT_USBRST);
        on_reset();
    }
    if ((sts & GINT_ENUMDNE) != 0) {
        wr(GINTSTS, GINT_ENUMDNE);
        on_enumeration_done();
    }
    if ((sts & GINT_RXFLVL) != 0) {
        // Masked while the FIFO is read, as the controller asks.
        clear_bits(GINTMSK, GINT_RXFLVL);
        on_receive();
        set_bits(GINTMSK, GINT_RXFLVL);
    }
    if ((sts & GINT_OEPINT) != 0) {
        on_out_endpoints();
    }
    if ((sts & GINT_IEPINT) != 0) {
        on_in_endpoints();
    }
    if ((sts & GINT_SOF) != 0) {
        wr(GINTSTS, GINT_SOF);
        hk_usb_bus_sof(_usbp);
        // Halts are applied before the packets move, so an endpoint that was just halted is given
        // no new IN packet in this frame.
        sync_halts();
        bulk_out_deliver();
        bulk_in_kick();
    }
    if ((sts & GINT_USBSUSP) != 0) {
        wr(GINTSTS, GINT_USBSUSP);
        hk_usb_bus_suspend(_usbp);
    }
    if ((sts & GINT_WKUPINT) != 0) {
        wr(GINTSTS, GINT_WKUPINT);
        hk_usb_bus_wakeup(_usbp);
    }
}
