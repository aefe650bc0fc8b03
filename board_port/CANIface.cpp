/*
 * Moves CAN frames between the CAN manager's thread and the controller's interrupts. init() resets
 * the controller, empties the software state, then programs bit timing and filters. send() loads a
 * free mailbox and records the frame in the _pending_tx slot of the same number, which the
 * transmit interrupt later closes. The receive interrupts copy frames from the hardware FIFOs into
 * _rx_queue, where receive() pops them. select() ties both directions together: it expires late
 * frames, polls for errors and sleeps on the semaphore the interrupts signal. Slots, queue and
 * counters are shared with the interrupts, hence the critical sections.
 */
#include "board_port/CANIface.hpp"

#include "hal/ExpandingString.hpp"
#include "hal/BinarySemaphore.hpp"
#include "hal/HAL.hpp"
#include "hal/Util.hpp"
#include "platform/stm32/BxCan.hpp"

#include <cstdarg>

namespace ChibiOS {

using namespace stm32;

// The interrupt entry points are static and find their object here. init() sets it before it
// enables the interrupts.
CANIface *CANIface::_instance = nullptr;

namespace {

constexpr uint32_t INAK_CHECKS = 1000; // 1 ms apart
constexpr uint8_t LEC_NONE = 0;

} // namespace

CANIface::CANIface(uint8_t index, PortServices &services)
    : _index(index), _services(services), _rx_queue(RX_QUEUE_FRAMES)
{
    if (index != 0) {
        services.panic("Bad CANIface index.");
    }
}

void CANIface::log(const char *fmt, ...)
{
    char line[80];
    va_list ap;
    va_start(ap, fmt);
    HK_HAL::Util::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    _services.can_log(line);
}

// Splits a bit into 1 + bs1 + bs2 quanta, taking the largest count from the limit down to 3 that
// divides the clocks per bit evenly. At 1 Mbit/s there are 42 clocks per bit; 10, 9 and 8 leave a
// remainder, so 7 quanta with a prescaler of 6 are used. out is written only on success.
bool CANIface::computeTimings(uint32_t bitrate, Timings &out)
{
    if (bitrate == 0) {
        return false;
    }
    const uint32_t max_quanta = bitrate < 1000000 ? 17 : 10;
    const uint32_t prescaler_bs = CLOCK_HZ / bitrate;
    uint32_t quanta = max_quanta;
    while (quanta >= 3 && prescaler_bs % quanta != 0) {
        quanta--;
    }
    if (quanta < 3) {
        return false;
    }
    const uint32_t prescaler = prescaler_bs / quanta;
    if (prescaler < 1 || prescaler > 1024) {
        return false;
    }
    const uint32_t bs1_bs2 = quanta - 1;
    // Aims at a sample point near 7/8 of the bit. With 7 quanta, bs1 = (7 * 6 + 3) / 8 = 5 and bs2
    // = 1, which samples at 6/7 or 857 permill.
    uint32_t bs1 = (7 * bs1_bs2 + 3) / 8;
    uint32_t bs2 = bs1_bs2 - bs1;
    uint32_t sample_point_permill = (1 + bs1) * 1000 / (1 + bs1 + bs2);
    // Rounding up can sample too late, so bs1 is then rounded down. With 11 quanta the first try
    // gives 9 + 1 and 909 permill, the second 8 + 2 and 818. With 3 quanta it also keeps bs2 from
    // ending at 0.
    if (sample_point_permill > 900) {
        bs1 = (7 * bs1_bs2 - 1) / 8;
        bs2 = bs1_bs2 - bs1;
        sample_point_permill = (1 + bs1) * 1000 / (1 + bs1 + bs2);
    }
    // The first division truncated, so the rate is worked out again and must match exactly. 800000
    // bit/s gives 52 instead of 52.5 clocks per bit, hence 4 * 13 and really 807692 bit/s, and is
    // refused.
    const bool valid = CLOCK_HZ / (prescaler * (1 + bs1 + bs2)) == bitrate && bs1 >= 1 &&
                       bs1 <= 16 && bs2 >= 1 && bs2 <= 8;
    if (!valid) {
        return false;
    }
    log("Timings: quanta/bit: %d, sample point location: %.1f%%", int(1 + bs1 + bs2),
        double(float(sample_point_permill) / 10.0f));
    // The registers hold each value minus one, so 1 Mbit/s is stored as prescaler 5, sjw 0, bs1 4
    // and bs2 0.
    out = Timings{uint16_t(prescaler - 1), 0, uint8_t(bs1 - 1), uint8_t(bs2 - 1)};
    return true;
}

// Pulses the peripheral's reset so that a controller left half configured by a failed init() drops
// its settings and interrupt enables.
void CANIface::fail_reset()
{
    can_reset_pulse();
}

bool CANIface::init(const uint32_t bitrate, const OperatingMode mode)
{
    log("Bitrate %lu mode %d", static_cast<unsigned long>(bitrate), int(mode));
    if (_index >= 2) {
        log("CAN drv init failed");
        return false;
    }
    // Registers once, before the hardware is known to work, so the interface stays listed even
    // when the steps below fail.
    if (!_registered) {
        _registered = true;
        HK_HAL::get_HAL_mutable().can[_index] = this;
    }
    _bitrate = bitrate;
    _mode = mode;
    _instance = this;

    can_clock_enable();
    can_reset_pulse();
    if (!_irq_enabled) {
        _irq_enabled = true;
        can_enable_irqs(&CANIface::irq_tx, &CANIface::irq_rx0, &CANIface::irq_rx1, IRQ_PRIORITY);
    }

    // The bit timing register can only be written in initialisation mode, which the controller
    // enters on INRQ and confirms with INAK. It starts asleep after a reset, so SLEEP has to be
    // cleared too.
    can_reg_write(CAN_MCR, (can_reg_read(CAN_MCR) & ~CAN_MCR_SLEEP) | CAN_MCR_INRQ);
    can_reg_write(CAN_IER, 0);
    uint32_t checks = 0;
    while ((can_reg_read(CAN_MSR) & CAN_MSR_INAK) == 0) {
        // Gives up after about a second of one-millisecond sleeps, so init() must run in a thread
        // and outside any critical section.
        if (++checks > INAK_CHECKS) {
            log("MSR INAK not set");
            fail_reset();
            return false;
        }
        chThdSleepMilliseconds(1);
    }

    // The reset dropped whatever the mailboxes held, so their records go too. Otherwise
    // canAcceptNewTxFrame() and the timeout check would still count frames that no longer exist.
    chSysLock();
    _rx_queue.clear();
    for (TxItem &t : _pending_tx) {
        t = TxItem{};
    }
    _had_activity = false;
    chSysUnlock();

    Timings timings{};
    if (!computeTimings(bitrate, timings)) {
        fail_reset();
        return false;
    }
    log("Timings: presc=%u sjw=%u bs1=%u bs2=%u", unsigned(timings.prescaler),
        unsigned(timings.sjw), unsigned(timings.bs1), unsigned(timings.bs2));

    // INRQ stays set while the timing is written. ABOM lets the controller recover from bus-off by
    // itself, and AWUM lets it wake on bus traffic.
    can_reg_write(CAN_MCR, CAN_MCR_ABOM | CAN_MCR_AWUM | CAN_MCR_INRQ);
    can_reg_write(CAN_BTR, (mode == SilentMode ? CAN_BTR_SILM : 0u) |
                               (uint32_t(timings.sjw) << CAN_BTR_SJW_SHIFT) |
                               (uint32_t(timings.bs1) << CAN_BTR_TS1_SHIFT) |
                               (uint32_t(timings.bs2) << CAN_BTR_TS2_SHIFT) | timings.prescaler);
    // Only mailbox-empty and FIFO-pending interrupts are enabled. Bus errors raise none, which is
    // why the handlers and select() poll the error register.
    can_reg_write(CAN_IER, CAN_IER_TMEIE | CAN_IER_FMPIE0 | CAN_IER_FMPIE1);
    can_reg_write(CAN_MCR, can_reg_read(CAN_MCR) & ~CAN_MCR_INRQ);
    checks = 0;
    // INAK clears only once the controller has seen 11 recessive bits in a row on the bus, so a
    // bus held dominant ends here with a failure.
    while ((can_reg_read(CAN_MSR) & CAN_MSR_INAK) != 0) {
        if (++checks > INAK_CHECKS) {
            log("MSR INAK not cleared");
            fail_reset();
            return false;
        }
        chThdSleepMilliseconds(1);
    }

    // Filter banks 0-13 belong to CAN1; bank 0, a 32-bit mask of 0/0 to
    // FIFO 0, accepts every frame and is the only active one.
    can_reg_write(CAN_FMR, CAN_FMR_FINIT | (uint32_t(NUM_FILTERS) << 8));
    can_reg_write(CAN_FM1R, 0);
    can_reg_write(CAN_FS1R, 0x3FFF);
    can_reg_write(CAN_FFA1R, 0);
    can_reg_write(CAN_FR1(0), 0);
    can_reg_write(CAN_FR2(0), 0);
    can_reg_write(CAN_FA1R, 1);
    can_reg_write(CAN_FMR, can_reg_read(CAN_FMR) & ~CAN_FMR_FINIT);

    _initialized = true;
    return true;
}

// Says whether a new frame could go out without breaking priority order. With some mailboxes busy,
// it must outrank every frame still waiting; an equal priority is refused, since a frame with the
// same id in a lower-numbered mailbox would overtake the older one. send() does not repeat this
// test, so callers that care about order ask select() first.
bool CANIface::canAcceptNewTxFrame(const CANFrame &frame) const
{
    const uint32_t tsr = can_reg_read(CAN_TSR);
    const uint32_t all = CAN_TSR_TME(0) | CAN_TSR_TME(1) | CAN_TSR_TME(2);
    if ((tsr & all) == all) {
        return true;
    }
    if ((tsr & all) == 0) {
        return false;
    }
    for (uint8_t n = 0; n < NUM_TX_MAILBOXES; n++) {
        const TxItem &t = _pending_tx[n];
        if (t.setup && !t.pushed && !t.aborted && !frame.priorityHigherThan(t.frame)) {
            return false;
        }
    }
    return true;
}

int16_t CANIface::send(const CANFrame &frame, uint64_t tx_deadline_us, CanIOFlags flags)
{
    if (frame.isErrorFrame() || frame.dlc > 8) {
        return -1;
    }
    // Choosing the mailbox, filling it and recording the frame form one critical section, so the
    // completion handler cannot meet a half-written slot.
    chSysLock();
    _stats.tx_requests++;
    const uint32_t tsr = can_reg_read(CAN_TSR);
    int mailbox = -1;
    for (uint8_t n = 0; n < NUM_TX_MAILBOXES && mailbox < 0; n++) {
        if (tsr & CAN_TSR_TME(n)) {
            mailbox = n;
        }
    }
    // Not an error for the caller: 0 means try again later. The attempt still counts in
    // tx_requests as well as tx_overflow.
    if (mailbox < 0) {
        _stats.tx_overflow++;
        chSysUnlock();
        return 0;
    }
    const uint8_t n = uint8_t(mailbox);
    uint32_t tir = frame.isExtended()
                       ? ((frame.id & CANFrame::MASK_EXT_ID) << CAN_IR_EXID_SHIFT) | CAN_IR_IDE
                       : (frame.id & CANFrame::MASK_STD_ID) << CAN_IR_STID_SHIFT;
    if (frame.isRemoteTransmissionRequest()) {
        tir |= CAN_IR_RTR;
    }
    can_reg_write(CAN_TDTR(n), frame.dlc);
    can_reg_write(CAN_TDLR(n), uint32_t(frame.data[0]) | uint32_t(frame.data[1]) << 8 |
                                   uint32_t(frame.data[2]) << 16 | uint32_t(frame.data[3]) << 24);
    can_reg_write(CAN_TDHR(n), uint32_t(frame.data[4]) | uint32_t(frame.data[5]) << 8 |
                                   uint32_t(frame.data[6]) << 16 | uint32_t(frame.data[7]) << 24);
    // TXRQ hands the mailbox to the controller, so it is written last, after length and data.
    can_reg_write(CAN_TIR(n), tir | CAN_IR_TXRQ);
    TxItem &t = _pending_tx[n];
    t.deadline_us = tx_deadline_us;
    t.frame = frame;
    t.loopback = (flags & LOOPBACK) != 0;
    t.abort_on_error = (flags & ABORT_ON_ERROR) != 0;
    t.aborted = false;
    t.pushed = false;
    // A slot is waiting while setup is set and both pushed and aborted are clear; the timeout,
    // error and priority checks all rely on that.
    t.setup = true;
    chSysUnlock();
    HK_HAL::CANIface::send(frame, tx_deadline_us, flags);
    return 1;
}

int16_t CANIface::receive(CANFrame &out_frame, uint64_t &out_timestamp_us, CanIOFlags &out_flags)
{
    CanRxItem item;
    chSysLock();
    const bool got = _rx_queue.pop(item);
    chSysUnlock();
    // On an empty queue the output arguments are left untouched.
    if (!got) {
        return 0;
    }
    out_frame = item.frame;
    out_timestamp_us = item.timestamp_us;
    out_flags = item.flags;
    HK_HAL::CANIface::receive(out_frame, out_timestamp_us, out_flags);
    return 1;
}

bool CANIface::isRxBufferEmpty() const
{
    return _rx_queue.available() == 0;
}

// Requests an abort for each waiting frame whose deadline has passed; one due exactly now is kept.
// The slot is closed later, by the completion interrupt. Call it inside a critical section.
void CANIface::discardTimedOutTxMailboxes(uint64_t now_us)
{
    for (uint8_t n = 0; n < NUM_TX_MAILBOXES; n++) {
        TxItem &t = _pending_tx[n];
        if (!t.setup || t.pushed || t.aborted || t.deadline_us >= now_us) {
            continue;
        }
        t.aborted = true;
        // Writing just this bit is enough: zeros do not clear the other mailboxes' completion
        // flags. A frame already on the wire may still finish, and then counts as sent as well as
        // timed out.
        can_reg_write(CAN_TSR, CAN_TSR_ABRQ(n));
        _stats.tx_timedout++;
    }
}

// On entry the two flags say what the caller wants, on return what is ready. A timeout also
// returns true, with both flags false; false means only that nothing was asked for. A null
// pending_tx never reports write readiness.
bool CANIface::select(bool &read_select, bool &write_select, const CANFrame *const pending_tx,
                      uint64_t blocking_deadline_us)
{
    const bool want_read = read_select;
    const bool want_write = write_select;
    if (!want_read && !want_write) {
        return false;
    }
    // One semaphore serves receive and transmit events, so a wake-up proves nothing by itself and
    // each pass works out the state anew.
    for (;;) {
        chSysLock();
        discardTimedOutTxMailboxes(chVTGetTimeStampI());
        pollErrorFlagsFromISR();
        read_select = want_read && !isRxBufferEmpty();
        write_select = want_write && pending_tx != nullptr && canAcceptNewTxFrame(*pending_tx);
        chSysUnlock();
        if (read_select || write_select) {
            return true;
        }
        const uint64_t now = port_micros64();
        // Without a semaphore there is nothing to sleep on, so the call becomes a plain poll.
        if (_sem == nullptr || now >= blocking_deadline_us) {
            return true;
        }
        const uint64_t wait = blocking_deadline_us - now;
        // The wait takes 32 bits, about 71 minutes in microseconds. A longer one is cut short and
        // the loop goes round again.
        _sem->wait(wait > UINT32_MAX ? UINT32_MAX : uint32_t(wait));
    }
}

bool CANIface::set_event_handle(HK_HAL::BinarySemaphore *sem_handle)
{
    _sem = sem_handle;
    return true;
}

namespace {

// A filter's id or mask in the layout of the receive register (RIxR) that
// the 32-bit mask banks compare against: an extended filter's 29 bits at
// EXID, a standard one's 11 at STID; the frame flags as IDE and RTR.
uint32_t filter_image(uint32_t value, bool extended)
{
    using HK_HAL::CANFrame;
    uint32_t image = extended ? (value & CANFrame::MASK_EXT_ID) << CAN_IR_EXID_SHIFT
                              : (value & CANFrame::MASK_STD_ID) << CAN_IR_STID_SHIFT;
    // In a mask these bits mean "compare this flag". A mask without FLAG_EFF therefore ignores the
    // frame format and can pass both standard and extended frames.
    if ((value & CANFrame::FLAG_EFF) != 0) {
        image |= CAN_IR_IDE;
    }
    if ((value & CANFrame::FLAG_RTR) != 0) {
        image |= CAN_IR_RTR;
    }
    return image;
}

} // namespace

bool CANIface::configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs)
{
    // The limit also keeps the bank number within the registers and the 14 bits of the activation
    // mask.
    if (num_configs > NUM_FILTERS || (num_configs > 0 && filter_configs == nullptr)) {
        return false;
    }
    // Filters are written with the controller's filter initialisation mode
    // on, during which nothing is accepted; every used bank is a 32-bit mask
    // filter to FIFO 0. No filter at all opens bank 0 as init() does.
    can_reg_write(CAN_FMR, can_reg_read(CAN_FMR) | CAN_FMR_FINIT);
    can_reg_write(CAN_FA1R, 0);
    can_reg_write(CAN_FM1R, 0);
    can_reg_write(CAN_FS1R, 0x3FFF);
    can_reg_write(CAN_FFA1R, 0);
    uint32_t active = 0;
    for (uint8_t bank = 0; bank < num_configs; bank++) {
        const CanFilterConfig &f = filter_configs[bank];
        // The id's flag decides the layout of the mask as well, because both must line up bit for
        // bit in the bank.
        const bool extended = (f.id & HK_HAL::CANFrame::FLAG_EFF) != 0;
        can_reg_write(CAN_FR1(bank), filter_image(f.id, extended));
        can_reg_write(CAN_FR2(bank), filter_image(f.mask, extended));
        active |= 1u << bank;
    }
    if (num_configs == 0) {
        can_reg_write(CAN_FR1(0), 0);
        can_reg_write(CAN_FR2(0), 0);
        active = 1;
    }
    // One bit per used bank: three configs give 0b111. Banks beyond that stay off, whatever they
    // held before.
    can_reg_write(CAN_FA1R, active);
    can_reg_write(CAN_FMR, can_reg_read(CAN_FMR) & ~CAN_FMR_FINIT);
    return true;
}

