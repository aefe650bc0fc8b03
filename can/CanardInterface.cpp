/*
 * Carries DroneCAN traffic between the transport core and the attached CAN interfaces. A transfer
 * to send passes through queue() into the core, and processTx() later offers its frames to each
 * interface. Received frames go from processRx() through handle_frame() to the core, which asks
 * should_accept() whether to take a transfer and reports complete ones to on_reception(); both go
 * to the handler list of the driver index. init() has to come first, since queueing, sending and
 * receiving do nothing before it. process() repeats the cycle until its time is up.
 */
#include "can/CanardInterface.hpp"

#include "can/CANSensor.hpp"
#include "can/HK_CANManager.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "platform/dronecan/CanardHandlerList.hpp"

namespace {

constexpr const char *LOG_TAG = "DroneCANIface";

void log_line(HK_CANManager::LogLevel level, const char *fmt, int value = 0)
{
    HK_CANManager *can = HK_CANManager::get_singleton();
    if (can != nullptr) {
        can->log_text(level, LOG_TAG, fmt, value);
    }
}

// Null when the board's services are missing; SemLock then takes and gives nothing, so the code
// runs unlocked.
HK_HAL::Semaphore *make_lock()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

} // namespace

CanardInterface::CanardInterface(uint8_t driver_index) : _driver_index(driver_index) {}

CanardInterface::~CanardInterface()
{
    Canard::HandlerList *handlers = Canard::HandlerList::of(_driver_index);
    // The list is shared by driver index and may hold another instance's lock by now, so it is
    // cleared only while it is still ours. This comes before the deletes below, or the list would
    // keep a lock whose semaphore is gone.
    if (handlers != nullptr && handlers->lock() == &_handler_lock) {
        handlers->set_lock(nullptr);
    }
    for (SemLock *l : {&_tx_lock, &_rx_lock, &_pool_lock, &_handler_lock}) {
        delete l->sem;
        l->sem = nullptr;
    }
}

void CanardInterface::init(void *memory, size_t size, uint8_t node_id)
{
    // The locks are made here, not in the constructor: the board's
    // services are not there before start-up.
    _tx_lock.sem = make_lock();
    _rx_lock.sem = make_lock();
    _pool_lock.sem = make_lock();
    _handler_lock.sem = make_lock();
    Canard::HandlerList *handlers = Canard::HandlerList::of(_driver_index);
    if (handlers != nullptr) {
        handlers->set_lock(&_handler_lock);
    }
    // The core hands this back as the user pointer, which the two static callbacks cast to reach
    // the instance.
    _core.init(memory, size, &_pool_lock, &CanardInterface::should_accept,
               &CanardInterface::on_reception, this);
    _core.set_node_id(node_id);
    // Set last, because queue(), processTx() and processRx() take it as the sign that the core and
    // the locks are ready.
    _initialized = true;
}

bool CanardInterface::add_interface(HK_HAL::CANIface *iface)
{
    if (_num_ifaces >= NUM_IFACES) {
        log_line(HK_CANManager::LOG_ERROR, "DroneCANIfaceMgr: Num Ifaces Exceeded\n");
        return false;
    }
    if (iface == nullptr) {
        log_line(HK_CANManager::LOG_ERROR, "DroneCANIfaceMgr: Iface Null\n");
        return false;
    }
    for (uint8_t i = 0; i < _num_ifaces; i++) {
        if (_ifaces[i] == iface) {
            log_line(HK_CANManager::LOG_ERROR, "DroneCANIfaceMgr: Iface already added\n");
            return false;
        }
    }
    // All interfaces signal the same event, so the single wait in process() wakes for any of them.
    if (!iface->set_event_handle(&_event)) {
        log_line(HK_CANManager::LOG_ERROR, "DroneCANIfaceMgr: Setting event handle failed\n");
        return false;
    }
    log_line(HK_CANManager::LOG_INFO, "DroneCANIfaceMgr: Successfully added interface %d\n",
             _num_ifaces);
    // The position in the array is also the interface's bit in iface_mask: the first is bit 0, the
    // second bit 1.
    _ifaces[_num_ifaces++] = iface;
    return true;
}

