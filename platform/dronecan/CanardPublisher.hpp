// Broadcasts records of message type T through an Interface, with the
// type's own transfer-id counter (one per publisher, that is per type and
// sender).
#pragma once

#include "platform/dronecan/CanardHandlerList.hpp"
#include "platform/dronecan/CanardInterface.hpp"

namespace Canard {

template <typename T> class Publisher {
public:
    explicit Publisher(Interface &iface, uint8_t priority = PRIORITY_DEFAULT,
                       uint32_t timeout_ms = TIMEOUT_DEFAULT_MS)
        : _iface(iface), _priority(priority), _timeout_ms(timeout_ms)
    {
    }

    // Encodes and queues msg; true when queued.
    bool broadcast(const T &msg)
    {
        const int32_t length = msg.encode(_buffer, sizeof(_buffer));
        if (length < 0) {
            return false;
        }
        const Transfer transfer{TransferKind::Broadcast, T::SIGNATURE, T::ID,
                                &_transfer_id,           _priority,    _buffer,
                                uint16_t(length),        _timeout_ms};
        return _iface.broadcast(transfer);
    }

    void set_priority(uint8_t priority) { _priority = priority; }
    void set_timeout_ms(uint32_t timeout_ms) { _timeout_ms = timeout_ms; }
    uint8_t transfer_id() const { return _transfer_id; }

private:
    Interface &_iface;
    uint8_t _priority;
    uint32_t _timeout_ms;
    uint8_t _transfer_id = 0;
    uint8_t _buffer[T::MAX_SIZE > 0 ? T::MAX_SIZE : 1];
};

} // namespace Canard