uint32_t CANIface::getErrorCount() const
{
    return _stats.rx_errors + _stats.num_busoff_err + _stats.rx_overflow + _stats.tx_rejected +
           _stats.tx_abort + _stats.tx_timedout;
}

bool CANIface::is_busoff() const
{
    return (can_reg_read(CAN_ESR) & CAN_ESR_BOFF) != 0;
}

void CANIface::get_stats(ExpandingString &str)
{
    // Copies the counters under the lock and formats afterwards, so the slow printing does not
    // hold off interrupts. The ESR shown is the snapshot from the last polled error, not the live
    // register.
    chSysLock();
    const bus_stats_t s = _stats;
    chSysUnlock();
    str.printf("tx_requests:    %lu\n"
               "tx_rejected:    %lu\n"
               "tx_success:     %lu\n"
               "tx_timedout:    %lu\n"
               "tx_abort:       %lu\n"
               "rx_received:    %lu\n"
               "rx_overflow:    %lu\n"
               "rx_errors:      %lu\n"
               "num_busoff_err: %lu\n"
               "num_events:     %lu\n"
               "ESR:            %lx\n",
               static_cast<unsigned long>(s.tx_requests), static_cast<unsigned long>(s.tx_rejected),
               static_cast<unsigned long>(s.tx_success), static_cast<unsigned long>(s.tx_timedout),
               static_cast<unsigned long>(s.tx_abort), static_cast<unsigned long>(s.rx_received),
               static_cast<unsigned long>(s.rx_overflow), static_cast<unsigned long>(s.rx_errors),
               static_cast<unsigned long>(s.num_busoff_err),
               static_cast<unsigned long>(s.num_events), static_cast<unsigned long>(s.esr));
}