bool CanardInterface::add_11bit_driver(CANSensor *driver)
{
    if (_aux_driver != nullptr || driver == nullptr) {
        return false;
    }
    _aux_driver = driver;
    return true;
}

bool CanardInterface::write_aux_frame(HK_HAL::CANFrame &frame, uint64_t timeout_us)
{
    const uint64_t deadline = HK_HAL::micros64() + timeout_us;
    bool sent = false;
    for (uint8_t i = 0; i < _num_ifaces; i++) {
        // Goes straight to the interface, past the core's queue and its lock. One interface
        // refusing the frame does not stop the next from being tried.
        if (_ifaces[i]->send(frame, deadline, 0) > 0) {
            sent = true;
        }
    }
    return sent;
}

// ----------------------------------------------------------------- sending

bool CanardInterface::queue(const Canard::Transfer &transfer, uint8_t destination)
{
    if (!_initialized) {
        return false;
    }
    // _tx_request is one object shared by all senders, so the lock has to cover filling it as well
    // as the core's use of it.
    Canard::ScopedLock hold(&_tx_lock);
    _tx_request.kind = transfer.kind;
    _tx_request.signature = transfer.signature;
    _tx_request.data_type_id = transfer.data_type_id;
    _tx_request.transfer_id = transfer.transfer_id;
    _tx_request.priority = transfer.priority;
    _tx_request.payload = transfer.payload;
    _tx_request.length = transfer.length;
    _tx_request.deadline_us = HK_HAL::micros64() + uint64_t(transfer.timeout_ms) * 1000U;
    // One bit for each interface attached now: one gives 1, two give (1 << 2) - 1 = 3. An
    // interface added later gets no frames queued before it.
    _tx_request.iface_mask = uint8_t((1U << _num_ifaces) - 1U);
    const int16_t result = transfer.kind == Canard::TransferKind::Broadcast
                               ? _core.broadcast(_tx_request)
                               : _core.request_or_respond(destination, _tx_request);
    // A positive result is added as a number of frames, so tx_frames counts what was queued, not
    // what reached the bus.
    if (result > 0) {
        _stats.tx_frames += uint32_t(result);
        return true;
    }
    _stats.tx_errors++;
    return false;
}

bool CanardInterface::broadcast(const Canard::Transfer &transfer)
{
    // A transfer of another kind is refused before queue(), so it does not count in tx_errors.
    return transfer.kind == Canard::TransferKind::Broadcast && queue(transfer, 0);
}

bool CanardInterface::request(uint8_t destination_node_id, const Canard::Transfer &transfer)
{
    return transfer.kind == Canard::TransferKind::Request && queue(transfer, destination_node_id);
}

bool CanardInterface::respond(uint8_t destination_node_id, const Canard::Transfer &transfer)
{
    return transfer.kind == Canard::TransferKind::Response && queue(transfer, destination_node_id);
}

bool CanardInterface::iface_down(uint8_t i, uint64_t now_us) const
{
    const HK_HAL::CANIface::bus_stats_t *stats = _ifaces[i]->get_statistics();
    // Without statistics the interface counts as up. The last comparison catches a transmission
    // newer than now_us, where the unsigned difference wraps: now 1000000 and last 1000050 would
    // otherwise look like a very long silence.
    return stats != nullptr && now_us - stats->last_transmit_us >= IFACE_DOWN_US &&
           now_us >= stats->last_transmit_us;
}

