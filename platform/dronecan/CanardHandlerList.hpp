// The receive handlers of one CAN driver, looked up by data type and kind
// when a transfer arrives. One static list per driver index (0..2); the
// list has its own lock so that a subscriber may register from any thread
// while the driver's thread dispatches.
#pragma once

#include <stdint.h>

#include "platform/dronecan/CanardCore.hpp"
#include "platform/dronecan/CanardLock.hpp"

namespace Canard {

static constexpr uint8_t MAX_DRIVERS = 3;
// Priorities and send time-outs of the node's own transfers.
static constexpr uint8_t PRIORITY_DEFAULT = 24;
static constexpr uint32_t TIMEOUT_DEFAULT_MS = 20;

class Handler;

class HandlerList {
public:
    // The list of driver index i (null beyond MAX_DRIVERS).
    static HandlerList *of(uint8_t driver_index);

    // Must be set before a second thread registers (the node does it when
    // it starts); without one the list is unlocked.
    void set_lock(Lock *lock) { _lock = lock; }
    Lock *lock() const { return _lock; }

    void add(Handler *handler);
    void remove(Handler *handler);

    // Whether a handler takes the data type, and its signature: any handler
    // of the message id for a broadcast, of the service id (request or
    // response) for a service transfer.
    bool accepts(uint16_t data_type_id, TransferKind kind, uint64_t *signature);
    // Hands the transfer to the first handler of its data type and kind;
    // false when there is none.
    bool dispatch(const RxTransfer &transfer);

private:
    Handler *_head = nullptr;
    Lock *_lock = nullptr;
};

class Handler {
public:
    Handler(uint16_t data_type_id, uint64_t signature, TransferKind kind)
        : _data_type_id(data_type_id), _signature(signature), _kind(kind)
    {
    }
    virtual ~Handler() = default;
    virtual void handle_message(const RxTransfer &transfer) = 0;

private:
    friend class HandlerList;
    uint16_t _data_type_id;
    uint64_t _signature;
    TransferKind _kind;
    Handler *_next = nullptr;
};

} // namespace Canard
