// ChibiOS::CANIface: the board's CAN interface (HK_HAL::CANIface) on the
// bxCAN controller CAN1 (PB8 receive, PB9 transmit). It computes bit timing
// from the requested rate, opens the acceptance filters (or programs them
// on request), sends through the three hardware mailboxes with a deadline
// each, queues received frames with their time stamps (up to 127), keeps
// statistics and signals the user's event semaphore on every receive and
// transmit completion.
//
// The CAN manager creates it with index 0 (the board's only interface) and
// runs the protocol drivers over it. I/O flags: LOOPBACK (the sent frame
// also comes back through receive()), ABORT_ON_ERROR (a bus error aborts
// the frame instead of retrying it).
//
// Contexts: the three interrupt handlers run in interrupt context; every
// other call on the CAN manager's thread, touching shared state only in
// critical sections. select() blocks up to its deadline.
#pragma once

#include "board_port/PortServices.hpp"
#include "hal/CANIface.hpp"
#include "hal/ObjectBuffer.hpp"

#include <cstdint>

namespace ChibiOS {

class CANIface : public HK_HAL::CANIface {
public:
    using CANFrame = HK_HAL::CANFrame;
    static constexpr CanIOFlags LOOPBACK = 1;
    static constexpr CanIOFlags ABORT_ON_ERROR = 2;
    static constexpr CanIOFlags FORWARDED = 4;
    static constexpr uint8_t NUM_TX_MAILBOXES = 3;
    static constexpr uint16_t RX_QUEUE_FRAMES = 127;
    static constexpr uint8_t NUM_FILTERS = 14;
    static constexpr uint32_t CLOCK_HZ = 42000000;
    static constexpr uint8_t IRQ_PRIORITY = 3;

    struct Timings {
        uint16_t prescaler; // value - 1
        uint8_t sjw;        // value - 1
        uint8_t bs1;        // value - 1
        uint8_t bs2;        // value - 1
    };

    // Only index 0; another stops the system with "Bad CANIface index.".
    // services borrowed; outlives the interface.
    CANIface(uint8_t index, PortServices &services);

    // Bit timing for bitrate at the 42 MHz controller clock; false when no
    // valid timing exists. Logs the quanta and the sample point.
    bool computeTimings(uint32_t bitrate, Timings &out);

    bool init(const uint32_t bitrate, const OperatingMode mode) override;
    using HK_HAL::CANIface::init;
    // -1 for an error frame or a length code above 8; 0 when every mailbox
    // is busy (tx_overflow); 1 when the frame was handed to a mailbox.
    int16_t send(const CANFrame &frame, uint64_t tx_deadline_us, CanIOFlags flags) override;
    // 1 with the oldest queued frame; 0 when none.
    int16_t receive(CANFrame &out_frame, uint64_t &out_timestamp_us,
                    CanIOFlags &out_flags) override;
    bool select(bool &read_select, bool &write_select, const CANFrame *const pending_tx,
                uint64_t blocking_deadline_us) override;
    bool set_event_handle(HK_HAL::BinarySemaphore *sem_handle) override;
    // Programs one acceptance filter bank per config (a frame passes when
    // (id & mask) == (config id & mask), the frame flags EFF and RTR
    // counting as id bits; the config id's EFF flag picks the 29- or 11-bit
    // id) and disables the rest; no config opens the filters to every
    // frame. false, the filters unchanged, for more than 14 configs.
    bool configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs) override;
    uint16_t getNumFilters() const override { return NUM_FILTERS; }
    uint32_t getErrorCount() const override;
    void get_stats(ExpandingString &str) override;
    const bus_stats_t *get_statistics() const override { return &_stats; }
    // True while the controller reports bus-off.
    bool is_busoff() const override;
    void clear_rx() override;
    bool is_initialized() const override { return _initialized; }
    int8_t get_iface_num() const override { return int8_t(_index); }
    bool add_to_rx_queue(const CanRxItem &rx_item) override;

    // Interrupt handlers (installed by init).
    void handleTxInterrupt(uint64_t timestamp_us);
    void handleRxInterrupt(uint8_t fifo_index, uint64_t timestamp_us);
    void pollErrorFlagsFromISR();

    bool had_activity() const { return _had_activity; }

private:
    struct TxItem {
        uint64_t deadline_us;
        CANFrame frame;
        bool loopback;
        bool abort_on_error;
        bool aborted;
        bool pushed;
        bool setup;
    };

    bool canAcceptNewTxFrame(const CANFrame &frame) const;
    bool isRxBufferEmpty() const;
    void discardTimedOutTxMailboxes(uint64_t now_us);
    void signal_event_isr();
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void fail_reset();

    static void irq_tx();
    static void irq_rx0();
    static void irq_rx1();
    static CANIface *_instance;

    uint8_t _index;
    PortServices &_services;
    uint32_t _bitrate = 0;
    OperatingMode _mode = NormalMode;
    HK_HAL::BinarySemaphore *_sem = nullptr;
    bool _initialized = false;
    bool _irq_enabled = false;
    bool _had_activity = false;
    bool _registered = false;
    bus_stats_t _stats{};
    TxItem _pending_tx[NUM_TX_MAILBOXES]{};
    ObjectBuffer<CanRxItem> _rx_queue;
};

} // namespace ChibiOS