void CanardInterface::processTx(bool raw_commands_only)
{
    if (!_initialized) {
        return;
    }
    Canard::ScopedLock hold(&_tx_lock);
    const uint64_t now = HK_HAL::micros64();
    for (uint8_t i = 0; i < _num_ifaces; i++) {
        if (_core.tx_empty()) {
            return;
        }
        const bool down = iface_down(i, now);
        const uint8_t bit = uint8_t(1U << i);
        // Items are not removed here. A cleared bit means this interface is finished with the
        // frame, by sending it or by giving it up.
        for (Canard::TxItem *item = _core.tx_first(); item != nullptr; item = _core.tx_next(item)) {
            if (raw_commands_only) {
                // Bit 7 marks a service frame; in a message frame bits 8 to 23 are the type. Id
                // 0x0004060A has bit 7 clear and gives 0x0406 = 1030, a raw command. Services are
                // ruled out first because they use those bits for other fields.
                const bool service = (item->id & 0x80U) != 0;
                const uint16_t type = uint16_t((item->id >> 8) & 0xFFFFU);
                if (service || (type != ESC_RAW_COMMAND_ID && type != ESC_FAST_COMMAND_ID)) {
                    // Passing over other frames, rather than stopping, finds commands queued
                    // behind them.
                    continue;
                }
            }
            if ((item->iface_mask & bit) == 0) {
                continue;
            }
            HK_HAL::CANFrame frame(item->id | HK_HAL::CANFrame::FLAG_EFF, item->data, item->len);
            bool read = false;
            bool write = true;
            // write asks whether the interface can take this frame and comes back as the answer.
            _ifaces[i]->select(read, write, &frame, 0);
            if (!write) {
                // A working interface that is full ends its pass here, keeping this frame and
                // those behind it. A down one gives the frame up, so that it does not hold the
                // frame back.
                if (!down) {
                    break; // try again next cycle
                }
                item->iface_mask = uint8_t(item->iface_mask & ~bit);
                continue;
            }
            if (item->deadline_us < now) {
                continue; // late: left for the clean-up
            }
            // A failed send follows the same rule as a full interface: stop if it is up, give the
            // frame up if it is down.
            if (_ifaces[i]->send(frame, item->deadline_us, 0) > 0) {
                item->iface_mask = uint8_t(item->iface_mask & ~bit);
            } else if (!down) {
                break;
            } else {
                item->iface_mask = uint8_t(item->iface_mask & ~bit);
            }
        }
    }
}

// --------------------------------------------------------------- receiving

bool CanardInterface::should_accept(void *user, uint64_t *signature, uint16_t data_type_id,
                                    Canard::TransferKind kind, uint8_t source_node_id)
{
    (void)source_node_id;
    const auto *self = static_cast<CanardInterface *>(user);
    Canard::HandlerList *handlers = Canard::HandlerList::of(self->_driver_index);
    // The signature is left untouched when there is no handler list, and the transfer is refused.
    return handlers != nullptr && handlers->accepts(data_type_id, kind, signature);
}

void CanardInterface::on_reception(void *user, const Canard::RxTransfer &transfer)
{
    const auto *self = static_cast<CanardInterface *>(user);
    Canard::HandlerList *handlers = Canard::HandlerList::of(self->_driver_index);
    if (handlers != nullptr) {
        (void)handlers->dispatch(transfer);
    }
}

