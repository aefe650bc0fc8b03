#pragma once
// ObjectBuffer_TS: an ObjectBuffer that several producers and consumers
// may share: every operation runs under the buffer's own lock. It also
// offers push_force, which drops the oldest record to make room, for
// queues where the newest data matters most.
//
// SemaphoreT is the board's recursive lock type (it needs take_blocking()
// and give()); the template keeps this header free of the board port.

#include "hal/ObjectBuffer.hpp"

#include <cstdint>

template <typename T, typename SemaphoreT> class ObjectBuffer_TS {
public:
    explicit ObjectBuffer_TS(uint32_t capacity = 0) : _buffer(capacity) {}

    bool set_size(uint32_t capacity)
    {
        Lock l(_sem);
        return _buffer.set_size(capacity);
    }
    uint32_t get_size()
    {
        Lock l(_sem);
        return _buffer.get_size();
    }
    uint32_t available()
    {
        Lock l(_sem);
        return _buffer.available();
    }
    uint32_t space()
    {
        Lock l(_sem);
        return _buffer.space();
    }
    bool is_empty()
    {
        Lock l(_sem);
        return _buffer.is_empty();
    }
    void clear()
    {
        Lock l(_sem);
        _buffer.clear();
    }
    bool push(const T &obj)
    {
        Lock l(_sem);
        return _buffer.push(obj);
    }
    // Drops the oldest record when there is no room, then pushes. False
    // only when the ring has no storage at all.
    bool push_force(const T &obj)
    {
        Lock l(_sem);
        if (_buffer.space() == 0) {
            (void)_buffer.pop();
        }
        return _buffer.push(obj);
    }
    bool pop(T &obj)
    {
        Lock l(_sem);
        return _buffer.pop(obj);
    }
    bool pop()
    {
        Lock l(_sem);
        return _buffer.pop();
    }
    bool peek(T &obj)
    {
        Lock l(_sem);
        return _buffer.peek(obj);
    }

private:
    // Holds the lock for a scope.
    class Lock {
    public:
        explicit Lock(SemaphoreT &sem) : _s(sem) { _s.take_blocking(); }
        ~Lock() { (void)_s.give(); }

    private:
        SemaphoreT &_s;
    };

    SemaphoreT _sem;
    ObjectBuffer<T> _buffer;
};
