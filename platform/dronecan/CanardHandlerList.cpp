#include "platform/dronecan/CanardHandlerList.hpp"

namespace Canard {

HandlerList *HandlerList::of(uint8_t driver_index)
{
    static HandlerList lists[MAX_DRIVERS];
    return driver_index < MAX_DRIVERS ? &lists[driver_index] : nullptr;
}

void HandlerList::add(Handler *handler)
{
    ScopedLock hold(_lock);
    handler->_next = _head;
    _head = handler;
}

void HandlerList::remove(Handler *handler)
{
    ScopedLock hold(_lock);
    for (Handler **link = &_head; *link != nullptr; link = &(*link)->_next) {
        if (*link == handler) {
            *link = handler->_next;
            handler->_next = nullptr;
            return;
        }
    }
}

bool HandlerList::accepts(uint16_t data_type_id, TransferKind kind, uint64_t *signature)
{
    // Message and service ids overlap (message 1 is the allocation, service
    // 1 the node information), so the kind of id must match; a request and
    // its response share the service's signature.
    const bool message = kind == TransferKind::Broadcast;
    ScopedLock hold(_lock);
    for (Handler *h = _head; h != nullptr; h = h->_next) {
        if (h->_data_type_id == data_type_id && (h->_kind == TransferKind::Broadcast) == message) {
            *signature = h->_signature;
            return true;
        }
    }
    return false;
}

bool HandlerList::dispatch(const RxTransfer &transfer)
{
    ScopedLock hold(_lock);
    for (Handler *h = _head; h != nullptr; h = h->_next) {
        if (h->_data_type_id == transfer.data_type_id && h->_kind == transfer.kind) {
            h->handle_message(transfer);
            return true;
        }
    }
    return false;
}

} // namespace Canard
