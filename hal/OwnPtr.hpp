#pragma once
// HK_HAL::OwnPtr: sole owner of one heap object, normally a bus device
// handed out by a device manager. Destroying or resetting it deletes the
// object through its virtual destructor; moving it hands the object on.
// It may be empty. There are no copies, so exactly one OwnPtr owns a
// device at any time.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace HK_HAL {

template <typename T> class OwnPtr {
public:
    constexpr OwnPtr() = default;
    constexpr OwnPtr(std::nullptr_t) {}
    // Takes ownership of ptr (which may be null).
    explicit OwnPtr(T *ptr) : _ptr(ptr) {}

    OwnPtr(const OwnPtr &) = delete;
    OwnPtr &operator=(const OwnPtr &) = delete;

    OwnPtr(OwnPtr &&other) : _ptr(other.leak()) {}

    // Moves from an owner of a derived type.
    template <typename U,
              typename = typename std::enable_if<std::is_convertible<U *, T *>::value>::type>
    OwnPtr(OwnPtr<U> &&other) : _ptr(other.leak())
    {
    }

    ~OwnPtr() { delete _ptr; }

    OwnPtr &operator=(OwnPtr &&other)
    {
        if (this != &other) {
            reset(other.leak());
        }
        return *this;
    }

    template <typename U,
              typename = typename std::enable_if<std::is_convertible<U *, T *>::value>::type>
    OwnPtr &operator=(OwnPtr<U> &&other)
    {
        reset(other.leak());
        return *this;
    }

    OwnPtr &operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    // Deletes the held object (if any) and holds ptr instead.
    void reset(T *ptr = nullptr)
    {
        T *old = _ptr;
        _ptr = ptr;
        delete old;
    }

    // Gives up ownership without deleting; returns the object.
    T *leak()
    {
        T *p = _ptr;
        _ptr = nullptr;
        return p;
    }

    T *get() const { return _ptr; }
    T &operator*() const { return *_ptr; }
    T *operator->() const { return _ptr; }
    explicit operator bool() const { return _ptr != nullptr; }
    bool operator!() const { return _ptr == nullptr; }

private:
    T *_ptr = nullptr;
};

} // namespace HK_HAL
