#pragma once
// MultiCAN: several drivers of one CAN protocol (several rangefinders of
// one make) on one bus. The first object claims the bus for the protocol
// and reads it with its thread; every object adds its frame callback to
// one list shared by all, and each received frame is offered to the
// callbacks, newest first, until one takes it (returns true).
//
// Context: construction at start-up; handle_frame() on the reading
// thread, under the list's lock, which the callbacks must not take again.

#include "hal/Semaphore.hpp"
#include "can/CANSensor.hpp"
#include "hal/Functor.hpp"

class MultiCAN : public CANSensor {
public:
    typedef Functor<bool, HK_HAL::CANFrame &> FrameCb;
    static constexpr uint32_t STACK_SIZE = 2048;

    // Registers with the manager for protocol under driver_name (kept) and
    // adds cb to the shared list. Running out of memory for the list or
    // its entry stops the system.
    MultiCAN(FrameCb cb, HK_CAN::Protocol protocol, const char *driver_name);
    // Takes this object's callback out of the list.
    ~MultiCAN() override;
    MultiCAN(const MultiCAN &) = delete;
    MultiCAN &operator=(const MultiCAN &) = delete;

    void handle_frame(HK_HAL::CANFrame &frame) override;

private:
    struct Node {
        FrameCb cb;
        Node *next;
    };
    // The board's lock (none on a board without semaphores).
    struct CallbackList {
        HK_HAL::Semaphore *sem = nullptr;
        Node *head = nullptr;
    };
    // Holds the list's lock for a scope.
    class ListLock {
    public:
        explicit ListLock(CallbackList &list);
        ~ListLock();
        ListLock(const ListLock &) = delete;
        ListLock &operator=(const ListLock &) = delete;

    private:
        HK_HAL::Semaphore *_sem;
    };
    static CallbackList *_callbacks;
    Node *_node = nullptr;
};
