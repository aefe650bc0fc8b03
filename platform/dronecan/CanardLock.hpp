// The lock the DroneCAN layer asks of whoever runs it: the node gives one
// over the board's semaphores; tests and fuzzers give none or a plain one.
#pragma once

namespace Canard {

class Lock {
public:
    virtual ~Lock() = default;
    virtual void take() = 0;
    virtual void give() = 0;
};

// Holds a lock (when there is one) for the scope.
class ScopedLock {
public:
    explicit ScopedLock(Lock *lock) : _lock(lock)
    {
        if (_lock != nullptr) {
            _lock->take();
        }
    }
    ~ScopedLock()
    {
        if (_lock != nullptr) {
            _lock->give();
        }
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    Lock *_lock;
};

} // namespace Canard