void CANIface::clear_rx()
{
    chSysLock();
    _rx_queue.clear();
    chSysUnlock();
}

bool CANIface::add_to_rx_queue(const CanRxItem &rx_item)
{
    return _rx_queue.push(rx_item);
}

void CANIface::signal_event_isr()
{
    if (_sem) {
        _sem->signal_ISR();
        _stats.num_events++;
    }
}

// Checks the last error code and, on an error, aborts every waiting frame sent with
// ABORT_ON_ERROR, not just the one that failed. Runs in the handlers and in select() under the
// lock.
void CANIface::pollErrorFlagsFromISR()
{
    const uint32_t esr = can_reg_read(CAN_ESR);
    const uint8_t lec = uint8_t((esr & CAN_ESR_LEC_MASK) >> CAN_ESR_LEC_SHIFT);
    if (lec == LEC_NONE) {
        return;
    }
    _stats.esr = esr;
    // Resets the error code, so the next poll does not act on the same error again. The snapshot
    // has to be taken first.
    can_reg_write(CAN_ESR, 0);
    for (uint8_t n = 0; n < NUM_TX_MAILBOXES; n++) {
        TxItem &t = _pending_tx[n];
        if (t.setup && !t.pushed && !t.aborted && t.abort_on_error) {
            t.aborted = true;
            can_reg_write(CAN_TSR, CAN_TSR_ABRQ(n));
            _stats.tx_abort++;
        }
    }
}