void CanardInterface::count_rx(Canard::RxResult result, const HK_HAL::CANFrame &frame)
{
    switch (result) {
    case Canard::RxResult::OK:
        _stats.rx_frames++;
        break;
    case Canard::RxResult::OUT_OF_MEMORY:
    case Canard::RxResult::TOO_LONG:
        _stats.rx_error_oom++;
        break;
    case Canard::RxResult::MISSED_START: {
        // A continuation of a type nobody takes is not wanted, not missed.
        const uint32_t id = frame.id & Canard::FRAME_ID_MASK;
        const bool service = (id & 0x80U) != 0;
        // A service type is the 8 bits from bit 16, and bit 15 tells a request from a response. Id
        // 0x00018A85 has bit 7 set, so it is service 1, and bit 15 makes it a request.
        const uint16_t type =
            service ? uint16_t((id >> 16) & 0xFFU) : uint16_t((id >> 8) & 0xFFFFU);
        const Canard::TransferKind kind =
            !service ? Canard::TransferKind::Broadcast
                     : ((id & (1UL << 15)) != 0 ? Canard::TransferKind::Request
                                                : Canard::TransferKind::Response);
        // Needed only for the call; the value is not used.
        uint64_t signature = 0;
        Canard::HandlerList *handlers = Canard::HandlerList::of(_driver_index);
        if (handlers != nullptr && handlers->accepts(type, kind, &signature)) {
            _stats.rx_error_missed_start++;
        } else {
            _stats.rx_ignored_not_wanted++;
        }
        break;
    }
    case Canard::RxResult::WRONG_TOGGLE:
        _stats.rx_error_wrong_toggle++;
        break;
    case Canard::RxResult::SHORT_FRAME:
        _stats.rx_error_short_frame++;
        break;
    case Canard::RxResult::BAD_CRC:
        _stats.rx_error_bad_crc++;
        break;
    case Canard::RxResult::WRONG_ADDRESS:
        _stats.rx_error_wrong_address++;
        break;
    case Canard::RxResult::NOT_WANTED:
    case Canard::RxResult::INCOMPATIBLE:
        _stats.rx_ignored_not_wanted++;
        break;
    case Canard::RxResult::UNEXPECTED_TID:
        _stats.rx_ignored_unexpected_tid++;
        break;
    default:
        _stats.rx_error_internal++;
        break;
    }
}

void CanardInterface::handle_frame(uint8_t iface_index, const HK_HAL::CANFrame &frame,
                                   uint64_t timestamp_us)
{
    // Standard-id frames do not reach the core or the statistics. Without an 11-bit driver they
    // are dropped.
    if (!frame.isExtended()) {
        if (_aux_driver != nullptr) {
            HK_HAL::CANFrame copy = frame;
            _aux_driver->handle_frame(copy);
        }
        return;
    }
    Canard::Frame f{};
    f.id = frame.id;
    f.len = HK_HAL::CANFrame::dlcToDataLength(frame.dlc);
    // Length codes above 8 stand for longer CAN FD payloads, such as 12 bytes for code 9, while
    // the core's frame is filled with 8 at most.
    if (f.len > 8) {
        f.len = 8;
    }
    for (uint8_t k = 0; k < f.len; k++) {
        f.data[k] = frame.data[k];
    }
    f.iface = iface_index;
    Canard::RxResult result;
    {
        Canard::ScopedLock hold(&_rx_lock);
        result = _core.handle_rx_frame(f, timestamp_us);
    }
    count_rx(result, frame);
}

void CanardInterface::processRx()
{
    if (!_initialized) {
        return;
    }
    for (uint8_t i = 0; i < _num_ifaces; i++) {
        while (true) {
            bool read = true;
            bool write = false;
            _ifaces[i]->select(read, write, nullptr, 0);
            if (!read) {
                break;
            }
            HK_HAL::CANFrame frame;
            uint64_t timestamp_us = 0;
            HK_HAL::CANIface::CanIOFlags flags = 0;
            // A failed receive ends this interface's turn, so an error that persists cannot keep
            // the loop spinning.
            if (_ifaces[i]->receive(frame, timestamp_us, flags) <= 0) {
                break;
            }
            handle_frame(i, frame, timestamp_us);
        }
    }
}

void CanardInterface::process(uint32_t timeout_ms)
{
    const uint64_t deadline = HK_HAL::micros64() + uint64_t(timeout_ms) * 1000U;
    while (true) {
        processRx();
        processTx(false);
        {
            // New code that needs both locks must take them in this order, or two threads could
            // each wait for the other.
            Canard::ScopedLock rx(&_rx_lock);
            Canard::ScopedLock tx(&_tx_lock);
            _core.cleanup(HK_HAL::micros64());
        }
        const uint64_t now = HK_HAL::micros64();
        // Tested after the work, so a timeout of 0 still gives one full round.
        if (now >= deadline) {
            return;
        }
        // Waking early is harmless: the loop does another round and works out the remaining time
        // again.
        _event.wait(uint32_t(deadline - now));
    }
}
