// UsartModel: one simulated USART of the board, attached to the serial
// driver as its wire. It moves bytes at the configured line rate: each byte
// takes 10 bit times (start, 8 data, stop), 11 with parity, one more with
// two stop bits.
//
// Transmit: while the driver's output queue holds bytes, one byte leaves the
// TX pin per byte time and goes to the sink (a host bridge or a device
// model); when the queue runs dry the transmission-end event follows. With
// hardware CTS enabled (CR3 CTSE) a high CTS line holds the transmitter
// before the next byte. In half duplex (CR3 HDSEL) the single wire carries
// the port's own bytes back into its receiver.
//
// Receive: bytes given to receive() arrive one per byte time after those
// already on the way; one byte time after the last, the line goes idle (the
// driver's idle-line callback). inject_parity_errors(n) marks the next n
// arriving bytes as having a parity error.
//
// DMA: with the USART's DMA requests on (CR3 DMAR, DMAT) the bytes move
// through the DMA stream that serves the request instead of the driver's
// queues, with the same byte timing. A received byte goes to the receive
// stream's memory; while no stream is running it waits in the data
// register for the next one to start (a second byte meanwhile overruns and
// is lost). Bytes to send are taken from the transmit stream, one per byte
// time, once it is enabled; the stream completes when the last one is
// taken.
//
// Every call runs in kernel context (an event callback or a kernel
// thread); host threads reach receive() through HK_HostKernel::post_from_host.
#pragma once

#include "platform/serial/HK_SerialDriver.hpp"
#include "platform/stm32/host/TimerDmaHost.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace sim {

class UsartModel : public HK_SerialWire, public stm32::DmaStreamWatcher {
public:
    // Bytes that left the TX pin; kernel (interrupt) context.
    using Sink = std::function<void(const uint8_t *data, size_t n)>;

    // Attaches to sdp (borrowed; the model must outlive every run using it).
    explicit UsartModel(SerialDriver *sdp);
    ~UsartModel() override;

    void set_tx_sink(Sink sink) { _sink = std::move(sink); }
    // Queues bytes on the RX pin.
    void receive(const uint8_t *data, size_t n);
    // CTS level: true (high) holds the transmitter while CTSE is set.
    void set_cts_high(bool high);
    void inject_parity_errors(unsigned count) { _parity_errors_to_inject += count; }

    // Microseconds one byte takes with the current configuration; 0 when
    // the driver is stopped.
    uint32_t byte_time_us() const;
    // The line as configured now: baud (0 stopped), parity (0 none, 1
    // even, 2 odd) and stop bits (1 or 2).
    struct Line {
        uint32_t baud;
        uint8_t parity;
        uint8_t stop_bits;
    };
    Line line() const;
    uint64_t bytes_sent() const { return _bytes_sent; }
    uint64_t bytes_received() const { return _bytes_received; }
    bool transmitting() const { return _tx_busy; }

    // HK_SerialWire
    void started(SerialDriver *sdp) override;
    void stopped(SerialDriver *sdp) override;
    void output_ready(SerialDriver *sdp) override;

    // stm32::DmaStreamWatcher
    void dma_stream_changed(uint8_t id, bool enabled) override;

private:
    void start_next_tx_byte();
    void start_next_rx_byte();
    void cancel_events();
    void deliver(uint8_t b, bool parity_error);

    SerialDriver *const _sd;
    Sink _sink;
    bool _tx_busy = false;
    bool _cts_high = false;
    bool _tx_held = false;
    uint64_t _tx_event = 0;
    uint64_t _rx_event = 0;
    bool _rx_busy = false;
    std::deque<uint8_t> _rx_line;
    bool _rx_dr_full = false; // a received byte waits for a receive stream
    uint8_t _rx_dr = 0;
    unsigned _parity_errors_to_inject = 0;
    uint64_t _bytes_sent = 0;
    uint64_t _bytes_received = 0;
};

} // namespace sim
