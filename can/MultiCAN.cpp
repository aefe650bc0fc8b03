/*
 * Shares received frames among all MultiCAN objects through one static linked list. The
 * constructor creates the list on first use and links a node into it, the destructor unlinks that
 * node, and handle_frame() walks the list. All three hold the list's lock while they touch the
 * nodes. The list itself outlives the objects.
 */
#include "can/MultiCAN.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/HAL.hpp"
#include "hal/Util.hpp"

#include <new>

MultiCAN::CallbackList *MultiCAN::_callbacks;

MultiCAN::ListLock::ListLock(CallbackList &list) : _sem(list.sem)
{
    if (_sem != nullptr) {
        _sem->take_blocking();
    }
}

MultiCAN::ListLock::~ListLock()
{
    if (_sem != nullptr) {
        (void)_sem->give();
    }
}

MultiCAN::MultiCAN(FrameCb cb, HK_CAN::Protocol protocol, const char *driver_name)
    : CANSensor(driver_name, STACK_SIZE)
{
    if (_callbacks == nullptr) {
        _callbacks = new (std::nothrow) CallbackList();
        if (_callbacks == nullptr) {
            HK_HAL::panic("Failed to create multican callback");
        }
        _callbacks->sem = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
    }
    register_driver(protocol);
    ListLock lock(*_callbacks);
    _node = new (std::nothrow) Node{cb, _callbacks->head};
    if (_node == nullptr) {
        HK_HAL::panic("Failed to create multican node");
    }
    // Linked at the head, which puts the newest callback first in handle_frame().
    _callbacks->head = _node;
}

MultiCAN::~MultiCAN()
{
    ListLock lock(*_callbacks);
    // p points at the link itself, so removing the head needs no special case.
    for (Node **p = &_callbacks->head; *p != nullptr; p = &(*p)->next) {
        if (*p == _node) {
            *p = _node->next;
            break;
        }
    }
    delete _node;
}

void MultiCAN::handle_frame(HK_HAL::CANFrame &frame)
{
    ListLock lock(*_callbacks);
    for (Node *n = _callbacks->head; n != nullptr; n = n->next) {
        if (n->cb(frame)) {
            return;
        }
    }
}