void CANIface::handleTxInterrupt(uint64_t timestamp_us)
{
    for (uint8_t n = 0; n < NUM_TX_MAILBOXES; n++) {
        const uint32_t tsr = can_reg_read(CAN_TSR);
        if (!(tsr & CAN_TSR_RQCP(n))) {
            continue;
        }
        // Read before RQCP is cleared, because clearing it also clears TXOK for that mailbox.
        const bool txok = (tsr & CAN_TSR_TXOK(n)) != 0;
        can_reg_write(CAN_TSR, CAN_TSR_RQCP(n));
        TxItem &t = _pending_tx[n];
        if (txok) {
            _had_activity = true;
            if (t.loopback && !t.pushed) {
                CanRxItem item;
                item.timestamp_us = timestamp_us;
                item.flags = LOOPBACK;
                item.frame = t.frame;
                if (_rx_queue.push(item)) {
                    _stats.rx_received++;
                } else {
                    _stats.rx_overflow++;
                }
            }
            // Only a frame that really left counts as a success; an
            // aborted or failed mailbox also completes, without TXOK.
            if (!t.pushed) {
                _stats.tx_success++;
                _stats.last_transmit_us = timestamp_us;
            }
        }
        // Closes the slot for failed and aborted frames too, so they no longer hold back new ones.
        t.pushed = true;
    }
    // The mailbox that became free may let a waiting select() report write readiness.
    signal_event_isr();
    pollErrorFlagsFromISR();
}

