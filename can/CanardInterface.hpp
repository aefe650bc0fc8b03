#pragma once
// CanardInterface: joins the DroneCAN node to the board's CAN interfaces
// and to our transport (platform/dronecan). It owns one transport core over
// a memory block the node gives, queues outgoing transfers for every
// attached interface, moves frames between the interfaces and the core,
// hands each complete transfer to the handler registered for its data type
// (Canard::HandlerList of its driver index), keeps protocol statistics, and
// serves one driver of 11-bit frames sharing the bus.
//
// Threads: any thread may send (the main thread for ESC and actuator
// commands, the node's thread, sensor code): sends and processTx hold the
// transmit lock. Reception runs in the node's thread and holds the receive
// lock around each frame; the clean-up takes the receive lock, then the
// transmit lock. The block pool has a lock of its own, created with the
// transport, since senders and the receiving thread both allocate from it.
// The 11-bit driver's handle_frame runs in the node's thread without these
// locks.

#include "board_port/BinarySemaphore.hpp"
#include "hal/CANIface.hpp"
#include "hal/Semaphore.hpp"
#include "platform/dronecan/CanardCore.hpp"
#include "platform/dronecan/CanardInterface.hpp"

#include <cstdint>
#include <initializer_list>

class CANSensor;

class CanardInterface : public Canard::Interface {
public:
    static constexpr uint8_t NUM_IFACES = 2;
    // An interface without a successful transmission for this long is down:
    // frames it cannot take are given up for it instead of waited for.
    static constexpr uint64_t IFACE_DOWN_US = 200000;
    // The ESC command types the fast path sends (raw command, and 20100).
    static constexpr uint16_t ESC_RAW_COMMAND_ID = 1030;
    static constexpr uint16_t ESC_FAST_COMMAND_ID = 20100;

    struct Statistics {
        uint32_t tx_frames;
        uint16_t tx_errors;
        uint32_t rx_frames;
        uint16_t rx_error_oom;
        uint16_t rx_error_internal;
        uint16_t rx_error_missed_start;
        uint16_t rx_error_wrong_toggle;
        uint16_t rx_error_short_frame;
        uint16_t rx_error_bad_crc;
        uint16_t rx_error_wrong_address;
        uint16_t rx_ignored_not_wanted;
        uint16_t rx_ignored_unexpected_tid;
    };

    explicit CanardInterface(uint8_t driver_index);
    // The node lives until power-off; tests destroy it, so the handler list
    // must not keep its lock.
    ~CanardInterface() override;
    CanardInterface(const CanardInterface &) = delete;
    CanardInterface &operator=(const CanardInterface &) = delete;

    // Creates the transport over memory (size bytes, kept by the caller
    // until power-off) with node_id (0 anonymous, 1..127), its locks and
    // those of the handler list; sends answer false until then.
    void init(void *memory, size_t size, uint8_t node_id);
    // Attaches an interface; false (logged) for a third one, a null one,
    // one already added, or one that refuses the event semaphore.
    bool add_interface(HK_HAL::CANIface *iface);
    // Takes the first 11-bit driver; false for any further one.
    bool add_11bit_driver(CANSensor *driver);
    // Sends the frame on every attached interface with the deadline (now +
    // timeout_us) and no flags; true when at least one took it.
    bool write_aux_frame(HK_HAL::CANFrame &frame, uint64_t timeout_us);

    bool broadcast(const Canard::Transfer &transfer) override;
    bool request(uint8_t destination_node_id, const Canard::Transfer &transfer) override;
    bool respond(uint8_t destination_node_id, const Canard::Transfer &transfer) override;
    uint8_t get_node_id() const override { return _core.node_id(); }
    void set_node_id(uint8_t node_id) { _core.set_node_id(node_id); }

    // The node thread's cycle: receive, transmit, clean up, and wait for
    // interface events until timeout_ms has passed.
    void process(uint32_t timeout_ms);
    // Pushes queued frames to the interfaces; with raw_commands_only only
    // ESC command frames (types 1030 and 20100) go out now.
    void processTx(bool raw_commands_only);
    // Reads and dispatches every frame waiting on the interfaces.
    void processRx();

    const Statistics &get_statistics() const { return _stats; }
    Canard::BlockPool::Stats pool_stats() const { return _core.pool_stats(); }
    uint8_t driver_index() const { return _driver_index; }
    bool initialized() const { return _initialized; }

    // For tests: the frame-level entry of processRx for one frame.
    void handle_frame(uint8_t iface_index, const HK_HAL::CANFrame &frame, uint64_t timestamp_us);

private:
    // A board semaphore seen as the transport's lock (none: no locking).
    class SemLock : public Canard::Lock {
    public:
        void take() override
        {
            if (sem != nullptr) {
                sem->take_blocking();
            }
        }
        void give() override
        {
            if (sem != nullptr) {
                sem->give();
            }
        }
        HK_HAL::Semaphore *sem = nullptr;
    };

    bool queue(const Canard::Transfer &transfer, uint8_t destination);
    void count_rx(Canard::RxResult result, const HK_HAL::CANFrame &frame);
    static bool should_accept(void *user, uint64_t *signature, uint16_t data_type_id,
                              Canard::TransferKind kind, uint8_t source_node_id);
    static void on_reception(void *user, const Canard::RxTransfer &transfer);
    bool iface_down(uint8_t i, uint64_t now_us) const;

    const uint8_t _driver_index;
    Canard::Core _core;
    HK_HAL::CANIface *_ifaces[NUM_IFACES] = {};
    uint8_t _num_ifaces = 0;
    ChibiOS::BinarySemaphore _event{false};
    bool _initialized = false;
    SemLock _tx_lock;
    SemLock _rx_lock;
    SemLock _pool_lock;
    SemLock _handler_lock;
    Canard::TxRequest _tx_request{};
    Statistics _stats{};
    CANSensor *_aux_driver = nullptr;
};
