/*
 * Models the wire of one serial port, timing each byte with kernel events. Sending is a chain:
 * start_next_tx_byte() takes a byte from the DMA stream or the driver's output queue, and the
 * event at its end passes it to the sink and tries the next. Received bytes wait in _rx_line and
 * go to the driver through deliver(). _tx_busy and _rx_busy mark an event in flight in each
 * direction, and _tx_held marks output waiting for CTS.
 */
#include "sim/board/UsartModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/serial/host/UsartDmaHost.hpp"

namespace sim {

UsartModel::UsartModel(SerialDriver *sdp) : _sd(sdp)
{
    hk_serial_attach_wire(_sd, this);
    stm32::dma_host_add_watcher(this);
}

UsartModel::~UsartModel()
{
    stm32::dma_host_remove_watcher(this);
    // Another wire may have been attached since, and that one must stay.
    if (_sd->wire == this) {
        _sd->wire = nullptr;
    }
}

uint32_t UsartModel::byte_time_us() const
{
    if (_sd->state != HK_SerialState::READY || _sd->config.speed == 0) {
        return 0;
    }
    // One start, eight data and one stop bit; parity and a second stop bit each add one more.
    uint32_t bits = 10;
    if ((_sd->config.cr1 & USART_CR1_PCE) != 0) {
        bits++;
    }
    if ((_sd->config.cr2 & USART_CR2_STOP_MASK) == USART_CR2_STOP2_BITS) {
        bits++;
    }
    const uint32_t baud = _sd->config.speed;
    // Rounded up: 10 bits at 115200 baud take 87 µs.
    return (bits * 1000000U + baud - 1) / baud;
}

UsartModel::Line UsartModel::line() const
{
    if (_sd->state != HK_SerialState::READY) {
        return {0, 0, 1};
    }
    const uint32_t cr1 = _sd->config.cr1;
    const uint8_t parity = (cr1 & USART_CR1_PCE) == 0 ? 0 : (cr1 & USART_CR1_PS) != 0 ? 2 : 1;
    const uint8_t stop = (_sd->config.cr2 & USART_CR2_STOP_MASK) == USART_CR2_STOP2_BITS ? 2 : 1;
    return {_sd->config.speed, parity, stop};
}

void UsartModel::cancel_events()
{
    if (_tx_busy) {
        (void)HK_HostKernel::cancel_event(_tx_event);
        _tx_busy = false;
    }
    if (_rx_busy) {
        (void)HK_HostKernel::cancel_event(_rx_event);
        _rx_busy = false;
    }
}

void UsartModel::started(SerialDriver *sdp)
{
    (void)sdp;
    // A restart (new speed or registers) lets a byte in flight finish at
    // its old timing; the next byte uses the new one.
    if (_tx_held) {
        // The new settings may have CTS flow control off. If the line still blocks,
        // start_next_tx_byte() sets the hold again.
        _tx_held = false;
        start_next_tx_byte();
    }
    if (!_rx_busy && !_rx_line.empty()) {
        start_next_rx_byte();
    }
}

void UsartModel::stopped(SerialDriver *sdp)
{
    (void)sdp;
    // Bytes in flight are lost, but those still in _rx_line stay and go on when the driver starts
    // again.
    cancel_events();
    _tx_held = false;
    _rx_dr_full = false;
}

void UsartModel::dma_stream_changed(uint8_t id, bool enabled)
{
    if (!enabled || _sd->state != HK_SerialState::READY) {
        return;
    }
    // A byte left waiting in the data register goes to the new stream first, ahead of later ones,
    // which keeps the order.
    if (_rx_dr_full && hk_usart_dma_serves(_sd, id, false) && hk_usart_dma_receiveI(_sd, _rx_dr)) {
        _rx_dr_full = false;
    }
    if (hk_usart_dma_serves(_sd, id, true) && !_tx_busy && !_tx_held) {
        // The stream takes its first byte (and a one-byte transfer ends)
        // as the chip's DMA does, in interrupt context: the stream may be
        // enabled from a thread, whose context the completion must not run in.
        HK_HostKernel::schedule_event(HK_HostKernel::now_us(), "usart tx dma", [this] {
            // Checked again, as sending may have begun between the scheduling and this event.
            if (!_tx_busy && !_tx_held) {
                start_next_tx_byte();
            }
        });
    }
}

void UsartModel::output_ready(SerialDriver *sdp)
{
    (void)sdp;
    if (!_tx_busy && !_tx_held) {
        start_next_tx_byte();
    }
}

void UsartModel::set_cts_high(bool high)
{
    // Raising CTS does not cut off the byte on the wire; the level is looked at before the next
    // one.
    _cts_high = high;
    if (!high && _tx_held) {
        _tx_held = false;
        start_next_tx_byte();
    }
}

void UsartModel::start_next_tx_byte()
{
    const uint32_t t_us = byte_time_us();
    // The driver is not ready or has no speed; no byte has been taken, so none is lost.
    if (t_us == 0) {
        return;
    }
    if ((_sd->config.cr3 & USART_CR3_CTSE) != 0 && _cts_high) {
        // Held only when output is waiting. With nothing to send, a later output_ready() or DMA
        // enable makes the start instead.
        _tx_held = _sd->chn.oq.count > 0 || hk_usart_dma_tx_pendingI(_sd) > 0;
        return;
    }
    uint8_t b = 0;
    // DMA comes first; the output queue is asked only when DMA has no byte to give.
    if (!hk_usart_dma_transmitI(_sd, &b) && !sdRequestDataI(_sd, &b)) {
        sdTransmissionEndI(_sd);
        return;
    }
    _tx_busy = true;
    _tx_event =
        HK_HostKernel::schedule_event(HK_HostKernel::now_us() + t_us, "usart tx", [this, b] {
            _tx_busy = false;
            _bytes_sent++;
            // In half duplex the port hears its own byte, and does so before the sink can react to
            // it.
            if ((_sd->config.cr3 & USART_CR3_HDSEL) != 0) {
                deliver(b, false);
            }
            if (_sink) {
                _sink(&b, 1);
            }
            start_next_tx_byte();
        });
}

void UsartModel::receive(const uint8_t *data, size_t n)
{
    _rx_line.insert(_rx_line.end(), data, data + n);
    if (!_rx_busy) {
        start_next_rx_byte();
    }
}

void UsartModel::start_next_rx_byte()
{
    const uint32_t t_us = byte_time_us();
    if (t_us == 0) {
        return; // the bytes wait on the line until the driver starts
    }
    _rx_busy = true;
    if (_rx_line.empty()) {
        // One byte time without a start bit: the line is idle.
        _rx_event =
            HK_HostKernel::schedule_event(HK_HostKernel::now_us() + t_us, "usart idle", [this] {
                _rx_busy = false;
                sdLineIdleI(_sd);
            });
        return;
    }
    const uint8_t b = _rx_line.front();
    _rx_line.pop_front();
    _rx_event =
        HK_HostKernel::schedule_event(HK_HostKernel::now_us() + t_us, "usart rx", [this, b] {
            _bytes_received++;
            bool parity_error = false;
            // With parity off the injected errors are not used up; they wait until it is on.
            if (_parity_errors_to_inject > 0 && (_sd->config.cr1 & USART_CR1_PCE) != 0) {
                _parity_errors_to_inject--;
                parity_error = true;
            }
            deliver(b, parity_error);
            start_next_rx_byte(); // the next byte, or the idle line after the last
        });
}

void UsartModel::deliver(uint8_t b, bool parity_error)
{
    // A byte with a parity error goes to the driver directly even when DMA reception is on, so the
    // error is reported with it.
    if (parity_error || (_sd->config.cr3 & USART_CR3_DMAR) == 0 ||
        _sd->state != HK_SerialState::READY) {
        sdIncomingDataI(_sd, b, parity_error);
        return;
    }
    if (hk_usart_dma_receiveI(_sd, b)) {
        return;
    }
    // The register holds one byte. If A still waits when B arrives, A is kept, B is dropped and
    // the overrun is signalled.
    if (_rx_dr_full) {
        chEvtBroadcastFlagsI(&_sd->chn.event, SD_OVERRUN_ERROR);
        return;
    }
    _rx_dr = b;
    _rx_dr_full = true;
}

} // namespace sim