// Takes one frame per call. While more are pending the FIFO keeps its interrupt raised, so the
// handler is entered again.
void CANIface::handleRxInterrupt(uint8_t fifo_index, uint64_t timestamp_us)
{
    const uint16_t rfr = fifo_index == 0 ? CAN_RF0R : CAN_RF1R;
    const uint32_t status = can_reg_read(rfr);
    if ((status & CAN_RFR_FMP_MASK) == 0) {
        return;
    }
    // The hardware FIFO overran and at least one frame was lost. This counts in rx_errors;
    // rx_overflow is for a full software queue.
    if (status & CAN_RFR_FOVR) {
        _stats.rx_errors++;
        can_reg_write(rfr, CAN_RFR_FOVR);
    }
    const uint32_t rir = can_reg_read(CAN_RIR(fifo_index));
    CANFrame frame;
    if (rir & CAN_IR_IDE) {
        frame.id = ((rir >> CAN_IR_EXID_SHIFT) & CANFrame::MASK_EXT_ID) | CANFrame::FLAG_EFF;
    } else {
        frame.id = (rir >> CAN_IR_STID_SHIFT) & CANFrame::MASK_STD_ID;
    }
    if (rir & CAN_IR_RTR) {
        frame.id |= CANFrame::FLAG_RTR;
    }
    frame.dlc = uint8_t(can_reg_read(CAN_RDTR(fifo_index)) & 0xFu);
    const uint32_t lo = can_reg_read(CAN_RDLR(fifo_index));
    const uint32_t hi = can_reg_read(CAN_RDHR(fifo_index));
    // The first byte sits in the low bits: 0x44332211 in lo gives data[0] = 0x11 and data[3] =
    // 0x44. All eight bytes are copied, but only the first dlc carry data.
    for (uint8_t i = 0; i < 4; i++) {
        frame.data[i] = uint8_t(lo >> (8 * i));
        frame.data[4 + i] = uint8_t(hi >> (8 * i));
    }
    // Releases the FIFO slot, after which the registers show the next frame, so everything must
    // have been read by now.
    can_reg_write(rfr, CAN_RFR_RFOM);

    CanRxItem item;
    item.timestamp_us = timestamp_us;
    item.flags = 0;
    item.frame = frame;
    if (_rx_queue.push(item)) {
        _stats.rx_received++;
    } else {
        _stats.rx_overflow++;
    }
    _had_activity = true;
    signal_event_isr();
    pollErrorFlagsFromISR();
}

void CANIface::irq_tx()
{
    if (_instance) {
        _instance->handleTxInterrupt(port_micros64());
    }
}

void CANIface::irq_rx0()
{
    if (_instance) {
        _instance->handleRxInterrupt(0, port_micros64());
    }
}

void CANIface::irq_rx1()
{
    if (_instance) {
        _instance->handleRxInterrupt(1, port_micros64());
    }
}

} // namespace ChibiOS
