#pragma once
// HK_HAL::CANIface: one CAN interface as the CAN manager and the protocol
// drivers see it. The board's driver moves frames to and from the
// controller; this base adds the frame callback that lets a second user
// (frame forwarding to a ground station, a logger) see every frame sent and
// received: the driver calls the base send() and receive() after its own
// work. A frame sent with the loop-back flag is not passed on at once but
// queued for reception, stamped with the current time, so it comes back
// through receive() like a frame from the bus.

#include "hal/CANFrame.hpp"
#include "hal/Functor.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

namespace HK_HAL {

class CANIface {
public:
    enum OperatingMode {
        PassThroughMode,
        NormalMode,
        SilentMode,
        FilteredMode,
    };

    typedef uint16_t CanIOFlags;
    // A frame this node sent, reported back to it.
    static constexpr CanIOFlags Loopback = 4;

    // One received frame with its time stamp and flags.
    struct CanRxItem {
        uint64_t timestamp_us = 0;
        CanIOFlags flags = 0;
        CANFrame frame;
    };

    // Acceptance filter: a frame passes when (frame id & mask) == (id & mask).
    struct CanFilterConfig {
        uint32_t id = 0;
        uint32_t mask = 0;
    };

    // Bus statistics kept by the driver (32-bit counters).
    struct bus_stats_t {
        uint32_t tx_requests;
        uint32_t tx_rejected;
        uint32_t tx_overflow;
        uint32_t tx_success;
        uint32_t tx_timedout;
        uint32_t tx_abort;
        uint32_t rx_received;
        uint32_t rx_overflow;
        uint32_t rx_errors;
        uint32_t num_busoff_err;
        uint32_t num_events;
        uint32_t esr; // last error status register value
        uint64_t last_transmit_us; // time of the last frame that left (TXOK), 0 before
    };

    // Called with (interface number, frame) for frames sent and received.
    typedef Functor<void, uint8_t, const CANFrame &> FrameCb;

    virtual ~CANIface() = default;

    // Default: init(bitrate, mode) (no CAN-FD on this board).
    virtual bool init(const uint32_t bitrate, const uint32_t fdbitrate, const OperatingMode mode);
    // Starts the interface at bitrate (bit/s); true on success.
    virtual bool init(const uint32_t bitrate, const OperatingMode mode) = 0;
    // Waits until reading or writing is possible or the deadline (µs,
    // micros64 time) passes; read/write say which on return.
    virtual bool select(bool &read_select, bool &write_select, const CANFrame *const pending_tx,
                        uint64_t blocking_deadline_us) = 0;
    // Semaphore signalled on every rx or tx completion.
    virtual bool set_event_handle(BinarySemaphore *sem_handle) = 0;
    // Passes the frame to the frame callback, or queues it for reception
    // when it carries the loop-back flag. Returns 1.
    virtual int16_t send(const CANFrame &frame, uint64_t tx_deadline_us, CanIOFlags flags);
    // Passes a received frame without the loop-back flag to the frame
    // callback. Returns 1.
    virtual int16_t receive(CANFrame &out_frame, uint64_t &out_timestamp_us, CanIOFlags &out_flags);
    virtual bool configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs) = 0;
    virtual uint16_t getNumFilters() const = 0;
    virtual uint32_t getErrorCount() const = 0;
    // Appends the statistics report to str.
    virtual void get_stats(ExpandingString &str) = 0;
    virtual const bus_stats_t *get_statistics() const = 0;
    virtual bool is_busoff() const = 0;
    // Default: nothing.
    virtual void flush_tx() {}
    virtual void clear_rx() = 0;
    virtual bool is_initialized() const = 0;
    // Stores the frame callback; true.
    virtual bool register_frame_callback(FrameCb cb);
    virtual int8_t get_iface_num() const = 0;
    // Queues an item for reception; false when the queue is full.
    virtual bool add_to_rx_queue(const CanRxItem &rx_item) = 0;

protected:
    FrameCb frame_callback;
};

} // namespace HK_HAL
