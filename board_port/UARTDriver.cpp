/*
 * Moves bytes between each port's two rings and its device: a USART, through DMA or the serial
 * driver's queues, or the USB serial device. _begin sizes the rings, chooses DMA, starts the
 * device and then sets the initialised flags that let users and threads in. One receive thread
 * serves the ports together, while each port has its own transmit thread, which also does the
 * receiving on a half-duplex wire. The write lock guards the output ring; the input ring is read
 * by the thread that last opened the port. _in_rx_timer and _in_tx_timer mark a running pass,
 * which _begin and _end wait out.
 */
#include "board_port/UARTDriver.hpp"

#include "board_port/console_print.hpp"
#include "board_port/malloc.hpp"
#include "board_port/usbcfg.hpp"
#include "hal/ExpandingString.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/Util.hpp"
#include "platform/stm32/DmaStreams.hpp"
#include "platform/usb/HK_SerialUSB.hpp"

#include <cstring>
#include <new>

namespace ChibiOS {

namespace {

// Packs a pin into one number, the pad in the low four bits and the port above them: PC7 is (2 <<
// 4) | 7 = 39.
constexpr uint16_t line(uint8_t port, uint8_t pad)
{
    return uint16_t((port << 4) | pad);
}
constexpr uint8_t PA = 0, PB = 1, PC = 2;
constexpr uint16_t NL = UARTDriver::NO_LINE;
constexpr uint8_t ND = UARTDriver::NO_DMA;

constexpr uint16_t RX_MIN_RING = 512;
constexpr uint16_t TX_MIN_RING = 512;
constexpr uint16_t TX_MIN_RING_USB = 1024;
// RTS is deasserted when this little room is left, asserted again above
// RTS_ON_FREE.
constexpr uint32_t RTS_OFF_FREE = 15;
constexpr uint32_t RTS_ON_FREE = 32;
// Bytes that must have left the output queue before automatic flow
// control counts the other side as taking part.
constexpr uint32_t FLOW_DETECT_BYTES = 8;

// The kernel tick is one microsecond, so 1000 ticks are a millisecond.
void sleep_1ms()
{
    chThdSleep(1000);
}

} // namespace

// Port order: 0 USB, 1 USART6, 2 USART3, 3 USART1. DMA streams of DMA2 are
// 8-15.
const UARTDriver::SerialDef UARTDriver::serial_tab[NUM_PORTS] = {
    {1, true, ND, 0, ND, 0, NL, NL, NL, NL, NL, 0, NL, 0},
    {6, false, ND, 0, 14, 5, line(PC, 6), line(PC, 7), NL, NL, NL, 0, NL, 0},
    {3, false, 1, 4, 4, 7, line(PB, 10), line(PB, 11), NL, NL, NL, 0, NL, 0},
    {1, false, 10, 4, 15, 4, line(PA, 9), line(PA, 10), NL, NL, NL, 0, NL, 0},
};

// The receive thread, the idle callback and the flow control message find ports here. The
// constructor fills a slot and the destructor empties it.
UARTDriver *UARTDriver::_ports[NUM_PORTS] = {};
thread_t *UARTDriver::_rx_thread = nullptr;
// The receive thread sleeps on this reference; the idle callback resumes it when a polled port's
// line goes quiet.
thread_reference_t UARTDriver::_rx_wake = nullptr;
// Each use tests its hook for null, so pin operations are skipped until set_pad_ops has run, and
// CTS then counts as ready.
UARTDriver::PadOps UARTDriver::_pads = {};

// Without a definition, an index beyond the table borrows entry 0. Such a port is not registered
// in _ports, so the receive thread does not serve it.
UARTDriver::UARTDriver(uint8_t serial_index, const SerialDef *def)
    : _serial_index(serial_index),
      _sdef(def != nullptr ? *def : serial_tab[serial_index < NUM_PORTS ? serial_index : 0]),
      _sd(_sdef.is_usb ? nullptr : hk_serial_driver(_sdef.instance))
{
    chMtxObjectInit(&_write_mutex);
    if (serial_index < NUM_PORTS) {
        _ports[serial_index] = this;
    }
    HK_HAL::Util::snprintf(_thread_name, sizeof(_thread_name), _sdef.is_usb ? "OTG%1u" : "UART%1u",
                           unsigned(_sdef.instance));
}

UARTDriver::~UARTDriver()
{
    // The board's ports live for the whole run; tests and restarts of the
    // simulator build them anew. The streams go back so the next ports can
    // claim them; the bounce buffers came from the kernel heap, which goes
    // with the run.
    if (_rx_dma_allocated) {
        stm32::dmaStreamFree(_sdef.rx_dma_stream);
    }
    if (_tx_dma_allocated) {
        stm32::dmaStreamFree(_sdef.tx_dma_stream);
    }
    delete _tx_dma_handle;
    // A newer port may have taken the same index already; its entry must stay.
    if (_serial_index < NUM_PORTS && _ports[_serial_index] == this) {
        _ports[_serial_index] = nullptr;
    }
}

void UARTDriver::set_pad_ops(const PadOps &ops)
{
    _pads = ops;
}

// Forgets the receive thread and the ports without ending or destroying them. The next _begin
// creates a new receive thread, and ports come back into _ports only by being constructed again.
void UARTDriver::restart_all()
{
    _rx_thread = nullptr;
    _rx_wake = nullptr;
    memset(_ports, 0, sizeof(_ports));
    usb_reset_for_test();
}

void UARTDriver::reset_for_test()
{
    restart_all();
    hk_serial_reset_all();
    Shared_DMA::init();
}

// The lock call used here saves and restores the lock state, so this works from threads and
// interrupt handlers, with the system lock held or not.
uint64_t UARTDriver::now_us()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const uint64_t t = chVTGetTimeStampI();
    chSysRestoreStatusX(sts);
    return t;
}

// Null for a USART port without a serial driver; the read and write passes test for that.
HK_Channel *UARTDriver::channel() const
{
    if (_sdef.is_usb) {
        return &SDU1.chn;
    }
    return _sd != nullptr ? &_sd->chn : nullptr;
}

bool UARTDriver::device_active() const
{
    return !_sdef.is_usb || usb_active();
}

// pull is 1 for pull-up and 2 for pull-down, as set_options passes it.
void UARTDriver::set_pull(uint16_t pin, uint8_t pull)
{
    if (pin != NO_LINE && _pads.set_pull != nullptr) {
        _pads.set_pull(pin, pull);
    }
}

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

