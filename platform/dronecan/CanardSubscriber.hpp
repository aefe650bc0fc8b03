// Receives messages of type T on one driver's handler list and hands each
// decoded record to a callback. A payload that does not decode is dropped
// and counted (decode_errors), never handed on.
#pragma once

#include "platform/dronecan/CanardHandlerList.hpp"

namespace Canard {

template <typename T> class Subscriber : public Handler {
public:
    typedef void (*Callback)(void *context, const RxTransfer &transfer, const T &msg);

    Subscriber(Callback callback, void *context, uint8_t driver_index)
        : Handler(T::ID, T::SIGNATURE, TransferKind::Broadcast), _callback(callback),
          _context(context), _list(HandlerList::of(driver_index))
    {
        if (_list != nullptr) {
            _list->add(this);
        }
    }
    ~Subscriber() override
    {
        if (_list != nullptr) {
            _list->remove(this);
        }
    }
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    void handle_message(const RxTransfer &transfer) override
    {
        _msg = T{};
        if (!_msg.decode(transfer.payload, transfer.length)) {
            _decode_errors++;
            return;
        }
        _callback(_context, transfer, _msg);
    }

    uint32_t decode_errors() const { return _decode_errors; }

private:
    Callback _callback;
    void *_context;
    HandlerList *_list;
    T _msg;
    uint32_t _decode_errors = 0;
};

} // namespace Canard