void UARTDriver::_begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space)
{
    thread_t *const caller = chThdGetSelfX();
    // All zeros on an open port changes nothing but the owner: the calling thread becomes the one
    // allowed to read.
    if (baud == 0 && rx_space == 0 && tx_space == 0 && is_initialized()) {
        _uart_owner_thd = caller;
        return;
    }
    // The thread is static, so the first port to begin starts it for the others too.
    if (_rx_thread == nullptr) {
        _rx_thread = thread_create_alloc(RX_THREAD_STACK_BYTES, "UART_RX", THREAD_PRIO,
                                         rx_thread_main, nullptr);
        if (_rx_thread == nullptr) {
            chSysHalt("Could not create UART RX thread\n");
        }
    }
    // Without a serial driver the port stays uninitialised: _write then returns 0 and _read
    // returns -1.
    if (!_sdef.is_usb && _sd == nullptr) {
        return;
    }

    // A byte takes ten bits on the line, so baud / 400 bytes hold 25 ms of input: 921600 baud
    // gives 2304 bytes. Below about 205000 baud the 512-byte minimum decides.
    const uint32_t rx_floor = baud / 400 > RX_MIN_RING ? baud / 400 : RX_MIN_RING;
    const uint16_t rx_len = uint16_t(rx_space > rx_floor ? rx_space : rx_floor);
    const uint16_t tx_floor = _sdef.is_usb ? TX_MIN_RING_USB : TX_MIN_RING;
    const uint16_t tx_len = tx_space > tx_floor ? tx_space : tx_floor;

    while (_in_rx_timer) {
        sleep_1ms();
    }
    if (rx_len != _readbuf.get_size()) {
        // With the flag down the receive thread skips this port and _read returns -1, until the
        // flag is set again near the end of this method.
        _rx_initialised = false;
        (void)_readbuf.set_size_best(rx_len);
    }

    bool clear_tx = false;
    // A baud of 0 keeps the present rate. After a change, buffered input from the old rate is
    // dropped at once, but the output ring has to wait for clear_tx below, when no transmit pass
    // is running and the write lock is held.
    if (baud != 0 && baud != _baudrate) {
        _baudrate = baud;
        if (_serial_index != 0) {
            _readbuf.clear();
            clear_tx = true;
        }
    }

    // This comes after the rate is stored, because choose_dma compares _baudrate with the low-rate
    // limit.
    if (!_sdef.is_usb) {
        choose_dma();
    }

    while (_in_tx_timer) {
        sleep_1ms();
    }
    // Writers from other threads hold the write lock while they touch the
    // ring: resize and clear it under the same lock.
    chMtxLock(&_write_mutex);
    if (tx_len != _writebuf.get_size()) {
        _tx_initialised = false;
        (void)_writebuf.set_size_best(tx_len);
    }
    if (clear_tx) {
        _writebuf.clear();
    }
    chMtxUnlock(&_write_mutex);

    if (_sdef.is_usb) {
        usb_initialise();
    } else if (_baudrate != 0) {
        // The receive stream is claimed once and kept over later begins and _end. When the claim
        // fails, the port falls back to polled reception.
        if (_rx_dma_enabled && !_rx_dma_allocated) {
            _rx_dma_allocated =
                stm32::dmaStreamAllocate(_sdef.rx_dma_stream, DMA_IRQ_PRIORITY, rx_dma_irq, this);
            _rx_dma_enabled = _rx_dma_allocated;
        }
        // The transmit stream can be shared with other drivers, so it is claimed and freed through
        // the two callbacks instead of being held here. Without memory for the handle the port
        // sends without DMA.
        if (_tx_dma_enabled && _tx_dma_handle == nullptr) {
            _tx_dma_handle = new (std::nothrow) Shared_DMA(
                _sdef.tx_dma_stream, Shared_DMA::NO_STREAM,
                Shared_DMA::dma_allocate_fn_t::bind<UARTDriver, &UARTDriver::tx_dma_allocate>(this),
                Shared_DMA::dma_deallocate_fn_t::bind<UARTDriver, &UARTDriver::tx_dma_deallocate>(
                    this));
            _tx_dma_enabled = _tx_dma_handle != nullptr;
        }
        // Parity is not kept over begin; stop bits and half duplex are.
        _cr1 = uint16_t(_cr1 & ~(USART_CR1_PCE | USART_CR1_PS | USART_CR1_M));
        start_device();
        // The first transfer is started by hand. After that rx_dma_collectI re-arms the stream
        // each time it empties a buffer, so later begins skip this.
        if (_rx_dma_enabled && !_rx_dma_started) {
            _rx_dma_started = true;
            chSysLock();
            rx_dma_startI();
            chSysUnlock();
        }
    }

    // The flags go up after the device and DMA are running, since users and threads act on them. A
    // ring that got no memory leaves its direction closed.
    if (_readbuf.get_size() != 0) {
        _rx_initialised = true;
    }
    if (_writebuf.get_size() != 0) {
        _tx_initialised = true;
    }
    // tx_priority() may derive the transmit thread's priority from the owner, so the owner is
    // stored before that thread is created.
    _uart_owner_thd = caller;

    if (_tx_thread == nullptr) {
        // Main memory first, the core-coupled heap when that runs out:
        // the thread's stack holds no DMA buffer.
        thread_t *t = thread_create_alloc(TX_THREAD_STACK_BYTES, _thread_name, tx_priority(),
                                          tx_thread_main, this);
        if (t == nullptr) {
            chSysHalt("Could not create UART TX thread\n");
        }
        _tx_thread = t;
    }
    // Applied again here because set_flow_control only records the mode while the port is not
    // initialised. A port still in automatic mode also starts a new detection period.
    set_flow_control(_flow_control);
}

// Decides for each direction whether DMA is used: the options must allow it, the port must have a
// stream, and the bounce buffers must be there. Receiving needs two, one filling while the other
// is copied. Buffers are kept for later calls, and a failed allocation just means working without
// DMA.
void UARTDriver::choose_dma()
{
    const bool rx_wanted =
        !_half_duplex && (_options & OPTION_NODMA_RX) == 0 && _sdef.rx_dma_stream != NO_DMA;
    const bool tx_wanted = (_options & OPTION_NODMA_TX) == 0 && _sdef.tx_dma_stream != NO_DMA;
    if (rx_wanted) {
        for (uint8_t *&buf : _rx_bounce_buf) {
            if (buf == nullptr) {
                buf = static_cast<uint8_t *>(malloc_dma(DMA_BOUNCE_BYTES));
            }
        }
    }
    if (tx_wanted && _tx_bounce_buf == nullptr) {
        _tx_bounce_buf = static_cast<uint8_t *>(malloc_dma(DMA_BOUNCE_BYTES));
    }
    _rx_dma_enabled = rx_wanted && _rx_bounce_buf[0] != nullptr && _rx_bounce_buf[1] != nullptr;
    _tx_dma_enabled = tx_wanted && !_half_duplex && _tx_bounce_buf != nullptr;
    // Holding a stream another peripheral needs for a whole slow transfer
    // would block that peripheral.
    if (_tx_dma_enabled && _baudrate <= DMA_LOW_BAUD &&
        (_contention_counter > CONTENTION_LIMIT || Shared_DMA::is_shared(_sdef.tx_dma_stream))) {
        _tx_dma_enabled = false;
    }
    // A stream claimed by an earlier begin may still be running. It is stopped so that it does not
    // take bytes from the data register that polled reception now needs.
    if (!_rx_dma_enabled && _rx_dma_allocated) {
        chSysLock();
        rx_dma_stopI();
        chSysUnlock();
    }
}

// Builds the whole device configuration from _cr1, _cr2 and _cr3 each time. A setting that must
// survive a restart therefore belongs in those fields; the enable, idle and DMA bits added here
// are worked out anew and not stored back.
void UARTDriver::start_device()
{
    _sercfg.speed = _baudrate;
    _sercfg.cr1 = uint16_t(_cr1 | USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
    _sercfg.cr2 = _cr2;
    _sercfg.cr3 = _cr3;
    // The idle line ends a short receive transfer early (DMA) or wakes the
    // receive thread (polled).
    _sercfg.cr1 |= USART_CR1_IDLEIE;
    if (_rx_dma_enabled) {
        // Bytes go to the receive stream.
        _sercfg.cr3 |= USART_CR3_DMAR;
    }
    if (_tx_dma_enabled) {
        _sercfg.cr3 |= USART_CR3_DMAT;
    }
    _sercfg.idle_cb = idle_callback;
    sdStart(_sd, &_sercfg);
    _device_started = true;
}

// Before the first start the setters only change the stored register values, which start_device
// picks up later.
void UARTDriver::apply_control_registers()
{
    if (_sd != nullptr && _device_started) {
        start_device();
    }
}

void UARTDriver::idle_callback(SerialDriver *sdp)
{
    // Reading the data register clears the idle flag.
    hk_usart_read_drI(sdp);
    // The line went quiet: end the receive transfer early so a short
    // packet reaches the ring now instead of when 64 bytes have come. A
    // port without receive DMA has its bytes in the driver's queue: the
    // receive thread takes them now instead of at its next tick, so a
    // reader sees a packet as soon as it ended, as on a DMA port.
    for (UARTDriver *port : _ports) {
        // The callback is given the serial driver, not the port, so the port is looked up by its
        // driver.
        if (port == nullptr || port->_sd != sdp) {
            continue;
        }
        if (port->_rx_dma_enabled && port->_rx_dma_allocated) {
            port->rx_dma_collectI();
        } else {
            chThdResumeI(&_rx_wake, MSG_OK);
        }
    }
}

// ---------------------------------------------------------------------------
// Receive DMA
// ---------------------------------------------------------------------------

void UARTDriver::rx_dma_startI()
{
    // Arms one transfer into the current bounce buffer; the caller holds the system lock. The mode
    // is not circular, so the stream stops when the buffer is full and has to be armed again.
    const uint8_t s = _sdef.rx_dma_stream;
    stm32::dmaStreamSetPeripheral(s, hk_usart_dr_address(_sd));
    stm32::dmaStreamSetMemory0(s, _rx_bounce_buf[_rx_bounce_idx]);
    stm32::dmaStreamSetTransactionSize(s, DMA_BOUNCE_BYTES);
    stm32::dmaStreamSetMode(s, stm32::STM32_DMA_CR_CHSEL(_sdef.rx_dma_channel) |
                                   stm32::STM32_DMA_CR_MINC | stm32::STM32_DMA_CR_PL_VERY_HIGH |
                                   stm32::STM32_DMA_CR_TCIE | stm32::STM32_DMA_CR_TEIE);
    stm32::dmaStreamEnable(s);
}

void UARTDriver::rx_dma_stopI()
{
    stm32::dmaStreamDisable(_sdef.rx_dma_stream);
    stm32::dmaStreamClearInterrupt(_sdef.rx_dma_stream);
}

// Takes what the current transfer has received so far and starts the next one; the caller holds
// the system lock. The stream counts down, so with a 64-byte buffer a remaining count of 50 means
// 14 bytes came in.
void UARTDriver::rx_dma_collectI()
{
    const uint8_t s = _sdef.rx_dma_stream;
    const uint32_t remaining = stm32::dmaStreamGetTransactionSize(s);
    const uint32_t len = remaining < DMA_BOUNCE_BYTES ? DMA_BOUNCE_BYTES - remaining : 0;
    rx_dma_stopI();
    // The next bytes go to the other buffer while this one is copied.
    const uint8_t *done = _rx_bounce_buf[_rx_bounce_idx];
    _rx_bounce_idx ^= 1U;
    rx_dma_startI();
    // An idle line right after a full buffer finds the new buffer still empty; the time stamp and
    // the waiting thread are then left alone.
    if (len == 0) {
        return;
    }
    (void)_readbuf.write(done, len);
    _rx_stats_bytes += len;
    _receive_timestamp_idx ^= 1U;
    _receive_timestamp[_receive_timestamp_idx] = chVTGetTimeStampI();
    wake_waiterI();
    // New bytes can only reduce the room, so RTS is at most deasserted here. _read and
    // _discard_input assert it again.
    if (_rts_is_active) {
        update_rts_line();
    }
}

// Full buffers and transfer errors both arrive here. The flags are not needed, since collecting
// counts what came in and re-arms the stream in either case.
void UARTDriver::rx_dma_irq(void *arg, uint32_t flags)
{
    (void)flags;
    UARTDriver *self = static_cast<UARTDriver *>(arg);
    chSysLockFromISR();
    self->rx_dma_collectI();
    chSysUnlockFromISR();
}

// ---------------------------------------------------------------------------
// Transmit DMA
// ---------------------------------------------------------------------------

void UARTDriver::tx_dma_allocate(Shared_DMA *)
{
    // If another driver holds the stream, _tx_dma_allocated stays false, which
    // write_pending_bytes_DMA checks after taking the lock.
    if (!_tx_dma_allocated) {
        _tx_dma_allocated =
            stm32::dmaStreamAllocate(_sdef.tx_dma_stream, DMA_IRQ_PRIORITY, tx_dma_irq, this);
    }
}

void UARTDriver::tx_dma_deallocate(Shared_DMA *)
{
    if (_tx_dma_allocated) {
        stm32::dmaStreamFree(_sdef.tx_dma_stream);
        _tx_dma_allocated = false;
    }
}

// Ends the wait in write_pending_bytes_DMA, which runs in the port's transmit thread. The
// completion time stored here is also what automatic flow control looks at on a DMA port.
void UARTDriver::tx_dma_irq(void *arg, uint32_t flags)
{
    UARTDriver *self = static_cast<UARTDriver *>(arg);
    chSysLockFromISR();
    stm32::dmaStreamDisable(self->_sdef.tx_dma_stream);
    if ((flags & stm32::STM32_DMA_ISR_TEIF) != 0) {
        HK_HAL_INTERNAL_ERROR(dma_fail);
    }
    self->_last_write_completed_us = chVTGetTimeStampI();
    if (self->_tx_thread != nullptr) {
        chEvtSignalI(self->_tx_thread, EVT_TX_DMA_END);
    }
    chSysUnlockFromISR();
}

// Closes the port but leaves its threads and DMA streams in place for a later _begin. The receive
// thread skips a port whose flag is down, and a transmit pass returns at once on a ring of size 0.
void UARTDriver::_end()
{
    while (_in_rx_timer) {
        sleep_1ms();
    }
    _rx_initialised = false;
    while (_in_tx_timer) {
        sleep_1ms();
    }
    _tx_initialised = false;
    if (_sdef.is_usb) {
        sduStop(&SDU1);
    } else if (_sd != nullptr) {
        sdStop(_sd);
        _device_started = false;
    }
    (void)_readbuf.set_size(0);
    // Another thread may be inside _write, so the ring's memory is released under the write lock.
    chMtxLock(&_write_mutex);
    (void)_writebuf.set_size(0);
    chMtxUnlock(&_write_mutex);
}

// ---------------------------------------------------------------------------
// Users' reads and writes
// ---------------------------------------------------------------------------

size_t UARTDriver::_write(const uint8_t *buffer, size_t size)
{
    // The mirror comes before the initialised test, so console output written before port 0 is
    // open still reaches it.
    if (_serial_index == 0) {
        hk_console_mirror(buffer, size);
    }
    if (!_tx_initialised) {
        return 0;
    }
    chMtxLock(&_write_mutex);
    // The ring may have room for only part of the data; the caller gets the number of bytes taken
    // and must offer the rest again.
    const uint32_t n = _writebuf.write(buffer, uint32_t(size));
    chMtxUnlock(&_write_mutex);
    // Wakes the transmit thread now instead of leaving the bytes to its next timed pass.
    if (_unbuffered_writes && _tx_thread != nullptr) {
        chEvtSignal(_tx_thread, EVT_DATA);
    }
    return n;
}

ssize_t UARTDriver::_read(uint8_t *buffer, uint16_t count)
{
    // The input ring is read without a lock, so a thread other than the owner is refused with -1.
    // An open port with no data returns 0.
    if (_uart_owner_thd != chThdGetSelfX() || !_rx_initialised) {
        return -1;
    }
    const uint32_t n = _readbuf.read(buffer, count);
    // The read made room, which may be enough to let the other side send again.
    if (n > 0 && !_rts_is_active) {
        update_rts_line();
    }
    return ssize_t(n);
}

// A thread that does not own the port sees 0, just like an empty ring. A USB port also reports 0
// while USB is inactive, even with bytes in the ring.
uint32_t UARTDriver::_available()
{
    if (_uart_owner_thd != chThdGetSelfX() || !_rx_initialised || !device_active()) {
        return 0;
    }
    return _readbuf.available();
}

bool UARTDriver::_discard_input()
{
    if (_uart_owner_thd != chThdGetSelfX() || !_rx_initialised) {
        return false;
    }
    _readbuf.clear();
    if (!_rts_is_active) {
        update_rts_line();
    }
    return true;
}

// Starts sending sooner but does not wait for the bytes to leave. On USB it pushes out what the
// USB driver has queued; bytes still in the ring wait for the transmit pass.
void UARTDriver::_flush()
{
    if (_sdef.is_usb) {
        chSysLock();
        sduSOFHookI(&SDU1);
        chSysUnlock();
    } else if (_tx_thread != nullptr) {
        chEvtSignal(_tx_thread, EVT_DATA);
    }
}

uint32_t UARTDriver::txspace()
{
    return _tx_initialised ? _writebuf.space() : 0;
}

bool UARTDriver::is_initialized()
{
    return _rx_initialised && _tx_initialised;
}

// With DMA the ring advances after a transfer, so bytes in flight still count as pending. Without
// DMA, bytes already handed to the driver's queue do not.
bool UARTDriver::tx_pending()
{
    return _writebuf.available() > 0;
}

// The event makes the transmit thread set its own priority, because chThdSetPriority acts on the
// calling thread.
bool UARTDriver::set_unbuffered_writes(bool on)
{
    _unbuffered_writes = on;
    if (_tx_thread != nullptr) {
        chEvtSignal(_tx_thread, EVT_UNBUFFERED);
    }
    return true;
}

void UARTDriver::wake_waiter()
{
    chSysLock();
    wake_waiterI();
    chSysUnlock();
}

// The caller holds the system lock, so the waiter cannot change between the test and the resume.
// The waiter sleeps on until the ring holds the number of bytes it asked for.
void UARTDriver::wake_waiterI()
{
    if (_wait_thread != nullptr && _readbuf.available() >= _wait_n) {
        chThdResumeI(&_wait_thread, MSG_OK);
    }
}

// Sleeps in pieces, since a kernel wait is limited to 65535 µs: 100 ms becomes 65535 µs and then
// about 34465 µs. The loop checks the ring again after each wake-up. A caller that does not own
// the port sees no bytes, so for n above 0 it waits out the timeout and gets false.
bool UARTDriver::wait_timeout(uint16_t n, uint32_t timeout_ms)
{
    const uint64_t start_us = now_us();
    const uint64_t limit_us = uint64_t(timeout_ms) * 1000U;
    while (_available() < n) {
        const uint64_t elapsed_us = now_us() - start_us;
        if (elapsed_us >= limit_us) {
            break;
        }
        const uint64_t left_us = limit_us - elapsed_us;
        chSysLock();
        // Stored under the same lock as the suspend, so wake_waiterI does not see the thread with
        // an old count. Bytes that came in just before are noticed by the wake_waiter call of the
        // next receive pass.
        _wait_n = n;
        (void)chThdSuspendTimeoutS(
            &_wait_thread,
            sysinterval_t(left_us > TIME_MAX_INTERVAL ? TIME_MAX_INTERVAL : left_us));
        chSysUnlock();
    }
    return _available() >= n;
}

// Estimates when a packet of nbytes began, counting back from the newest byte's time over the
// packet and the bytes still in the ring behind it. At 115200 baud a byte takes 86 µs, so 10 bytes
// read and 20 waiting go back 30 x 86 = 2580 µs. The result stops at 0, and USB has no line time
// to subtract.
uint64_t UARTDriver::receive_time_constraint_us(uint16_t nbytes)
{
    uint64_t last_us = _receive_timestamp[_receive_timestamp_idx];
    if (!_sdef.is_usb && _baudrate > 0) {
        const uint64_t byte_us = 10000000U / _baudrate;
        const uint64_t back_us = byte_us * (uint64_t(nbytes) + _readbuf.available());
        last_us = back_us < last_us ? last_us - back_us : 0;
    }
    return last_us;
}

uint32_t UARTDriver::bw_in_bytes_per_second() const
{
    // Ten bits per byte on the line: 115200 baud carries 11520 bytes a second.
    return _sdef.is_usb ? USB_BANDWIDTH_BYTES_S : _baudrate / 10;
}

uint32_t UARTDriver::get_usb_baud() const
{
    return _sdef.is_usb ? ChibiOS::get_usb_baud() : 0;
}

// ---------------------------------------------------------------------------
// Receive thread
// ---------------------------------------------------------------------------

void UARTDriver::rx_thread_main(void *arg)
{
    (void)arg;
    for (;;) {
        // A tick, or earlier when a polled port's line went idle.
        chSysLock();
        (void)chThdSuspendTimeoutS(&_rx_wake, TICK_US);
        chSysUnlock();
        for (UARTDriver *port : _ports) {
            // A half-duplex port is read by its own transmit thread, so one thread both turns the
            // wire round and decides which bytes to drop.
            if (port != nullptr && port->_rx_initialised && !port->_half_duplex) {
                port->_rx_timer_tick();
            }
        }
    }
}

void UARTDriver::_rx_timer_tick()
{
    // _begin and _end wait for this flag to fall before they touch the ring, so each way out of
    // this method has to clear it.
    _in_rx_timer = true;
    if (_rx_dma_enabled && _rx_dma_allocated) {
        // A transfer stopped without its handler running (by a restart of
        // the device, say): collect what it got and start the next.
        chSysLock();
        if (!stm32::dmaStreamIsEnabled(_sdef.rx_dma_stream)) {
            rx_dma_collectI();
        }
        chSysUnlock();
    }
    if (_sdef.is_usb) {
        if (!usb_active()) {
            _in_rx_timer = false;
            return;
        }
        set_usb_connected();
    }
    // On a DMA port the interrupt handlers fill the ring, and the driver's queue is not used.
    if (!_rx_dma_enabled) {
        read_from_device();
    }
    wake_waiter();
    _in_rx_timer = false;
}

void UARTDriver::read_from_device()
{
    HK_Channel *ch = channel();
    if (ch == nullptr) {
        return;
    }
    // The listener is registered once, on the first pass with parity switched on. Its event mask
    // is 0, so parity errors gather as flags without waking the thread.
    if (_sd != nullptr && (_cr1 & USART_CR1_PCE) != 0 && !_parity_listening) {
        chEvtRegisterMaskWithFlags(&ch->event, &_parity_listener, 0, SD_PARITY_ERROR);
        _parity_listening = true;
    }
    // The newest byte's arrival, taken before the read: a byte arriving
    // meanwhile only makes the stamp older than the bytes read, never newer.
    uint64_t arrived_us = 0;
    if (_sd != nullptr) {
        chSysLock();
        arrived_us = _sd->rx_last_us;
        chSysUnlock();
    }
    ByteBuffer::IoVec vec[2];
    // Free room that wraps round the end of the ring comes as two spans, and the device is read
    // straight into them. The bytes become visible to readers only at the commit below, so
    // returning before it throws them away.
    const uint8_t nvec = _readbuf.reserve(vec, _readbuf.space());
    uint32_t got = 0;
    for (uint8_t i = 0; i < nvec; i++) {
        const size_t r = chnReadTimeout(ch, vec[i].data, vec[i].len, TIME_IMMEDIATE);
        got += uint32_t(r);
        // A short read means the device has nothing more for now, so the second span is not tried.
        if (r < vec[i].len) {
            break;
        }
    }
    // Bytes read while this port is sending on the shared wire are dropped as its own echo.
    bool drop = _half_duplex && _hd_tx_active;
    // The flag does not tell which byte was damaged, so one parity error drops everything read in
    // this pass.
    if (_parity_listening && (chEvtGetAndClearFlags(&_parity_listener) & SD_PARITY_ERROR) != 0) {
        drop = true;
    }
    if (got == 0 || drop) {
        return;
    }
    (void)_readbuf.commit(got);
    _rx_stats_bytes += got;
    // Received bytes are stamped with when they arrived, not with when this
    // pass copied them: a reply window measured from the last byte must not
    // look fresher than it is.
    _receive_timestamp_idx ^= 1U;
    // USB has no arrival time from a serial driver and uses the present time.
    _receive_timestamp[_receive_timestamp_idx] = arrived_us != 0 ? arrived_us : now_us();
    if (_rts_is_active) {
        update_rts_line();
    }
}

// ---------------------------------------------------------------------------
// Transmit thread
// ---------------------------------------------------------------------------

tprio_t UARTDriver::tx_priority() const
{
    if (!_unbuffered_writes) {
        return THREAD_PRIO;
    }
    // One above the owner's own priority lets the transmit thread run as soon as the owner writes,
    // within the upper limit. realprio leaves out any priority lent through a mutex.
    thread_t *owner = _uart_owner_thd;
    const unsigned base = owner != nullptr ? owner->realprio : THREAD_PRIO;
    return tprio_t(base + 1 > MAX_UNBUFFERED_PRIO ? MAX_UNBUFFERED_PRIO : base + 1);
}

void UARTDriver::tx_thread_main(void *arg)
{
    UARTDriver *self = static_cast<UARTDriver *>(arg);
    // The new thread can run before _begin has stored its handle, which the DMA interrupt needs to
    // signal the end of a transfer.
    while (self->_tx_thread == nullptr) {
        chThdSleep(100);
    }
    self->tx_thread_run();
}

void UARTDriver::tx_thread_run()
{
    uint64_t last_pass_us = 0;
    for (;;) {
        // Registration binds the event to the calling thread, so it happens here and not in
        // set_options. The event brings the thread back as soon as a transmission ends, to turn
        // the wire round.
        if (_half_duplex && !_hd_listening && _sd != nullptr) {
            chEvtRegisterMaskWithFlags(&_sd->chn.event, &_hd_listener, EVT_HD_TX_END,
                                       CHN_TRANSMISSION_END);
            _hd_listening = true;
        }
        const eventmask_t mask =
            chEvtWaitAnyTimeout(EVT_DATA | EVT_UNBUFFERED | EVT_HD_TX_END, sysinterval_t(TICK_US));
        if ((mask & EVT_UNBUFFERED) != 0) {
            (void)chThdSetPriority(tx_priority());
        }
        const uint64_t t_us = now_us();
        // Passes woken by data do not move last_pass_us, so frequent writes do not push back the
        // timed pass. Early data events are ignored while the port is closed.
        const bool timed = t_us - last_pass_us >= TICK_US;
        if ((_tx_initialised && (mask & EVT_DATA) != 0) || timed || (mask & EVT_HD_TX_END) != 0) {
            if (timed) {
                last_pass_us = t_us;
            }
            _tx_timer_tick();
        }
    }
}

void UARTDriver::_tx_timer_tick()
{
    if (_writebuf.get_size() == 0) {
        return;
    }
    _in_tx_timer = true;
    if (_half_duplex && _hd_tx_active && _sd != nullptr) {
        const uint32_t done = USART_SR_TXE | USART_SR_TC;
        // TXE alone is already set while the last byte is still being shifted out. Waiting for TC
        // too keeps the turn to receiving from cutting that byte off.
        if ((_sd->usart_sr & done) == done) {
            _hd_tx_active = false;
            _cr3 |= USART_CR3_HDSEL;
            apply_control_registers();
        }
    }
    if (_sdef.is_usb) {
        if (!usb_active()) {
            _in_tx_timer = false;
            return;
        }
        set_usb_connected();
    }
    // Reading comes before writing: write_pending_bytes may set _hd_tx_active, after which
    // incoming bytes are dropped as echo.
    if (_half_duplex) {
        read_from_device();
        wake_waiter();
    }
    write_pending_bytes();
    _in_tx_timer = false;
}

void UARTDriver::write_pending_bytes()
{
    HK_Channel *ch = channel();
    if (ch == nullptr || !_tx_initialised) {
        return;
    }
    // Noted before sending, since a successful pass can empty the ring.
    const bool had_pending = _writebuf.available() > 0;
    uint32_t sent = 0;
    if (_tx_dma_enabled) {
        sent = write_pending_bytes_DMA();
    }
    // Not an else: the DMA pass can switch DMA off part way, and the rest then goes out through
    // the queue in this same pass.
    if (!_tx_dma_enabled) {
        sent += write_pending_bytes_NODMA(ch);
    }
    _tx_stats_bytes += sent;
    chSysLock();
    const bool queued = hk_queue_fullI(&ch->oq) > 0;
    chSysUnlock();
    // With nothing to send, silence proves nothing; counting idle passes would let the detection
    // time run out on a quiet port.
    if (had_pending || queued) {
        check_flow_control_detection(sent);
    }
}

// Sends the ring in pieces through the bounce buffer. Each piece is copied without being removed,
// and the ring advances afterwards by the number of bytes that went out, so an interrupted
// transfer loses nothing. The write lock is held for the copy and the advance but not during the
// transfer, so writers can go on.
uint32_t UARTDriver::write_pending_bytes_DMA()
{
    uint32_t sent_total = 0;
    while (_writebuf.available() > 0) {
        if (_flow_control != FLOW_CONTROL_DISABLE && _sdef.cts_line != NO_LINE &&
            _pads.read != nullptr && _pads.read(_sdef.cts_line) != 0) {
            break; // the other side is not ready
        }
        chMtxLock(&_write_mutex);
        uint32_t len = _writebuf.peekbytes(_tx_bounce_buf, DMA_BOUNCE_BYTES);
        chMtxUnlock(&_write_mutex);
        if (len == 0) {
            break;
        }
        _tx_dma_handle->lock();
        if (_tx_dma_handle->lock_was_contended()) {
            if (_baudrate <= DMA_LOW_BAUD) {
                // A contended lock adds 3 and a free one takes 1 away, so the count climbs when
                // more than about one lock in four is contended.
                _contention_counter = uint16_t(_contention_counter + 3);
                if (_contention_counter > CONTENTION_LIMIT) {
                    // Waiting for the stream costs more than the queues:
                    // this port sends without DMA from now on.
                    _tx_dma_enabled = false;
                    _tx_dma_handle->unlock(false);
                    break;
                }
            }
            // Hand the stream back soon: at most about 250 µs of bytes.
            const uint32_t limit = uint32_t(uint64_t(_baudrate) * 250U / 1000000U + 1U);
            len = len < limit ? len : limit;
        } else if (_contention_counter > 0) {
            _contention_counter--;
        }
        if (!_tx_dma_allocated) {
            // Another driver holds the stream outside the sharing scheme.
            _tx_dma_handle->unlock(false);
            _tx_dma_enabled = false;
            break;
        }
        // At low baud rates a whole bounce buffer outlasts the longest wait
        // for its end; a shorter transfer completes instead of being
        // stopped and restarted with the line idle in between.
        const uint32_t fits = uint32_t(uint64_t(TX_DMA_WAIT_MAX_US - 500U) * _baudrate / 10000000U);
        // The timeout below allows for len + 2 bytes plus 500 µs. Taking 2 off here keeps it
        // within TX_DMA_WAIT_MAX_US; very low rates go down to one byte at a time.
        const uint32_t fit_limit = fits > 3U ? fits - 2U : 1U;
        len = len < fit_limit ? len : fit_limit;
        // The end event is cleared before the start. One left over from a transfer that had timed
        // out would end the wait at once and count unsent bytes as sent.
        const uint8_t s = _sdef.tx_dma_stream;
        (void)chEvtGetAndClearEvents(EVT_TX_DMA_END);
        chSysLock();
        stm32::dmaStreamSetPeripheral(s, hk_usart_dr_address(_sd));
        stm32::dmaStreamSetMemory0(s, _tx_bounce_buf);
        stm32::dmaStreamSetTransactionSize(s, len);
        stm32::dmaStreamSetMode(s, stm32::STM32_DMA_CR_CHSEL(_sdef.tx_dma_channel) |
                                       stm32::STM32_DMA_CR_DIR_M2P | stm32::STM32_DMA_CR_MINC |
                                       stm32::STM32_DMA_CR_PL_VERY_HIGH | stm32::STM32_DMA_CR_TCIE |
                                       stm32::STM32_DMA_CR_TEIE);
        stm32::dmaStreamEnable(s);
        chSysUnlock();
        // Ten bits per byte in microseconds, with two spare bytes and 500 µs: 64 bytes at 115200
        // baud give 66 x 10000000 / 115200 + 500 = 6229 µs.
        uint64_t timeout_us = uint64_t(len + 2U) * 10000000U / _baudrate + 500U;
        timeout_us = timeout_us < TX_DMA_WAIT_MAX_US ? timeout_us : TX_DMA_WAIT_MAX_US;
        // A kernel wait holds at most 65535 µs: wait in pieces.
        eventmask_t ev = 0;
        while ((ev & EVT_TX_DMA_END) == 0 && timeout_us > 0) {
            const sysinterval_t piece =
                sysinterval_t(timeout_us < TIME_MAX_INTERVAL ? timeout_us : TIME_MAX_INTERVAL);
            ev |= chEvtWaitAnyTimeout(EVT_TX_DMA_END, piece);
            timeout_us -= piece;
        }
        uint32_t sent = len;
        if ((ev & EVT_TX_DMA_END) == 0) {
            // Held up (CTS, a stopped device): count what did go out.
            chSysLock();
            stm32::dmaStreamDisable(s);
            const uint32_t remaining = stm32::dmaStreamGetTransactionSize(s);
            stm32::dmaStreamClearInterrupt(s);
            chSysUnlock();
            // The stream counts down: 20 remaining of 64 means 44 bytes were sent, and the other
            // 20 stay in the ring.
            sent = remaining < len ? len - remaining : 0;
            if (sent > 0) {
                _last_write_completed_us = now_us();
            }
        }
        // The stream is released before the write lock is taken, so waiting for a writer does not
        // hold up the stream's other users.
        _tx_dma_handle->unlock();
        chMtxLock(&_write_mutex);
        (void)_writebuf.advance(sent);
        chMtxUnlock(&_write_mutex);
        sent_total += sent;
        if (sent < len) {
            break; // try again on the next pass
        }
    }
    return sent_total;
}

uint32_t UARTDriver::write_pending_bytes_NODMA(HK_Channel *ch)
{
    uint32_t sent = 0;
    chMtxLock(&_write_mutex);
    if (_half_duplex && _writebuf.available() > 1 && !_hd_tx_active) {
        // Transmit on the shared wire: the receiver stops listening until
        // the output queue has drained.
        _hd_tx_active = true;
        _cr3 = uint16_t(_cr3 & ~USART_CR3_HDSEL);
        apply_control_registers();
    }
    ByteBuffer::IoVec vec[2];
    const uint8_t nvec = _writebuf.peekiovec(vec, _writebuf.available());
    for (uint8_t i = 0; i < nvec; i++) {
        // This does not wait for room in the queue, so the write lock is held just for the
        // copying. A short write means the queue is full, and the rest stays in the ring for a
        // later pass.
        const size_t r = chnWriteTimeout(ch, vec[i].data, vec[i].len, TIME_IMMEDIATE);
        if (r > 0) {
            _last_write_completed_us = now_us();
            (void)_writebuf.advance(uint32_t(r));
            sent += uint32_t(r);
        }
        if (r < vec[i].len) {
            break;
        }
    }
    chMtxUnlock(&_write_mutex);
    return sent;
}

// In automatic mode, decides whether the other side really uses flow control. The period starts
// with the first pass that has something to send. If bytes get out the mode becomes enabled; if
// none do within FLOW_DETECT_US, flow control is switched off so the port is not blocked for good.
void UARTDriver::check_flow_control_detection(uint32_t sent)
{
    if (_flow_control != FLOW_CONTROL_AUTO) {
        return;
    }
    const uint64_t t_us = now_us();
    if (_first_write_started_us == 0) {
        _first_write_started_us = t_us;
        _total_written = 0;
    }
    _total_written += sent;
    HK_Channel *ch = channel();
    chSysLock();
    const uint32_t queued = hk_queue_fullI(&ch->oq);
    chSysUnlock();
    // Without DMA, bytes still in the queue prove nothing, so they are left out: 30 written with
    // 20 queued passes (30 > 28), with 25 queued it does not (30 < 33). With DMA one recorded
    // completion is enough.
    const bool flowing = _tx_dma_enabled ? _last_write_completed_us != 0
                                         : _total_written > queued + FLOW_DETECT_BYTES;
    if (flowing) {
        _flow_control = FLOW_CONTROL_ENABLE;
        return;
    }
    if (t_us - _first_write_started_us > FLOW_DETECT_US) {
        UARTDriver *console = _ports[0];
        if (console != nullptr) {
            console->printf("disabling flow control on serial %u\n", unsigned(_serial_index));
        }
        set_flow_control(FLOW_CONTROL_DISABLE);
    }
}

// ---------------------------------------------------------------------------
// Line settings
// ---------------------------------------------------------------------------

void UARTDriver::update_rts_line()
{
    if (_sdef.rts_line == NO_LINE || _flow_control == FLOW_CONTROL_DISABLE) {
        return;
    }
    // Driving the pin high tells the other side to stop. Between 16 and 32 free bytes the line
    // keeps its state, so it does not switch with each byte near the limit.
    const uint32_t space = _readbuf.space();
    if (_rts_is_active && space <= RTS_OFF_FREE) {
        if (_pads.set_output != nullptr) {
            _pads.set_output(_sdef.rts_line, true);
        }
        _rts_is_active = false;
    } else if (!_rts_is_active && space > RTS_ON_FREE) {
        if (_pads.set_output != nullptr) {
            _pads.set_output(_sdef.rts_line, false);
        }
        _rts_is_active = true;
    }
}

void UARTDriver::set_flow_control(enum flow_control mode)
{
    if (_sdef.is_usb) {
        return;
    }
    // Whatever mode is asked for, a port without an RTS line ends up with flow control disabled.
    // No port in serial_tab has one.
    if (_sdef.rts_line == NO_LINE) {
        mode = FLOW_CONTROL_DISABLE;
    }
    _flow_control = mode;
    // The mode is recorded all the same; _begin calls this method again once the port is
    // initialised.
    if (!is_initialized()) {
        return;
    }
    if (_sdef.rts_line != NO_LINE && _pads.set_output != nullptr) {
        _pads.set_output(_sdef.rts_line, false);
    }
    _rts_is_active = true;
    if (mode == FLOW_CONTROL_DISABLE) {
        _cr3 = uint16_t(_cr3 & ~(USART_CR3_CTSE | USART_CR3_RTSE));
    } else {
        if (mode == FLOW_CONTROL_AUTO) {
            _first_write_started_us = 0;
            _total_written = 0;
        }
        // The hardware watches CTS, but its RTS function stays off: update_rts_line drives that
        // pin from the room in the ring, which the hardware does not know.
        _cr3 = uint16_t((_cr3 | USART_CR3_CTSE) & ~USART_CR3_RTSE);
    }
    apply_control_registers();
}

// 1 selects odd parity, 2 even, and other values none. USART_CR1_M makes the frame nine bits long,
// so the parity bit does not take the place of a data bit. _begin clears these bits, so parity has
// to be set after it.
void UARTDriver::configure_parity(uint8_t v)
{
    if (_sd == nullptr) {
        return;
    }
    sdStop(_sd);
    _cr1 = uint16_t(_cr1 & ~(USART_CR1_PCE | USART_CR1_PS | USART_CR1_M));
    if (v == 1) {
        _cr1 |= USART_CR1_PCE | USART_CR1_PS | USART_CR1_M;
    } else if (v == 2) {
        _cr1 |= USART_CR1_PCE | USART_CR1_M;
    }
    if (_device_started) {
        start_device();
    }
}

void UARTDriver::set_stop_bits(int n)
{
    if (_sd == nullptr) {
        return;
    }
    // 2 gives two stop bits, any other value one.
    _cr2 = uint16_t((_cr2 & ~USART_CR2_STOP_MASK) | (n == 2 ? USART_CR2_STOP2_BITS : 0));
    apply_control_registers();
}

// Refused while flow control drives the pin itself.
bool UARTDriver::set_RTS_pin(bool high)
{
    if (_flow_control != FLOW_CONTROL_DISABLE || _sdef.rts_line == NO_LINE) {
        return false;
    }
    if (_pads.set_output != nullptr) {
        _pads.set_output(_sdef.rts_line, high);
    }
    return true;
}

bool UARTDriver::set_CTS_pin(bool high)
{
    if (_flow_control != FLOW_CONTROL_DISABLE || _sdef.cts_line == NO_LINE) {
        return false;
    }
    if (_pads.set_output != nullptr) {
        _pads.set_output(_sdef.cts_line, high);
    }
    return true;
}

void UARTDriver::disable_rxtx() const
{
    if (_pads.set_input == nullptr) {
        return;
    }
    if (_sdef.tx_line != NO_LINE) {
        _pads.set_input(_sdef.tx_line);
    }
    if (_sdef.rx_line != NO_LINE) {
        _pads.set_input(_sdef.rx_line);
    }
}

// Applies what the port can do and returns false if any part was not possible; the remaining
// options still take effect.
bool UARTDriver::set_options(uint16_t options)
{
    if (_sdef.is_usb) {
        return options == 0;
    }
    bool ok = true;
    _options = options;
    const uint16_t old_cr3 = _cr3;
    set_flow_control(_flow_control);

    struct Inversion {
        uint16_t bit;
        uint16_t inv_line;
        uint8_t inv_level;
        uint16_t pin;
    };
    const Inversion inversions[2] = {
        {OPTION_RXINV, _sdef.rx_inv_line, _sdef.rx_inv_level, _sdef.rx_line},
        {OPTION_TXINV, _sdef.tx_inv_line, _sdef.tx_inv_level, _sdef.tx_line},
    };
    for (const Inversion &inv : inversions) {
        const bool want = (options & inv.bit) != 0;
        // Without an inverter line the signal cannot be inverted, so asking for it makes the
        // result false, while not asking is fine.
        if (inv.inv_line == NO_LINE) {
            ok = ok && !want;
            continue;
        }
        if (_pads.set_output != nullptr) {
            _pads.set_output(inv.inv_line, want ? inv.inv_level != 0 : inv.inv_level == 0);
        }
        // An inverted line idles low, so it is pulled down; a normal one idles high and is pulled
        // up.
        set_pull(inv.pin, want ? 2 : 1);
    }
    if ((options & OPTION_SWAP) != 0) {
        ok = false;
    }
    if ((options & OPTION_HDPLEX) != 0) {
        _cr3 |= USART_CR3_HDSEL;
        _half_duplex = true;
        if (_rx_dma_allocated) {
            chSysLock();
            rx_dma_stopI();
            chSysUnlock();
        }
        // Half duplex runs without DMA in either direction, since the transmit thread has to turn
        // the wire round and drop its own echo.
        _rx_dma_enabled = false;
        _tx_dma_enabled = false;
    } else {
        _cr3 = uint16_t(_cr3 & ~USART_CR3_HDSEL);
        // Leaving half duplex does not bring DMA back here; choose_dma decides that at the next
        // _begin.
        _half_duplex = false;
    }

    struct Pull {
        uint16_t bit;
        uint16_t pin;
        uint8_t pull;
    };
    const Pull pulls[4] = {
        {OPTION_PULLDOWN_RX, _sdef.rx_line, 2},
        {OPTION_PULLDOWN_TX, _sdef.tx_line, 2},
        {OPTION_PULLUP_RX, _sdef.rx_line, 1},
        {OPTION_PULLUP_TX, _sdef.tx_line, 1},
    };
    // These run after the inversion pulls and so override them. If both pulls are asked for on one
    // pin, the pull-up comes later in the table and wins.
    for (const Pull &p : pulls) {
        if ((options & p.bit) != 0) {
            set_pull(p.pin, p.pull);
        }
    }
    // Compared with the value from before set_flow_control, so the device is not restarted here
    // when the options left the register unchanged.
    if (_cr3 != old_cr3) {
        apply_control_registers();
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------

void UARTDriver::uart_info(ExpandingString &str)
{
    const uint32_t now_ms = uint32_t(now_us() / 1000U);
    const uint32_t dt_ms = now_ms - _last_stats_ms;
    str.printf(_sdef.is_usb ? "OTG%u  " : "UART%u ", unsigned(_sdef.instance));
    // Bytes x 10 bits x 1000 ms: 1152 bytes in 100 ms give 115200 bits a second. The product is 64
    // bits wide because it would overflow 32 bits above about 429000 bytes.
    const uint32_t tx_bd = dt_ms != 0 ? uint32_t(uint64_t(_tx_stats_bytes) * 10000U / dt_ms) : 0;
    const uint32_t rx_bd = dt_ms != 0 ? uint32_t(uint64_t(_rx_stats_bytes) * 10000U / dt_ms) : 0;
    str.printf("TX%c=%8u RX%c=%8u TXBD=%6u RXBD=%6u\n", _tx_dma_enabled ? '*' : ' ',
               unsigned(_tx_stats_bytes), _rx_dma_enabled ? '*' : ' ', unsigned(_rx_stats_bytes),
               unsigned(tx_bd), unsigned(rx_bd));
    // The counters start again from zero, so each report covers the time since the one before.
    _tx_stats_bytes = 0;
    _rx_stats_bytes = 0;
    _last_stats_ms = now_ms;
}

} // namespace ChibiOS
